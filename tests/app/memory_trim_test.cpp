// Memory goes back to the system once connections stop ending, and never after a stop.
#include "app/memory_trim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/services.h"
#include "support/http_test_client.h"
#include "support/test_support.h"

namespace app_lib {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;

TEST(MemoryTrim, ReleasesOnceConnectionsHaveStoppedEnding) {
  std::atomic<int> released{0};
  MemoryTrim trim({.quiet = 1ms, .release = [&] { ++released; }});
  for (int i = 0; i < 3; ++i) trim.connection_ended();
  ASSERT_TRUE(wait_until([&] { return released.load() >= 1; }, 30s));
  // And again after the next burst.
  const int after_first = released.load();
  trim.connection_ended();
  ASSERT_TRUE(wait_until([&] { return released.load() > after_first; }, 30s));
  trim.stop();
  const int at_stop = released.load();
  trim.connection_ended();  // after the stop: nothing waits, nothing is released
  trim.stop();
  EXPECT_EQ(released.load(), at_stop);
}

TEST(MemoryTrim, AStopDropsTheWaitingReleaseAndDoesNotWaitForIt) {
  std::atomic<int> released{0};
  MemoryTrim trim({.quiet = std::chrono::hours(1), .release = [&] { ++released; }});
  trim.connection_ended();
  trim.connection_ended();
  const auto start = std::chrono::steady_clock::now();
  trim.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // not the hour
  EXPECT_EQ(released.load(), 0);
}

// The program's loopback API tells the trim of its ended connections.
TEST(MemoryTrim, TheServicesReleaseAfterTheirConnectionsEnd) {
  testing::TempDir dir;
  testing::ScopedEnv home_env("HOME", (dir.path() / "home").string());
  std::atomic<int> released{0};
  auto daemon = daemon::Daemon::load(dir.path() / "cfg");
  ServicesOptions options;
  options.port = 0;
  options.home = dir.path() / "home";
  options.memory_trim = {.quiet = 1ms, .release = [&] { ++released; }};
  auto services = Services::start(daemon, options);
  ASSERT_TRUE(services->http());
  const auto port = services->http()->port();
  EXPECT_EQ(released.load(), 0);  // nothing has ended yet
  for (int i = 0; i < 3; ++i) {
    testing::TestConnection c(port);
    c.send(testing::http_request("GET", "/health", port));
    auto reply = c.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
  }
  EXPECT_TRUE(wait_until([&] { return released.load() >= 1; }, 30s));
  services->stop();
}

}  // namespace
}  // namespace app_lib
