// The loopback port a build listens on.
#include <gtest/gtest.h>

#include "base/service_settings.h"

namespace app_lib::base {
namespace {

// A test build takes a valid port from the environment; a release build never does.
TEST(DaemonPort, TestBuildsTakeAValidPortFromTheEnvironment) {
  struct Case {
    const char* value;
    std::uint16_t port;  // in a test build
  } cases[] = {{nullptr, 8791}, {"", 8791},       {"0", 0},       {"12345", 12345}, {"65535", 65535},
               {"65536", 8791}, {"-1", 8791},     {"12a", 8791},  {" 80", 8791},    {"99999999999999999999", 8791}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EQ(daemon_port(c.value), kTestPortFromEnvironment ? c.port : kDaemonPort);
  }
}

}  // namespace
}  // namespace app_lib::base
