// File and text helpers shared by the enable module's editors. Every file descriptor
// opened here is close-on-exec. May be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/result.h"

namespace app_lib::enable {

// `base` and `relative` joined with one "/" (none added when `base` is empty or already
// ends with "/").
std::string join_path(std::string_view base, std::string_view relative);

// Whole contents of a file, or the error number that stopped the reading (ENOENT when the
// file does not exist).
struct FileRead {
  std::string bytes;
  int error = 0;
  bool ok() const { return error == 0; }
};
FileRead read_file_bytes(const std::string& path);

// Creates `path` and its missing parents with the process's default permissions. An
// existing directory is success; an existing non-directory fails with EEXIST.
base::Status create_dir_all(const std::string& path);

// Replaces the file at `path` with `bytes` in one step: the bytes go to a temporary file in
// the same folder, which is flushed and then renamed over the target, so readers see either
// the old or the new content and a failure leaves the old file untouched and no temporary
// behind. An existing file keeps its permission bits (and, where permitted, its owner); a
// new file gets the process's default mode (0666 less the umask). A symbolic link is
// followed and its final target replaced, so the link stays in place. Errors are
// base::errno_text.
base::Status write_file_atomically(const std::string& path, std::string_view bytes);

// `text` without its trailing white space (the Unicode white-space set).
std::string_view trim_end(std::string_view text);

}  // namespace app_lib::enable
