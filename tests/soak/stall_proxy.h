#pragma once

#include "soak_common.h"

namespace app_lib::soak {

// ---------------------------------------------------------------------------------------
// A TCP relay between the program and the gateway that can stop passing bytes (a gateway
// that stops answering) and cut every connection.

class StallProxy {
 public:
  explicit StallProxy(std::uint16_t upstream) : upstream_(upstream) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 64) != 0) {
      std::perror("soak proxy");
      std::exit(2);
    }
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~StallProxy() {
    stop_ = true;
    acceptor_.join();
    ::close(listen_);
    std::list<Pump> pumps;
    {
      std::lock_guard lock(mutex_);
      pumps.swap(pumps_);
    }
    for (auto& p : pumps) p.thread.join();
  }
  std::uint16_t port() const { return port_; }
  void stall(bool on) { stalled_ = on; }
  bool stalled() const { return stalled_; }
  // Ends every relayed connection (both sides see a reset or end of stream).
  void cut_all() { ++cut_generation_; }
  // Whether no connection is waiting to be accepted, being set up or relayed: once the
  // program is gone, everything it sent has reached the gateway and been answered.
  bool idle() const {
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) return false;  // checked in this order: see accept_loop
    if (in_flight_ > 0) return false;
    std::lock_guard lock(mutex_);
    return std::all_of(pumps_.begin(), pumps_.end(), [](const Pump& pump) { return pump.done->load(); });
  }
  // Joins the relays that have ended.
  void reap() {
    std::list<Pump> done;
    {
      std::lock_guard lock(mutex_);
      for (auto it = pumps_.begin(); it != pumps_.end();) {
        if (it->done->load()) {
          done.splice(done.end(), pumps_, it++);
        } else {
          ++it;
        }
      }
    }
    for (auto& p : done) p.thread.join();
  }

 private:
  struct Pump {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      // Counted before the connection leaves the queue and until its pump is listed, so that
      // idle() sees it in one of the three places.
      ++in_flight_;
      accept_one();
      --in_flight_;
    }
  }

  void accept_one() {
    const int down = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (down < 0) return;
    const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(upstream_);
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(up);
      ::close(down);
      return;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mutex_);
    pumps_.push_back(Pump{std::thread([this, up, down, done] {
                            pump(up, down);
                            done->store(true);
                          }),
                          done});
  }

  void pump(int up, int down) {
    const unsigned generation = cut_generation_;
    char buf[16384];
    bool open = true;
    bool program_ended = false;
    while (open && !stop_ && cut_generation_ == generation) {
      if (stalled_) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      pollfd p[2] = {{up, POLLIN, 0}, {down, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2 && open; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const int from = i == 0 ? up : down;
        const int to = i == 0 ? down : up;
        const ssize_t n = ::read(from, buf, sizeof buf);
        if (n <= 0) {
          open = false;
          program_ended = from == down;
          break;
        }
        ssize_t off = 0;
        while (off < n) {
          const ssize_t w = ::send(to, buf + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
          if (w <= 0) {
            open = false;
            break;
          }
          off += w;
        }
      }
    }
    if (program_ended && !stop_ && cut_generation_ == generation) {
      // As over a network, the gateway reads to the end what the program sent before it
      // went, and answers it, before the relay ends.
      ::shutdown(up, SHUT_WR);
      const auto until = Clock::now() + 2s;
      while (!stop_ && Clock::now() < until) {
        pollfd p{up, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        if (::read(up, buf, sizeof buf) <= 0) break;
      }
    }
    ::close(up);
    ::close(down);
  }

  std::uint16_t upstream_;
  std::uint16_t port_ = 0;
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stalled_{false};
  std::atomic<unsigned> cut_generation_{0};
  std::atomic<int> in_flight_{0};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::list<Pump> pumps_;
};

}  // namespace app_lib::soak
