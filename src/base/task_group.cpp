/*
 * Runs each body on its own thread and keeps the thread handles in a map that one mutex guards. A
 * thread's last step marks its entry ended and wakes waiters. Later calls to spawn or wait move
 * marked handles out under the lock and join them after releasing it, so joining never blocks
 * other members. The stop flag refuses new tasks, while running bodies have to poll it themselves.
 */
#include "base/task_group.h"

#include <pthread.h>

#include <system_error>
#include <utility>

#include "base/panic.h"

namespace app_lib::base {

namespace {

void name_this_thread(const std::string& name) {
#if defined(__linux__)
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
#elif defined(__APPLE__)
  ::pthread_setname_np(name.substr(0, 63).c_str());
#else
  (void)name;
#endif
}

}  // namespace

TaskGroup::TaskGroup(std::string log_target) : log_target_(std::move(log_target)) {}

TaskGroup::~TaskGroup() {
  request_stop();
  (void)wait(Clock::time_point::max());
}

Status TaskGroup::spawn(std::string name, std::function<void()> body) {
  std::vector<std::thread> ended;
  Status status;
  {
    std::lock_guard lock(mutex_);
    ended = take_ended_locked();
    // Checked under the mutex that request_stop also takes, so no task can be added once
    // request_stop has returned.
    if (stop_requested()) {
      status = fail("stopping: the task \"" + name + "\" was not started");
    } else {
      const std::uint64_t id = next_id_++;
      auto& task = tasks_[id];
      task.name = std::move(name);
      try {
        // The thread cannot reach its entry before the lock is released, so `task` is
        // complete when it looks at it.
        task.thread = std::thread([this, id, body = std::move(body)]() mutable {
          std::string task_name;
          {
            std::lock_guard start(mutex_);
            task_name = tasks_.at(id).name;
          }
          name_this_thread(task_name);
          {
            // What the body holds is released before the task counts as ended.
            const auto run = std::move(body);
            run_thread_body(log_target_, run);
          }
          std::lock_guard done(mutex_);
          // Flag and counter change under one lock, so ended_count_ matches the marked entries
          // whenever the mutex is free.
          tasks_.at(id).ended = true;
          ++ended_count_;
          ended_.notify_all();
        });
      } catch (const std::system_error& e) {
        // A leftover entry would never be marked ended, and an unlimited wait would hang on it.
        tasks_.erase(id);
        status = fail(std::string("could not start a thread: ") + e.what());
      }
    }
  }
  for (auto& t : ended) t.join();
  return status;
}

void TaskGroup::request_stop() {
  std::lock_guard lock(mutex_);
  stop_requested_.store(true, std::memory_order_release);
}

bool TaskGroup::wait(Clock::time_point deadline) {
  std::vector<std::thread> ended;
  bool all;
  {
    std::unique_lock lock(mutex_);
    // Holds at once for an empty group (0 == 0); tasks spawned during the wait must end too.
    const auto done = [this] { return ended_count_ == tasks_.size(); };
    if (deadline == Clock::time_point::max()) {
      ended_.wait(lock, done);
    } else {
      ended_.wait_until(lock, deadline, done);
    }
    ended = take_ended_locked();
    all = tasks_.empty();
  }
  for (auto& t : ended) t.join();
  return all;
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(mutex_);
  return tasks_.size() - ended_count_;
}

std::vector<std::string> TaskGroup::running_names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& [id, task] : tasks_)
    if (!task.ended) names.push_back(task.name);
  return names;
}

std::vector<std::thread> TaskGroup::take_ended_locked() {
  std::vector<std::thread> ended;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->second.ended) {
      // The handle leaves before the erase, because destroying a joinable std::thread calls
      // std::terminate.
      ended.push_back(std::move(it->second.thread));
      it = tasks_.erase(it);
      --ended_count_;
    } else {
      ++it;
    }
  }
  return ended;
}

}  // namespace app_lib::base
