// Whole-file reading and atomic replacement, shared by the configuration store and the
// agent client files. Every descriptor opened here is close-on-exec. May be called from
// any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/result.h"

namespace app_lib::base {

// What read_file_bytes and open_regular_file fail with for anything but a regular file
// or a directory (a FIFO, a socket, a device): such a file is unreadable, never waited on.
enum class FileError { not_regular };
inline constexpr std::string_view kNotRegularFile = "일반 파일이 아닙니다";

// Opens `path` with `flags` (O_CLOEXEC, O_NOCTTY and O_NONBLOCK added) and accepts it only
// when it is a regular file: open() never waits (for a FIFO's other end, say), and what is
// then read or written never blocks. A directory fails with EISDIR, anything else that is
// not a regular file with FileError::not_regular; other failures carry their errno. O_CREAT
// creates with `create_mode`. The descriptor is the caller's to close.
Result<int> open_regular_file(const std::filesystem::path& path, int flags, mode_t create_mode = 0666);

// Whole contents of a regular file (opened as open_regular_file does), or the failure that
// stopped the reading, with its errno (ENOENT when the file does not exist) and errno_text.
Result<std::string> read_file_bytes(const std::filesystem::path& path);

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
