/*
 * Turns raw pipe bytes into text in two ways. The chunk path and the one-shot lossy call share one
 * decoder, which copies valid characters and puts a replacement where bytes are invalid; the chunk
 * path also holds back an unfinished last character until more bytes or the end of the stream
 * arrive. The line path instead gathers bytes until a line feed or end of file and reports an
 * error for a line that is not valid UTF-8.
 */
#include "agent_sessions/stream_text.h"

#include "base/text.h"

namespace app_lib::agent_sessions {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 character at s[i] (0 if none), and in `prefix` the length of
// the longest prefix of s[i..] that could still start a valid character (at least 1).
std::size_t valid_char(std::string_view s, std::size_t i, std::size_t& prefix) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  prefix = 1;
  if (b0 < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    // After E0 a second byte below A0 would be an overlong form, and after ED one above 9F a
    // surrogate. E0 80 80 thus fails at its second byte with a prefix of 1 and becomes three
    // replacements.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[i + k]);
    const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return 0;
    prefix = k + 1;
  }
  return len;
}

// Decodes `bytes`; when `keep_incomplete_tail` is set, an incomplete character at the
// very end is not replaced but its start offset is returned in `tail`.
std::string decode(std::string_view bytes, bool keep_incomplete_tail, std::size_t& tail) {
  std::string out;
  out.reserve(bytes.size());
  tail = bytes.size();
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t prefix;
    const std::size_t n = valid_char(bytes, i, prefix);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
      continue;
    }
    const auto lead = static_cast<unsigned char>(bytes[i]);
    // A final E2 82 has prefix 2, which reaches the end, so it waits; E2 82 41 gives one
    // replacement and then A. The lead test turns away a final byte such as 80, which no later
    // byte could complete.
    if (keep_incomplete_tail && i + prefix == bytes.size() && lead >= 0xC2 && lead <= 0xF4) {
      tail = i;
      break;
    }
    out.append(kReplacement);
    i += prefix;
  }
  return out;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::size_t tail;
  return decode(bytes, false, tail);
}

std::string Utf8ChunkDecoder::push(std::string_view chunk) {
  pending_.append(chunk);
  std::size_t tail;
  std::string out = decode(pending_, true, tail);
  // Without an unfinished character tail is the full size and nothing stays; otherwise one to
  // three bytes do.
  pending_.erase(0, tail);
  return out;
}

std::string Utf8ChunkDecoder::finish() {
  std::string out = utf8_lossy(pending_);
  pending_.clear();
  return out;
}

base::Result<std::optional<std::string>> LineReader::next_line() {
  constexpr std::size_t kChunk = 8192;
  for (;;) {
    const std::size_t nl = buffer_.find('\n', scanned_);
    if (nl != std::string::npos || (eof_ && !buffer_.empty())) {
      const std::size_t end = nl == std::string::npos ? buffer_.size() : nl;
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, nl == std::string::npos ? end : end + 1);
      scanned_ = 0;
      // A last line that ended without a line feed keeps its carriage return.
      if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
      if (!base::is_valid_utf8(line)) {
        return base::fail("stream did not contain valid UTF-8");
      }
      return std::optional<std::string>(std::move(line));
    }
    if (eof_) return std::optional<std::string>();
    // The next search starts at the new bytes, so a long line is not searched again from its
    // start.
    scanned_ = buffer_.size();
    const std::size_t old_size = buffer_.size();
    buffer_.resize(old_size + kChunk);
    auto n = fd_.read_some(buffer_.data() + old_size, kChunk);
    if (!n) {
      buffer_.resize(old_size);
      return base::fail(n.error());
    }
    buffer_.resize(old_size + *n);
    if (*n == 0) eof_ = true;
  }
}

}  // namespace app_lib::agent_sessions
