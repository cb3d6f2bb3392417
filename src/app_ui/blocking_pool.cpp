#include "app_ui/blocking_pool.h"

#include <exception>
#include <string>

namespace app_lib::app_ui {

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::spawn(BlockingTask task) {
  auto lost = task.lost;
  auto started = tasks_.spawn("blocking task", [task = std::move(task)] {
    try {
      if (task.run) task.run();
    } catch (const std::exception& e) {
      if (task.lost) task.lost(e.what());
    } catch (...) {
      if (task.lost) task.lost("알 수 없는 오류");
    }
  });
  if (started || !lost) return;
  lost(tasks_.stop_requested() ? std::string(kPoolClosed) : started.error());
}

void BlockingPool::shutdown() { (void)shutdown(base::TaskGroup::Clock::time_point::max()); }

bool BlockingPool::shutdown(base::TaskGroup::Clock::time_point deadline) {
  tasks_.request_stop();
  return tasks_.wait(deadline);
}

std::size_t BlockingPool::running() const { return tasks_.running(); }

}  // namespace app_lib::app_ui
