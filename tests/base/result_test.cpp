// Errors: codes of different enums never match, the errno of a failed system call travels
// with the error, and the text stays the text.
#include "base/result.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "base/errors.h"
#include "base/files.h"

namespace app_lib::base {
namespace {

// FirstErrc::a and SecondErrc::a share the value 1, so a comparison by number alone would wrongly
// match them.
enum class FirstErrc { a = 1, b };
enum class SecondErrc { a = 1 };

TEST(ErrorCode, SameValueOfAnotherEnumIsAnotherCode) {
  const Status failed = fail(FirstErrc::a, "text");
  EXPECT_EQ(failed.code(), FirstErrc::a);
  EXPECT_NE(failed.code(), FirstErrc::b);
  EXPECT_NE(failed.code(), SecondErrc::a);
  EXPECT_FALSE(failed.code().generic());
  EXPECT_EQ(failed.error(), "text");

  const Result<int> plain = fail("only a text");
  // A failure made from text alone has the generic code, which equals no enum's value, and errno
  // 0. A successful result reports errno 0 as well.
  EXPECT_TRUE(plain.code().generic());
  EXPECT_NE(plain.code(), FirstErrc::a);
  EXPECT_EQ(plain.sys_errno(), 0);
  EXPECT_EQ(Result<int>(3).sys_errno(), 0);
}

TEST(ErrorCode, PassedOnWithItsCodeAndErrno) {
  const Result<int> inner = Error{FirstErrc::b, EACCES, "denied"};
  // failure() moves an error from a Result<int> to a Status, a different type, without losing
  // code, errno or text.
  const Status outer = inner.failure();
  EXPECT_EQ(outer.code(), FirstErrc::b);
  EXPECT_EQ(outer.sys_errno(), EACCES);
  EXPECT_EQ(outer.error(), "denied");
}

TEST(ReadFileBytes, MissingFileFailsWithEnoentAndItsText) {
  const auto missing = read_file_bytes(std::filesystem::temp_directory_path() / "teskaron-no-such-file-here");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.sys_errno(), ENOENT);
  EXPECT_EQ(missing.error(), errno_text(ENOENT));
  // A directory exists but has no bytes to read. EISDIR lets a caller tell this from the missing
  // file above.
  const auto directory = read_file_bytes(std::filesystem::temp_directory_path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.sys_errno(), EISDIR);
}

}  // namespace
}  // namespace app_lib::base
