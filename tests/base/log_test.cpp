#include "base/log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/panic.h"

namespace app_lib::base {
namespace {

struct Record {
  LogLevel level;
  std::string target, message;
};

TEST(Log, NothingReachesACaptureAfterItIsGone) {
  std::vector<Record> got;
  {
    LogCapture cap([&](LogLevel l, std::string_view t, std::string_view m) {
      got.push_back({l, std::string(t), std::string(m)});
    });
    log_info("app_lib::daemon", "teskaron daemon listening");
    log_warn("app_lib::runner", "teskaron runner: x: y");
  }
  log_warn("app_lib::runner", "after");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].level, LogLevel::info);
  EXPECT_EQ(got[0].target, "app_lib::daemon");
  EXPECT_EQ(got[0].message, "teskaron daemon listening");
  EXPECT_EQ(got[1].level, LogLevel::warn);
  EXPECT_EQ(got[1].message, "teskaron runner: x: y");
}

TEST(WarningCollapser, ARepeatedWarningIsWrittenOnceThenCountedAtAChangeOrEveryTenMinutes) {
  using namespace std::chrono_literals;
  auto now = std::chrono::steady_clock::time_point{};
  WarningCollapser w([&] { return now; });
  using Lines = std::vector<std::string>;
  EXPECT_EQ(w.take("gateway down"), Lines{"gateway down"});
  for (int i = 0; i < 5; ++i) {
    now += 3s;
    EXPECT_EQ(w.take("gateway down"), Lines{});
  }
  // Another text: the count first, then the new text.
  EXPECT_EQ(w.take("token refused"), (Lines{"gateway down (repeated 5 times)", "token refused"}));
  EXPECT_EQ(w.take("gateway down"), Lines{"gateway down"});
  // Two sources taking turns both collapse.
  EXPECT_EQ(w.take("token refused"), Lines{});
  EXPECT_EQ(w.take("gateway down"), Lines{});
  // Ten minutes on, the next repeat writes the count, this one included.
  now += 10min;
  EXPECT_EQ(w.take("gateway down"), Lines{"gateway down (repeated 2 times)"});
  now += 1s;
  EXPECT_EQ(w.take("gateway down"), Lines{});
  EXPECT_EQ(w.take("third"), (Lines{"gateway down (repeated 1 time)", "token refused (repeated 1 time)", "third"}));
}

TEST(RunThreadBody, SwallowsPanicAndLogsIt) {
  std::vector<std::string> got;
  LogCapture cap([&](LogLevel, std::string_view, std::string_view m) { got.emplace_back(m); });
  run_thread_body("app_lib::daemon", [] { throw Panic("daemon config lock"); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("daemon config lock"), std::string::npos);
}

}  // namespace
}  // namespace app_lib::base
