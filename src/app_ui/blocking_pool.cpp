#include "app_ui/blocking_pool.h"

#include <exception>
#include <string>

#include "base/log.h"

namespace app_lib::app_ui {

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::reap_locked(std::vector<std::thread>& finished) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done) {
      finished.push_back(std::move(it->thread));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void BlockingPool::spawn(BlockingTask task) {
  std::vector<std::thread> finished;
  {
    std::unique_lock lock(mutex_);
    if (!closed_) {
      reap_locked(finished);
      auto& worker = workers_.emplace_back();
      auto* slot = &worker;
      worker.thread = std::thread([this, slot, task = std::move(task)]() mutable {
        try {
          if (task.run) task.run();
        } catch (const std::exception& e) {
          if (task.lost) task.lost(e.what());
        } catch (...) {
          if (task.lost) task.lost("알 수 없는 오류");
        }
        std::lock_guard done_lock(mutex_);
        slot->done = true;
      });
      lock.unlock();
      for (auto& t : finished) t.join();
      return;
    }
  }
  if (task.lost) task.lost(std::string(kPoolClosed));
}

void BlockingPool::shutdown() {
  std::vector<std::thread> all;
  {
    std::unique_lock lock(mutex_);
    closed_ = true;
    for (auto& w : workers_) all.push_back(std::move(w.thread));
  }
  // The workers stay listed until joined: a finishing thread still marks its entry.
  for (auto& t : all)
    if (t.joinable()) t.join();
  std::lock_guard lock(mutex_);
  workers_.clear();
}

std::size_t BlockingPool::running() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& w : workers_) n += w.done ? 0 : 1;
  return n;
}

}  // namespace app_lib::app_ui
