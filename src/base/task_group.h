// A group of named threads with one owner: it starts them, asks them to stop, and waits
// for them (with a deadline, or without one in the destructor). Nothing it starts is
// detached.
// Thread contract: any member from any thread; `wait` and the destructor never from its own tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

namespace app_lib::base {

class TaskGroup {
 public:
  using Clock = std::chrono::steady_clock;

  // `log_target`: the module whose records tell of a task that failed (see run_thread_body).
  explicit TaskGroup(std::string log_target);
  // request_stop(), then waits for every task, without a limit.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `body` on a thread of its own, named `name` (for debuggers; the first 15 bytes).
  // A Panic or other exception escaping it is logged and ends the task. Fails without
  // running anything once a stop was requested, or when no thread can be created.
  Status spawn(std::string name, std::function<void()> body);

  // Asks every task to end: new ones are refused and stop_requested() turns true. Waking a
  // task blocked on something (a socket, a child) is the owner's business.
  void request_stop();
  bool stop_requested() const { return stop_requested_.load(std::memory_order_acquire); }

  // Waits until every task has ended or `deadline` passed, joining the ended ones. True
  // when none is left. Does not request a stop.
  bool wait(Clock::time_point deadline);

  // Tasks started and not yet ended.
  std::size_t running() const;
  // Names of the tasks not yet ended (for a record of what a stop left behind).
  std::vector<std::string> running_names() const;

 private:
  struct Task {
    std::string name;
    std::thread thread;
    bool ended = false;
  };
  // Takes the threads of ended tasks out of `tasks_`; the caller joins them unlocked.
  std::vector<std::thread> take_ended_locked();

  const std::string log_target_;
  std::atomic<bool> stop_requested_{false};
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::map<std::uint64_t, Task> tasks_;
  std::size_t ended_count_ = 0;  // entries of tasks_ with ended set
  std::uint64_t next_id_ = 0;
};

}  // namespace app_lib::base
