// The upstream engine's kept connections, by upstream and then by credential: a connection
// only ever carries one credential's requests, so that no fault of framing on one can hand
// one credential's answer to a request of another. A kept connection is not watched (a
// watch costs a system call per transfer); it is looked at when it is taken again, and
// closed when something (bytes or a close) has arrived on it meanwhile. At most `per_pool`
// are kept per upstream and credential; sweeps `idle_limit` apart close those idle longer
// than that, so an unused connection is closed within twice `idle_limit`.
// Internal to this module.
// Thread contract: a pool belongs to the thread that runs its io_context.
//
// `Conn` provides: `upstream` and `credential` (strings), `idle_since` (a steady-clock time),
// `drained` and `reused` (bools), `bool quiet()`, `void close()`, and `void kept()` (called
// as it is kept: it lets go of what its last transfer grew).
#pragma once

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace app_lib::http::detail {

template <class Conn>
class KeepAlivePool {
 public:
  KeepAlivePool(boost::asio::io_context& io, std::size_t per_pool, std::chrono::steady_clock::duration idle_limit)
      : per_pool_(per_pool), idle_limit_(idle_limit), sweep_timer_(io) {}
  // Closes every kept connection.
  ~KeepAlivePool() {
    *alive_ = false;
    for (auto& [upstream, pools] : idle_) {
      for (auto& [credential, list] : pools) {
        for (auto& c : list) c->close();
      }
    }
  }
  KeepAlivePool(const KeepAlivePool&) = delete;
  KeepAlivePool& operator=(const KeepAlivePool&) = delete;

  // A kept connection to the upstream that carried requests with the same credential, and
  // that nothing has arrived on since (one with bytes or a close is closed).
  std::shared_ptr<Conn> take(const std::string& upstream, const std::string& credential) {
    auto it = idle_.find(upstream);
    if (it == idle_.end()) return nullptr;
    auto pool = it->second.find(credential);
    if (pool == it->second.end()) return nullptr;
    auto& list = pool->second;
    while (!list.empty()) {
      std::shared_ptr<Conn> c = std::move(list.back());
      list.pop_back();
      c->drained = false;  // what came while it was kept
      if (c->quiet()) {
        c->reused = true;
        return c;
      }
      c->close();
    }
    return nullptr;
  }

  // Keeps a connection for the next transfer to the same upstream with the same credential.
  void keep(std::shared_ptr<Conn> c) {
    auto& list = idle_[c->upstream][c->credential];
    if (list.size() >= per_pool_) return c->close();
    c->kept();
    c->idle_since = std::chrono::steady_clock::now();
    list.push_back(std::move(c));
    if (!sweeping_) sweep_later();
  }

  std::size_t size() const {
    std::size_t n = 0;
    for (const auto& [upstream, pools] : idle_) {
      for (const auto& [credential, list] : pools) n += list.size();
    }
    return n;
  }

 private:
  // Closes the connections kept longer than the limit, once a limit's time has passed.
  void sweep_later() {
    sweeping_ = true;
    sweep_timer_.expires_after(idle_limit_);
    sweep_timer_.async_wait([this, alive = alive_](boost::system::error_code ec) {
      if (!*alive || ec) return;
      sweeping_ = false;
      const auto limit = std::chrono::steady_clock::now() - idle_limit_;
      bool left = false;
      for (auto it = idle_.begin(); it != idle_.end();) {
        auto& pools = it->second;
        for (auto pool = pools.begin(); pool != pools.end();) {
          auto& list = pool->second;
          // The oldest are at the front.
          auto fresh = std::find_if(list.begin(), list.end(), [&](const auto& c) { return c->idle_since > limit; });
          for (auto old = list.begin(); old != fresh; ++old) (*old)->close();
          list.erase(list.begin(), fresh);
          left = left || !list.empty();
          pool = list.empty() ? pools.erase(pool) : std::next(pool);
        }
        it = pools.empty() ? idle_.erase(it) : std::next(it);
      }
      if (left) sweep_later();
    });
  }

  const std::size_t per_pool_;
  const std::chrono::steady_clock::duration idle_limit_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::unordered_map<std::string, std::unordered_map<std::string, std::vector<std::shared_ptr<Conn>>>> idle_;
  boost::asio::steady_timer sweep_timer_;
  bool sweeping_ = false;
};

}  // namespace app_lib::http::detail
