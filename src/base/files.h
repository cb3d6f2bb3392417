// Whole-file reading (with a bound) and atomic replacement, shared by the stored files
// of every module. Every descriptor opened here is close-on-exec. May be called from
// any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/result.h"

namespace app_lib::base {

// What the reading here fails with, besides the errno of a failed system call:
// not_regular for anything but a regular file or a directory (a FIFO, a socket, a
// device: such a file is unreadable, never waited on); too_large for more bytes than the
// reader's limit.
enum class FileError { not_regular, too_large };
inline constexpr std::string_view kNotRegularFile = "일반 파일이 아닙니다";
// No limit on what read_file_bytes or read_to_end reads.
inline constexpr std::size_t kNoReadLimit = std::numeric_limits<std::size_t>::max();

// Which file a path named at one moment and how it was then: a rewrite that renames a new
// file into place changes the inode, an edit in place the size or the time. Equal
// versions: nothing seen has changed. A file that is not there has the default version.
struct FileVersion {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileVersion&) const = default;
};
FileVersion file_version(const struct stat& st);
// The version of what `path` names now (links followed); the default when it cannot be
// looked at.
FileVersion file_version_at(const std::filesystem::path& path);

// Opens `path` with `flags` (O_CLOEXEC, O_NOCTTY and O_NONBLOCK added) and accepts it only
// when it is a regular file: open() never waits (for a FIFO's other end, say), and what is
// then read or written never blocks. A directory fails with EISDIR, anything else that is
// not a regular file with FileError::not_regular; other failures carry their errno. O_CREAT
// creates with `create_mode`. The descriptor is the caller's to close.
Result<int> open_regular_file(const std::filesystem::path& path, int flags, mode_t create_mode = 0666);

// Whole contents of a regular file (opened as open_regular_file does), or the failure that
// stopped the reading, with its errno (ENOENT when the file does not exist) and errno_text.
// A file larger than `limit` bytes fails with FileError::too_large ("larger than N
// bytes"), decided from its size before anything is read and again while reading (it may
// grow). `opened`, when given, receives the version of the file once it is accepted for
// reading (regular and within the limit), even when the reading then fails.
Result<std::string> read_file_bytes(const std::filesystem::path& path, std::size_t limit = kNoReadLimit,
                                    FileVersion* opened = nullptr);

// What `fd` gives until its end. More than `limit` bytes fail with FileError::too_large,
// as read_file_bytes does. When a non-blocking descriptor has nothing yet (EAGAIN),
// `wait_readable` is called: it waits until there may be more and says whether to go on
// (false: the read fails with EAGAIN). Without it, EAGAIN fails at once, like any other
// errno. The descriptor stays open.
Result<std::string> read_to_end(int fd, std::size_t limit = kNoReadLimit,
                                const std::function<bool()>& wait_readable = {});

// Creates `path` and its missing parents with the process's default permissions. An
// existing directory is success; an existing non-directory fails with EEXIST.
Status create_dir_all(const std::filesystem::path& path);

struct AtomicWrite {
  // The mode of the file, set from its creation (the temporary file never has wider
  // bits). Unset: an existing file keeps its bits (and, where permitted, its owner), and
  // a new file gets the process's default mode (0666 less the umask).
  std::optional<mode_t> mode;
  // A symbolic link at the path is followed and its final target replaced, so that the
  // link stays in place. Otherwise the link itself is replaced by the file.
  bool follow_links = true;
};

// The name prefix of the temporary files write_file_atomically makes for `path` (they
// end with random characters); what an interrupted write leaves behind.
std::string temporary_prefix(const std::filesystem::path& path);

// Replaces the file at `path` with `bytes` in one step: the bytes go to a temporary file
// in the same folder, which is flushed to disk and renamed over the target, and the
// folder is flushed so that the rename itself lasts. Readers see the old or the new
// content; a failure leaves the old file untouched and no temporary behind. Errors are
// errno_text.
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                             const AtomicWrite& how = {});

}  // namespace app_lib::base
