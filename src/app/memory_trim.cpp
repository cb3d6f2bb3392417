/*
 * Folds a burst of ended connections into one call of the release function. Each
 * connection_ended() moves the shared deadline due_, and a single task sleeps until the latest
 * deadline has passed. stop() sets a flag that ends the wait without a release.
 */
#include "app/memory_trim.h"

#include "daemon/daemon.h"

namespace app_lib {

MemoryTrim::MemoryTrim(Options options) : options_(std::move(options)), tasks_(std::string(daemon::kLogTarget)) {}

MemoryTrim::~MemoryTrim() { stop(); }

void MemoryTrim::connection_ended() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    due_ = std::chrono::steady_clock::now() + options_.quiet;
    if (waiting_) return;  // the waiting task sees the later time
    waiting_ = true;
  }
  if (!tasks_.spawn("memory trim", [this] { wait_then_release(); })) {
    std::lock_guard lock(mutex_);
    waiting_ = false;
  }
}

void MemoryTrim::wait_then_release() {
  {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (stopping_) {
        waiting_ = false;
        return;
      }
      // Read again on each round, since due_ may have moved while the task slept.
      const auto due = due_;
      if (std::chrono::steady_clock::now() >= due) break;
      changed_.wait_until(lock, due);
    }
    waiting_ = false;
  }
  // Called with the mutex free, so a connection ending meanwhile can start a new wait.
  if (options_.release) options_.release();
}

void MemoryTrim::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  tasks_.request_stop();
  (void)tasks_.wait(base::TaskGroup::Clock::time_point::max());
}

}  // namespace app_lib
