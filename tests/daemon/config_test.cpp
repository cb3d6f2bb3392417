/*
 * Checks that decode_config accepts an empty JSON object, with no member required.
 */
#include "daemon/config.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace app_lib::daemon {
namespace {

TEST(DecodeConfig, Placeholder) {
  EXPECT_TRUE(decode_config("{}").ok());
}

}  // namespace
}  // namespace app_lib::daemon
