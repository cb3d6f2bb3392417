// A program whose client library module is missing: every transfer fails with a text that
// says so, nothing crashes, and libcurl is never mapped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "base/program_module.h"
#include "http/client.h"
#include "support/test_support.h"

namespace app_lib::http {
namespace {

TEST(ClientWithoutLibrary, EveryTransferFailsWithTheReasonAndOneWarning) {
  testing::TempDir empty;
  // Before anything has opened the module in this process.
  base::set_program_module_folder(empty.path());
  std::vector<std::string> warnings;
  base::LogCapture capture([&](base::LogLevel level, std::string_view, std::string_view message) {
    if (level == base::LogLevel::warn) warnings.emplace_back(message);
  });
  for (int i = 0; i < 2; ++i) {
    auto fetched = upstream_fetch({"POST", "http://127.0.0.1:9/mcp", {}, "{}"}, {});
    ASSERT_FALSE(fetched);
    EXPECT_NE(fetched.error().find("HTTP client library not loaded"), std::string::npos) << fetched.error();
    EXPECT_NE(fetched.error().find("no teskaron-curl.so"), std::string::npos) << fetched.error();
    UpstreamTransfer transfer({"GET", "http://127.0.0.1:9/mcp", {}, ""}, {});
    EXPECT_FALSE(transfer.wait_head());
  }
  EXPECT_FALSE(init_client_library());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("no teskaron-curl.so"), std::string::npos) << warnings[0];
  EXPECT_EQ(upstream_connections_opened(), 0u);
  EXPECT_EQ(testing::read_file("/proc/self/maps").find("libcurl"), std::string::npos);
}

}  // namespace
}  // namespace app_lib::http
