// A pool for blocking work: one thread per task, all in one task group joined by the
// owner. Shells use it to serve `Shell::spawn_blocking`.
// Thread contract: `spawn` may be called from any thread; `shutdown` (and the destructor)
// from the owner's thread, never from a pool thread.
#pragma once

#include <chrono>
#include <cstddef>

#include "app_ui/shell.h"
#include "base/task_group.h"

namespace app_lib::app_ui {

// The reason given to `BlockingTask::lost` for a task refused after shut-down.
inline constexpr std::string_view kPoolClosed = "앱이 종료되는 중이라 작업을 시작하지 못했습니다";

class BlockingPool {
 public:
  BlockingPool() = default;
  ~BlockingPool();  // shutdown()
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Starts `task.run` on a new thread. An exception escaping it goes to `task.lost` with
  // its text. After shutdown the task is not run: `lost` gets kPoolClosed at once.
  void spawn(BlockingTask task);

  // Refuses new tasks and waits for the running ones to end. Idempotent.
  void shutdown();
  // The same, waiting only until `deadline`; true when every task has ended.
  bool shutdown(base::TaskGroup::Clock::time_point deadline);

  // Tasks running now.
  std::size_t running() const;

 private:
  base::TaskGroup tasks_{"app_lib::app_ui"};
};

}  // namespace app_lib::app_ui
