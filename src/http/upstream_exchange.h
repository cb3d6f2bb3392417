// One transfer's exchange with its upstream: the request's bytes, the connection it
// holds, its timers and resolver, and where the reading of the answer stands. Internal to
// this module.
// Thread contract: an exchange belongs to its engine's thread (see upstream_engine.h).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "http/upstream_connection.h"
#include "http/upstream_engine.h"
#include "http/upstream_engine_state.h"

namespace app_lib::http {

struct AsyncTransfer::Io {
  Io(asio::io_context& io, std::shared_ptr<bool> engine_alive)
      : context(io), alive(std::move(engine_alive)) {}

  asio::io_context& context;
  std::shared_ptr<bool> alive;  // the engine's
  std::shared_ptr<const UpstreamEngine::Impl::Target> target;
  std::string out;  // the request, head and body
  bool head_request = false;
  bool idempotent = false;  // may go twice (see retry_on_new_connection)
  bool sent_any = false;    // a byte of the request went out on the connection
  std::shared_ptr<TlsTrust> trust;
  std::shared_ptr<UpstreamEngine::Conn> conn;
  std::unique_ptr<tcp::resolver> resolver;
  // Made when needed: most transfers take a kept connection and have no time limit.
  std::optional<asio::steady_timer> connect_timer;
  std::optional<asio::steady_timer> total_timer;
  asio::steady_timer& timer(std::optional<asio::steady_timer>& t) {
    if (!t) t.emplace(context);
    return *t;
  }
  void connected() {
    if (connect_timer) connect_timer->cancel();
  }
  bool reading = false;
  bool retried = false;
  // Body bytes still to come of an answer of known length. Once the head is in, these are
  // read straight from the socket in large reads: the parser would take them 64 KiB at a
  // time and copy each once more.
  std::uint64_t raw_left = 0;
  bool raw = false;
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds total_timeout{0};

  void stop() {
    connected();
    if (total_timer) total_timer->cancel();
    if (resolver) resolver->cancel();
    if (conn) {
      conn->close();
      conn.reset();
    }
  }
};

}  // namespace app_lib::http
