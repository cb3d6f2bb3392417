#include "base/log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "base/panic.h"
#include "support/test_support.h"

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

// TESKARON_LOG shows records on standard error, a terminal most of the time: what a record
// carries from outside (a peer's error, an agent's text) cannot steer it, and a record
// stays one line. (The sink stays installed for the rest of this process.)
TEST(Log, RecordsOnStandardErrorShowTheirControlsEscaped) {
  testing::ScopedEnv level("TESKARON_LOG", "info");
  std::FILE* captured = std::tmpfile();
  ASSERT_NE(captured, nullptr);
  std::fflush(stderr);
  const int saved = ::dup(2);
  ::dup2(::fileno(captured), 2);
  install_log_sink_from_env();
  log_warn("app_lib::runner", "teskaron runner: gateway said \x1b]0;x\x07\xC2\x9B" "2J\xE2\x80\xAE" "1\n2");
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::string text;
  std::rewind(captured);
  char buf[1024];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, captured)) > 0;) text.append(buf, n);
  std::fclose(captured);
  EXPECT_TRUE(text.ends_with(
      " app_lib::runner: teskaron runner: gateway said \\u001b]0;x\\u0007\\u009b2J\\u202e1\\n2\n"))
      << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

}  // namespace
}  // namespace app_lib::base
