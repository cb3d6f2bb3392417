/*
 * Runs a loopback CONNECT proxy with one accept thread and one thread per client. The accept
 * thread registers each socket and starts `tunnel`, which reads the request head, records it,
 * connects upstream and copies bytes until either side ends. `mu` guards the requests, sockets and
 * threads they share. Tunnels only shut their registered sockets down; the destructor closes them
 * after all threads are joined, so a number in `fds` cannot be reused while something still refers
 * to it.
 */
#include "fakes/fake_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace app_lib::fakes {

struct FakeProxy::Impl {
  int listen_fd = -1;
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  std::vector<std::string> requests;
  std::vector<int> fds;
  std::vector<std::thread> threads;
  std::thread accept_thread;

  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // Checked before errno: once the destructor has shut the listener down, a failed accept
        // means the end, whatever the error is.
        if (stopping.load()) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::lock_guard lock(mu);
      if (stopping.load()) {
        ::close(fd);
        return;
      }
      // Registered before its thread starts, so the destructor can shut the socket down and wake a
      // tunnel blocked in recv or poll.
      fds.push_back(fd);
      threads.emplace_back([this, fd] { tunnel(fd); });
    }
  }

  void tunnel(int client) {
    std::string head;
    char buf[16384];
    // The head may arrive in pieces, so the whole text is searched again after each read. A client
    // that leaves before the blank line is not recorded.
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mu);
      requests.push_back(head);
    }
    // CONNECT host:port HTTP/1.1
    const auto sp1 = head.find(' ');
    const auto sp2 = head.find(' ', sp1 + 1);
    const std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    const auto colon = target.rfind(':');
    if (head.rfind("CONNECT ", 0) != 0 || colon == std::string::npos) {
      const char refuse[] = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
      (void)::send(client, refuse, sizeof refuse - 1, MSG_NOSIGNAL);
      return;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1))));
    std::string host = target.substr(0, colon);
    if (host == "localhost") host = "127.0.0.1";
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // inet_pton takes only dotted IPv4, so any name but localhost is answered with 502 without a
    // connect.
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
        ::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      const char bad[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
      (void)::send(client, bad, sizeof bad - 1, MSG_NOSIGNAL);
      ::close(upstream);
      return;
    }
    {
      std::lock_guard lock(mu);
      fds.push_back(upstream);
    }
    const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    (void)::send(client, ok, sizeof ok - 1, MSG_NOSIGNAL);
    // Bytes that came in the same read after the blank line already belong to the tunnel and must
    // reach upstream before the relay starts.
    const std::string rest = head.substr(head.find("\r\n\r\n") + 4);
    if (!rest.empty()) (void)::send(upstream, rest.data(), rest.size(), MSG_NOSIGNAL);
    pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    for (;;) {
      if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
      bool done = false;
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        // The end of one direction, or a short send, ends both.
        if (n <= 0 || ::send(p[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) done = true;
      }
      if (done) break;
    }
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(upstream, SHUT_RDWR);
  }
};

FakeProxy::FakeProxy() : impl_(std::make_unique<Impl>()) {
  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (impl_->listen_fd < 0 || ::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listen_fd, 64) != 0 ||
      ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("proxy socket failed");
  }
  // Bound with port 0, so the kernel chose the port and getsockname reported it.
  port_ = ntohs(addr.sin_port);
  impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

FakeProxy::~FakeProxy() {
  impl_->stopping.store(true);
  ::shutdown(impl_->listen_fd, SHUT_RDWR);
  impl_->accept_thread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
    // Moved out so the joins run without `mu`, which a tunnel may still need to finish.
    threads = std::move(impl_->threads);
  }
  for (auto& t : threads) t.join();
  for (int fd : impl_->fds) ::close(fd);
  ::close(impl_->listen_fd);
}

std::vector<std::string> FakeProxy::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

}  // namespace app_lib::fakes
