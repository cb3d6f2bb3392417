// The listener of the loopback API and the owner of its connections. The sockets are plain
// POSIX ones so that every descriptor is close-on-exec from its creation.
#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "base/errors.h"
#include "base/log.h"
#include "http/connection.h"

namespace app_lib::http {

namespace {

// How long stop() waits for the connection threads to end.
constexpr auto kStopWait = std::chrono::milliseconds(900);

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

HttpServer::HttpServer(Handler handler, const ServerOptions& options, int listen_fd, int wake_read,
                       int wake_write, std::uint16_t port)
    : handler_(std::move(handler)),
      options_(options),
      listen_fd_(listen_fd),
      wake_read_(wake_read),
      wake_write_(wake_write),
      port_(port),
      connections_(std::string(kLogTarget)),
      listener_(std::string(kLogTarget)) {}

base::Result<std::shared_ptr<HttpServer>> HttpServer::start(Handler handler,
                                                            const ServerOptions& options) {
  const int fd = base::socket_cloexec_nonblock(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return base::fail(base::errno_text(errno));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = errno;
    ::close(fd);
    return base::fail(base::errno_text(err));
  }
  int wake[2];
  if (base::pipe_cloexec(wake) != 0) {
    const int err = errno;
    ::close(fd);
    return base::fail(base::errno_text(err));
  }

  if (options.only_account && !base::PeerAccountLookup::supported()) {
    base::log_warn(kLogTarget,
                   "teskaron daemon: this system has no lookup of a connection's account; "
                   "the loopback port serves every account of this machine");
  }
  std::shared_ptr<HttpServer> server(
      new HttpServer(std::move(handler), options, fd, wake[0], wake[1], ntohs(addr.sin_port)));
  server->listening_ = true;
  auto* raw = server.get();
  if (auto started = server->listener_.spawn("http listener", [raw] { raw->listen_loop(); });
      !started) {
    server->listening_ = false;
    ::close(fd);
    return base::fail(started.error());  // the destructor closes the descriptors
  }
  return server;
}

HttpServer::~HttpServer() {
  stop();
  ::close(wake_read_);
  ::close(wake_write_);
}

std::size_t HttpServer::open_connections() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

void HttpServer::listen_loop() {
  bool warned = false;
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    const int fd = base::accept_cloexec(listen_fd_);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        if (!warned)
          base::log_warn(kLogTarget,
                         "teskaron daemon: cannot accept a connection: " + base::errno_text(errno));
        warned = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      continue;
    }
    admit(fd);
  }
}

void HttpServer::admit(int fd) {
  {
    // stop() asks the connections to stop under the same lock, so a socket is either
    // listed here before stop shuts the listed ones down, or refused.
    std::lock_guard lock(mutex_);
    if (!connections_.stop_requested() && open_.size() < options_.max_connections) {
      open_.insert(fd);
      if (connections_.spawn("http connection " + std::to_string(fd), [this, fd] { serve(fd); })) return;
      open_.erase(fd);
    }
  }
  refuse_busy(fd);
}

void HttpServer::serve(int fd) {
  // The client's account is checked before a byte of its request is read.
  std::optional<std::string> refusal;
  if (options_.only_account) {
    std::unique_ptr<base::PeerAccountLookup> lookup;
    {
      std::lock_guard lock(mutex_);
      if (!idle_lookups_.empty()) {
        lookup = std::move(idle_lookups_.back());
        idle_lookups_.pop_back();
      }
    }
    if (!lookup) lookup = std::make_unique<base::PeerAccountLookup>();
    refusal = refusal_for(options_, *lookup, fd);
    constexpr std::size_t kKept = 8;
    std::lock_guard lock(mutex_);
    if (idle_lookups_.size() < kKept) idle_lookups_.push_back(std::move(lookup));
  }
  // Taken off the list (under the lock stop uses to shut the listed sockets down) before it
  // is closed, so that stop never touches a descriptor number reused elsewhere.
  struct Unlist {
    HttpServer& server;
    int fd;
    ~Unlist() {
      {
        std::lock_guard lock(server.mutex_);
        server.open_.erase(fd);
      }
      ::close(fd);
      if (server.options_.on_connection_ended) server.options_.on_connection_ended();
    }
  } unlist{*this, fd};
  serve_connection(ConnectionContext{.options = options_,
                                     .handler = handler_,
                                     .local_port = port_,
                                     .stopping = connections_},
                   fd, std::move(refusal));
}

void HttpServer::stop() { (void)stop(base::TaskGroup::Clock::now() + kStopWait); }

bool HttpServer::stop(base::TaskGroup::Clock::time_point deadline) {
  // The listener first: no connection is admitted once it has ended.
  if (listening_.exchange(false)) {
    const char byte = 1;
    while (::write(wake_write_, &byte, 1) < 0 && errno == EINTR) {
    }
    listener_.request_stop();
    (void)listener_.wait(base::TaskGroup::Clock::time_point::max());  // ends at the wake
    ::close(listen_fd_);
  }
  {
    std::lock_guard lock(mutex_);
    connections_.request_stop();
    // Every connection thread is woken: a waiting one sees its socket end, and a relay
    // watching its client gives up its upstream transfer.
    for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  if (connections_.wait(deadline)) return true;
  // A handler that does not return waits on something no stop reaches; the destructor
  // waits for it.
  base::log_warn(kLogTarget, "teskaron daemon: " + std::to_string(connections_.running()) +
                                          " request(s) still running at stop: " +
                                          joined(connections_.running_names()));
  return false;
}

}  // namespace app_lib::http
