// Gives the allocator's free memory back to the system once a burst of work has passed.
// A burst of requests leaves the heap and the per-thread arenas holding what its
// connections allocated; nothing hands that back on its own. Each ended connection
// (re)starts a quiet period; when it passes without another one ending, the memory is
// released once. Nothing runs while the program is idle: a task waits out the quiet
// period and ends, so there is no thread, timer or wake-up in between.
// Thread contract: `connection_ended` from any thread; `stop` and the destructor from the
// owner's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "base/task_group.h"

namespace app_lib {

class MemoryTrim {
 public:
  struct Options {
    std::chrono::milliseconds quiet{1000};
    // What gives the memory back (base::release_free_memory; tests count the calls).
    std::function<void()> release;
  };

  explicit MemoryTrim(Options options);
  ~MemoryTrim();  // stop()
  MemoryTrim(const MemoryTrim&) = delete;
  MemoryTrim& operator=(const MemoryTrim&) = delete;

  // A connection has ended: the memory is released after a quiet period from now.
  void connection_ended();

  // A waiting release is dropped and no other starts; returns when the waiting task has
  // ended. Idempotent.
  void stop();

 private:
  void wait_then_release();

  const Options options_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::chrono::steady_clock::time_point due_{};
  bool waiting_ = false;  // a task waits for `due_`
  bool stopping_ = false;
  base::TaskGroup tasks_;
};

}  // namespace app_lib
