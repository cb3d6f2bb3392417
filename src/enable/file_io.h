// File and text helpers shared by the enable module's editors. Every file descriptor
// opened here is close-on-exec. May be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/files.h"
#include "base/result.h"

namespace app_lib::enable {

// `base` and `relative` joined with one "/" (none added when `base` is empty or already
// ends with "/").
std::string join_path(std::string_view base, std::string_view relative);

// Whole-file reading and atomic replacement are the program's shared ones.
using base::create_dir_all;
using base::FileRead;
using base::read_file_bytes;

// Replaces the file at `path` with `bytes` in one step (base::write_file_atomically): an
// existing file keeps its permission bits (and, where permitted, its owner), a new file
// gets the process's default mode, and a symbolic link is followed so that it stays in
// place.
inline base::Status write_file_atomically(const std::string& path, std::string_view bytes) {
  return base::write_file_atomically(path, bytes);
}

// `text` without its trailing white space (the Unicode white-space set).
std::string_view trim_end(std::string_view text);

}  // namespace app_lib::enable
