// One deadline at a time, and what is due then, for an owner on an event loop. The timer
// is re-armed only when a deadline comes sooner than the wait pending: a later one is
// noted, and the pending wait, when it ends, waits on until then. A busy owner thus sets
// and clears deadlines at the cost of reading the clock, not of a timer operation (and a
// cancelled wait's completion) each time. Internal to this module.
// Thread contract: a deadline belongs to the thread that runs its io_context.
//
// `Owner` provides `shared_from_this()` (a pending wait holds the owner), `bool closed()`
// (a closed owner is told nothing) and `void deadline_due(What)`.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <utility>

namespace app_lib::http::detail {

template <class What>
class LazyDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // `none`: the value of What that says nothing is due.
  LazyDeadline(boost::asio::io_context& io, What none) : timer_(io), none_(none), due_(none) {}

  template <class Owner>
  void set(Owner& owner, Clock::time_point at, What what) {
    deadline_ = at;
    due_ = what;
    if (pending_ && timer_.expiry() <= at) return;
    start_wait(owner, at);
  }
  void clear() { due_ = none_; }
  // Stops the pending wait too (the owner is closing).
  void cancel() {
    clear();
    timer_.cancel();
  }

 private:
  template <class Owner>
  void start_wait(Owner& owner, Clock::time_point at) {
    pending_ = true;
    timer_.expires_at(at);  // a wait pending ends as cancelled, and is ignored
    timer_.async_wait([self = owner.shared_from_this(), this, serial = ++serial_](const boost::system::error_code&) {
      if (serial != serial_) return;  // replaced by a sooner wait
      pending_ = false;
      if (!self->closed()) expired(*self);
    });
  }

  template <class Owner>
  void expired(Owner& owner) {
    if (due_ == none_) return;
    if (Clock::now() < deadline_) return start_wait(owner, deadline_);
    owner.deadline_due(std::exchange(due_, none_));
  }

  boost::asio::steady_timer timer_;
  const What none_;
  bool pending_ = false;
  unsigned serial_ = 0;  // of the latest wait
  Clock::time_point deadline_;
  What due_;
};

}  // namespace app_lib::http::detail
