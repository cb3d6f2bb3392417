// The steps of an upstream transfer, each run on the engine's loop: a connection obtained
// and the request sent (upstream_send.cpp), the answer's head and body read and the
// transfer completed (upstream_answer.cpp). Every completion handler runs only while the
// engine and the transfer are there and the transfer is not done, and the news it makes
// reaches the owners at its end. Internal to this module.
// Thread contract: the steps run on their engine's thread (see upstream_engine.h).
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "http/upstream_connection.h"
#include "http/upstream_engine.h"
#include "http/upstream_engine_state.h"
#include "http/upstream_exchange.h"

namespace app_lib::http {

namespace detail {

// Runs a completion handler of `t` when the transfer is still wanted: the news it makes
// reaches the owners at the handler's end.
template <class Fn>
auto on_transfer(const std::shared_ptr<AsyncTransfer>& t, std::shared_ptr<bool> alive, Fn fn) {
  return [weak = std::weak_ptr<AsyncTransfer>(t), alive = std::move(alive), fn = std::move(fn)](auto&&... args) mutable {
    if (!*alive) return;
    auto self = weak.lock();
    if (!self) return;
    fn(*self, std::forward<decltype(args)>(args)...);
  };
}

}  // namespace detail

class TransferSteps {
 public:
  using Conn = UpstreamEngine::Conn;

  // `credential`: the request's Authorization (empty without one), which chooses the
  // kept connections it may take.
  static void begin(AsyncTransfer& t, const std::string& credential);
  static void read_body(AsyncTransfer& t);
  // Hands what arrived to the owner now, before the next read starts (after the head, and
  // in a body of known length): that read's first attempt is a system call that usually
  // finds nothing yet.
  static void deliver_before_reading(AsyncTransfer& t) {
    if (t.queued_) impl(t).deliver();
  }

 private:
  static UpstreamEngine::Impl& impl(AsyncTransfer& t) { return *t.engine_->impl_; }
  struct Scope {  // news waits for the end of a completion handler
    explicit Scope(AsyncTransfer& t) : engine(impl(t)) { engine.in_io = true; }
    ~Scope() {
      engine.in_io = false;
      engine.deliver();
    }
    UpstreamEngine::Impl& engine;
  };
  template <class Fn>
  static auto handler(AsyncTransfer& t, Fn fn) {
    return detail::on_transfer(t.shared_from_this(), t.io_->alive,
                               [fn = std::move(fn)](AsyncTransfer& self, auto&&... args) mutable {
                                 if (self.done_) return;
                                 Scope scope(self);
                                 fn(self, std::forward<decltype(args)>(args)...);
                               });
  }

  // Sending (upstream_send.cpp).
  static void obtain(AsyncTransfer& t, const std::string& credential);
  static void open(AsyncTransfer& t, std::string credential);
  static void send(AsyncTransfer& t);
  static void sent_request(AsyncTransfer& t, error_code ec);
  enum class Retry { sent_again, no, may_have_arrived };
  static Retry retry_on_new_connection(AsyncTransfer& t, error_code ec);

  // Reading the answer (upstream_answer.cpp).
  static void read_head(AsyncTransfer& t);
  static void parse_head(AsyncTransfer& t);
  static void head_failed(AsyncTransfer& t, error_code ec);
  static void head_read(AsyncTransfer& t);
  // Parses the body bytes already read with the head; false when the transfer failed.
  static bool take_buffered(AsyncTransfer& t);
  static bool more_waiting(AsyncTransfer::Io& io, std::size_t last_read, std::size_t asked);
  static void read_raw(AsyncTransfer& t, std::size_t room);
  // Where a read of at most `size` body bytes goes: the held body's room.
  static char* read_into(AsyncTransfer& t, std::size_t size);
  // Once that read has ended: adds the `n` bytes it got to the held body.
  static void read_ended(AsyncTransfer& t, std::size_t n);
  // False (and the transfer failed) when a chunk's framing held in the buffer is past its
  // bound.
  static bool framing_within_bounds(AsyncTransfer& t);
  static void complete(AsyncTransfer& t);
};

}  // namespace app_lib::http
