// Reading stored files never waits on what is not a regular file, and a replacement that
// does not follow links replaces the link alone.
#include "base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>

#include "support/test_support.h"

namespace app_lib::base {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Exercises the file helpers on what can block or mislead them: FIFOs, devices, directories,
// links, size limits and streams that stay open. Files and links are made in a temporary folder,
// and calls that could hang on a FIFO run under returns_without_waiting, so a hang becomes a
// failure. Several tests also compare the count of open descriptors before and after, to catch one
// left open on a refusal. Failures are told apart by a system errno or by a FileError code.
TEST(ReadFileBytes, OnlyARegularFileIsReadAndNothingElseIsWaitedOn) {
  TempDir dir;
  testing::write_file(dir.path() / "file", "bytes");
  fs::create_symlink("file", dir.path() / "link-to-file");
  // Nobody opens this FIFO for writing, so a plain blocking open for reading would wait here
  // without end.
  testing::make_fifo(dir.path() / "fifo");
  fs::create_symlink("fifo", dir.path() / "link-to-fifo");
  struct Case {
    const char* name;
    fs::path path;
    std::optional<std::string> content;  // nullopt: fails
    int sys_errno = 0;                   // of the failure; 0: not a regular file
  } cases[] = {
      {"regular file", dir.path() / "file", "bytes"},
      {"link to a regular file", dir.path() / "link-to-file", "bytes"},
      {"missing", dir.path() / "missing", std::nullopt, ENOENT},
      {"directory", dir.path(), std::nullopt, EISDIR},
      {"FIFO without a writer", dir.path() / "fifo", std::nullopt},
      {"link to a FIFO", dir.path() / "link-to-fifo", std::nullopt},
      {"character device", "/dev/zero", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empty until the lambda assigns it; the ASSERT around the call stops the test before an unset
    // result could be read.
    std::optional<Result<std::string>> read;
    ASSERT_TRUE(testing::returns_without_waiting({dir.path() / "fifo"}, [&] { read = read_file_bytes(c.path); }));
    ASSERT_EQ(read->ok(), c.content.has_value());
    if (c.content) {
      EXPECT_EQ(**read, *c.content);
    } else if (c.sys_errno != 0) {
      EXPECT_EQ(read->sys_errno(), c.sys_errno);
    } else {
      EXPECT_EQ(read->code(), FileError::not_regular);
      EXPECT_EQ(read->error(), kNotRegularFile);
    }
  }
}

TEST(ReadFileBytes, ALimitIsDecidedFromTheSizeAndTheVersionIsOfTheFileAccepted) {
  TempDir dir;
  const fs::path file = dir.path() / "file";
  testing::write_file(file, "12345");
  struct Case {
    std::size_t limit;
    // The limit is inclusive: the 5 bytes pass at 5 and fail at 4. A limit of 0 is a real limit
    // and does not mean unlimited.
    bool read;
  } cases[] = {{5, true}, {6, true}, {4, false}, {0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    const int fds = testing::open_fd_count();
    FileVersion opened;
    const auto read = read_file_bytes(file, c.limit, &opened);
    // Holds for accepted and refused reads alike, so the refusal has to close the file it opened.
    EXPECT_EQ(testing::open_fd_count(), fds);
    ASSERT_EQ(read.ok(), c.read);
    if (c.read) {
      EXPECT_EQ(*read, "12345");
      EXPECT_EQ(opened, file_version_at(file));
      EXPECT_TRUE(opened.exists);
      EXPECT_EQ(opened.size, 5);
    } else {
      EXPECT_EQ(read.code(), FileError::too_large);
      EXPECT_EQ(read.error(), "larger than " + std::to_string(c.limit) + " bytes");
      EXPECT_FALSE(opened.exists);  // refused before it was read
    }
  }
  // A file replaced by another of the same size is another version; a missing one has none.
  const FileVersion before = file_version_at(file);
  testing::write_file(dir.path() / "other", "54321");
  fs::rename(dir.path() / "other", file);
  // Path and size (5 bytes) are unchanged, so the version must rest on more than those two.
  EXPECT_NE(file_version_at(file), before);
  EXPECT_EQ(file_version_at(dir.path() / "missing"), FileVersion{});
}

TEST(ReadToEnd, ALimitAndAWaitThatGivesUpEndTheReadingOfAStream) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
  ASSERT_EQ(::write(pair[1], "abc", 3), 3);
  // Nothing more yet: without a wait that is a failure, with one that gives up too.
  auto at_once = read_to_end(pair[0]);
  ASSERT_FALSE(at_once.ok());
  EXPECT_EQ(at_once.sys_errno(), EAGAIN);
  int waits = 0;
  // The counter goes to 1, which is not below 0, so the wait returns false and the reading must
  // stop after that single try.
  auto given_up = read_to_end(pair[0], kNoReadLimit, [&] { return ++waits < 0; });
  ASSERT_FALSE(given_up.ok());
  EXPECT_EQ(given_up.sys_errno(), EAGAIN);
  EXPECT_EQ(waits, 1);
  // A wait that lets the writer finish reads everything up to the end.
  ASSERT_EQ(::write(pair[1], "abc", 3), 3);
  // Three bytes exactly fill the limit, so the reader must go on to the end of the stream to learn
  // that no more follow. Had the first "abc" still been queued, the total of 6 would exceed it.
  auto whole = read_to_end(pair[0], 3, [&] {
    ::shutdown(pair[1], SHUT_WR);
    return true;
  });
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(*whole, "abc");
  ::close(pair[0]);
  ::close(pair[1]);

  // A blocking socket this time; closing the writing side gives the stream an end, so the read
  // cannot hang. The fourth byte is what breaks the limit of 3.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ASSERT_EQ(::write(pair[1], "abcd", 4), 4);
  ::shutdown(pair[1], SHUT_WR);
  auto over = read_to_end(pair[0], 3);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.code(), FileError::too_large);
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST(OpenRegularFile, AFifoIsRefusedForWritingTooAndNoDescriptorIsLeft) {
  TempDir dir;
  const fs::path fifo = dir.path() / "fifo";
  testing::make_fifo(fifo);
  const int fds = testing::open_fd_count();
  // A reader at the other end: the open itself would succeed, the kind is what refuses it.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  std::optional<Result<int>> opened;
  ASSERT_TRUE(testing::returns_without_waiting(
      {fifo}, [&] { opened = open_regular_file(fifo, O_WRONLY | O_APPEND | O_CREAT, 0600); }));
  ::close(reader);
  ASSERT_FALSE(opened->ok());
  EXPECT_EQ(opened->code(), FileError::not_regular);
  // The count was taken before the reader was opened, so the reader has to be closed first for the
  // two to match.
  EXPECT_EQ(testing::open_fd_count(), fds);

  auto made = open_regular_file(dir.path() / "new", O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(made.ok()) << made.error();
  ::close(*made);
  EXPECT_EQ(testing::file_mode(dir.path() / "new"), 0600u);
}

TEST(WriteFileAtomically, ALinkNotFollowedIsReplacedAndLendsTheFileNothing) {
  TempDir dir;
  testing::write_file(dir.path() / "target", "theirs");
  // An unusual mode, so that a replacement which borrowed it from the target would show up below.
  fs::permissions(dir.path() / "target", fs::perms(0604));
  fs::create_symlink("target", dir.path() / "link");
  // Fixes the mask so the default mode is predictable: 0666 without 022 gives the 0644 expected
  // below. The mask belongs to the whole process, so the old one is put back right after the
  // write.
  const mode_t old_mask = ::umask(022);
  const auto written = write_file_atomically(dir.path() / "link", "ours", AtomicWrite{.mode = std::nullopt, .follow_links = false});
  ::umask(old_mask);
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_FALSE(fs::is_symlink(dir.path() / "link"));
  EXPECT_EQ(testing::read_file(dir.path() / "link"), "ours");
  EXPECT_EQ(testing::file_mode(dir.path() / "link"), 0644u);
  EXPECT_EQ(testing::read_file(dir.path() / "target"), "theirs");
  EXPECT_EQ(testing::file_mode(dir.path() / "target"), 0604u);
}

}  // namespace
}  // namespace app_lib::base
