// Reading text from a child's output pipes: UTF-8 lines, and chunks decoded leniently.
// Objects are used by one thread at a time; the free function may be called from any
// thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/subprocess.h"

namespace app_lib::agent_sessions {

// `bytes` as UTF-8 text, each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Decodes a byte stream that arrives in chunks. A character split between two chunks is
// kept whole: its first bytes wait for the next chunk. Other invalid bytes become
// U+FFFD.
class Utf8ChunkDecoder {
 public:
  // The text of `chunk` up to the last complete character.
  std::string push(std::string_view chunk);
  // Whatever is still waiting, at end of stream.
  std::string finish();

 private:
  std::string pending_;
};

// Splits a pipe into lines, reading through a buffer of 8192 bytes. A line ends at a
// line feed, which is removed together with a carriage return before it; a last line
// without a line feed is returned too. Lines have no length limit.
class LineReader {
 public:
  explicit LineReader(base::UniqueFd fd) : fd_(std::move(fd)) {}

  // The next line; nullopt at end of file. A read error, or a line that is not valid
  // UTF-8, is an error (reading should stop then).
  base::Result<std::optional<std::string>> next_line();

 private:
  base::UniqueFd fd_;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to contain no line feed
  bool eof_ = false;
};

}  // namespace app_lib::agent_sessions
