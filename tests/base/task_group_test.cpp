/*
 * Checks how a group of named tasks starts, waits, stops and is torn down. Tasks report through
 * atomics, a gate or a promise, and each result is read only once wait or the group's destructor
 * has shown that the tasks ended. Since the lambdas capture locals by reference, those locals must
 * outlive the tasks.
 */
#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/panic.h"

namespace app_lib::base {
namespace {

using namespace std::chrono_literals;
using Clock = TaskGroup::Clock;

// A latch the tests open by hand.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // The predicate lets a caller through even when open() came first, and sends a spurious wakeup
  // back to sleep.
  void pass() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(TaskGroup, WaitTellsWhetherEveryTaskEndedByTheDeadline) {
  TaskGroup group("test");
  Gate gate;
  std::atomic<int> ran{0};
  ASSERT_TRUE(group.spawn("quick", [&] { ++ran; }).ok());
  ASSERT_TRUE(group.spawn("held", [&] {
    gate.pass();
    ++ran;
  }).ok());

  const auto before = Clock::now();
  // The held task cannot end before the gate opens, so this wait has to use up its full 100 ms.
  EXPECT_FALSE(group.wait(Clock::now() + 100ms));
  EXPECT_GE(Clock::now() - before, 100ms);
  EXPECT_EQ(group.running(), 1u);
  EXPECT_EQ(group.running_names(), std::vector<std::string>{"held"});

  gate.open();
  EXPECT_TRUE(group.wait(Clock::now() + 10s));
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(group.running(), 0u);
  // An empty group has nothing to wait for, even past its deadline.
  EXPECT_TRUE(group.wait(Clock::now() - 1s));
}

TEST(TaskGroup, StopIsSeenByTasksAndRefusesNewOnes) {
  TaskGroup group("test");
  std::promise<void> started;
  ASSERT_TRUE(group.spawn("loop", [&] {
    started.set_value();
    while (!group.stop_requested()) std::this_thread::sleep_for(1ms);
  }).ok());
  // Makes sure the loop is running before the stop, so that the task itself sees the request.
  started.get_future().wait();
  EXPECT_FALSE(group.stop_requested());
  group.request_stop();
  EXPECT_TRUE(group.stop_requested());
  EXPECT_TRUE(group.wait(Clock::now() + 10s));

  // A plain bool will do, because the refused task never runs on another thread.
  bool ran = false;
  const auto refused = group.spawn("late", [&] { ran = true; });
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("late"), std::string::npos);
  EXPECT_TRUE(group.wait(Clock::now()));
  EXPECT_FALSE(ran);
}

TEST(TaskGroup, DestructorWaitsForEveryTaskAndReleasesWhatTheyHold) {
  std::atomic<bool> finished{false};
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  {
    TaskGroup group("test");
    // The closure becomes the only owner, so watch expires only if the group destroys the closure
    // as well as running it.
    ASSERT_TRUE(group.spawn("slow", [&finished, held = std::move(held)] {
      std::this_thread::sleep_for(50ms);
      finished = true;
    }).ok());
  }
  EXPECT_TRUE(finished.load());
  EXPECT_TRUE(watch.expired());
}

TEST(TaskGroup, AFailingTaskEndsAloneAndCountsAsEnded) {
  TaskGroup group("test");
  // An exception that leaves a std::thread's function calls std::terminate, so the group has to
  // catch both kinds.
  ASSERT_TRUE(group.spawn("panics", [] { throw Panic("poisoned"); }).ok());
  ASSERT_TRUE(group.spawn("throws", [] { throw std::runtime_error("oops"); }).ok());
  EXPECT_TRUE(group.wait(Clock::now() + 10s));
  EXPECT_EQ(group.running(), 0u);
}

// Many threads spawn at once, tasks spawn further tasks, and a stop comes while they do:
// every task that was started ends and is joined, none is lost. Meant for the thread
// sanitizer as much as for the counts.
TEST(TaskGroup, ConcurrentSpawnsFromOutsideAndInsideWithAStopInTheMiddle) {
  std::atomic<int> started{0}, ran{0};
  {
    TaskGroup group("test");
    std::vector<std::thread> spawners;
    for (int s = 0; s < 4; ++s) {
      spawners.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          if (!group.spawn("outer", [&] {
                ++ran;
                // Counted while the outer task still runs, so a wait that covers the outer task
                // also covers this increment.
                if (group.spawn("inner", [&] { ++ran; }).ok()) ++started;
              }).ok())
            continue;
          ++started;
          if (i % 10 == 0) (void)group.wait(Clock::now() + 1ms);  // reaps the ended ones
        }
      });
    }
    std::this_thread::sleep_for(5ms);
    group.request_stop();
    // The spawners add to started themselves, so they must finish before the two counts are
    // compared.
    for (auto& t : spawners) t.join();
    EXPECT_TRUE(group.wait(Clock::now() + 30s));
    EXPECT_EQ(ran.load(), started.load());
  }
  EXPECT_EQ(ran.load(), started.load());
}

}  // namespace
}  // namespace app_lib::base
