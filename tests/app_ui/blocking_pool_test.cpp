// The blocking pool: tasks run in parallel, failures and shut-down reach `lost`.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <stdexcept>

#include "app_ui/blocking_pool.h"

namespace app_lib::app_ui {
namespace {

// Checks that a BlockingPool overlaps its tasks, finishes them before shutdown returns, and passes
// the reason for a task that threw or came too late to that task's second callback. Both tests
// call shutdown before they read the counters, because the final counts rely on it.
TEST(BlockingPool, RunsTasksInParallelAndReportsLostOnes) {
  BlockingPool pool;
  std::latch both_running(2);
  std::atomic<int> done{0};
  for (int i = 0; i < 2; ++i) {
    pool.spawn({[&] {
                  both_running.arrive_and_wait();  // would never return if run one after another
                  ++done;
                },
                {}});
  }
  std::mutex m;
  std::vector<std::string> lost;
  pool.spawn({[] { throw std::runtime_error("boom"); },
              [&](const std::string& why) {
                std::lock_guard lock(m);
                lost.push_back(why);
              }});
  pool.shutdown();
  EXPECT_EQ(done.load(), 2);
  EXPECT_EQ(pool.running(), 0u);
  // The pool is closed, so the task must not run. Its callback must have run before spawn returns,
  // since lost is read next without a wait or a lock.
  pool.spawn({[&] { ++done; }, [&](const std::string& why) { lost.push_back(why); }});
  EXPECT_EQ(done.load(), 2);
  EXPECT_EQ(lost, (std::vector<std::string>{"boom", std::string(kPoolClosed)}));
}

TEST(BlockingPool, ManyShortTasksAreReaped) {
  BlockingPool pool;
  std::atomic<int> done{0};
  for (int i = 0; i < 200; ++i) pool.spawn({[&] { ++done; }, {}});
  pool.shutdown();
  EXPECT_EQ(done.load(), 200);
}

}  // namespace
}  // namespace app_lib::app_ui
