/*
 * Lays out text by terminal columns and turns members of a JSON answer, times and durations into
 * printable strings. The table measures its cells through a function it is given, by default one
 * that decodes UTF-8 and counts columns rather than bytes. A missing member gives an empty value
 * instead of an error, so the result of time_of can go straight into local_time, which prints a
 * dash for it. The functions share no state.
 */
#include "app/terminal_text.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace app_lib {

namespace {

// Decodes one code point of `text` at `i` (invalid bytes count as one character).
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto c = static_cast<unsigned char>(text[i]);
  std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  // A sequence cut off by the end of the text counts as one byte, which keeps the loop below from
  // reading past the end. `i` must be below the size on entry.
  if (i + len > text.size()) len = 1;
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  // The bytes EA B0 80 give 0x0A, then 0x2B0, then 0xAC00, a Hangul syllable that display_width
  // counts as two columns.
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += len;
  return cp;
}

}  // namespace

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = next_code_point(text, i);
    if ((cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0xFE00 && cp <= 0xFE0F)) continue;
    const bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF && cp != 0x303F) ||
                      (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                      (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                      (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1F64F) ||
                      (cp >= 0x1F900 && cp <= 0x1F9FF) || (cp >= 0x20000 && cp <= 0x3FFFD);
    width += wide ? 2 : 1;
  }
  return width;
}

std::size_t character_count(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string table(const std::vector<std::vector<std::string>>& rows, TextWidth width) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    widths.resize(std::max(widths.size(), row.size()));
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], width(row[i]));
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // The subtraction cannot wrap, since widths[i] is the maximum of the same measure: a cell of
      // 3 in a column of 5 gets 4 spaces.
      if (i + 1 < row.size()) line.append(widths[i] - width(row[i]) + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

std::string text_of(const base::Json& object, const char* key) { return base::string_at(object, {key}).value_or(""); }

std::optional<runner::WallTime> time_of(const base::Json& object, const char* key) {
  const auto ms = base::integer_at(object, {key});
  if (!ms) return std::nullopt;
  return runner::WallTime(std::chrono::milliseconds(*ms));
}

std::string local_time(std::optional<runner::WallTime> t, const char* format) {
  if (!t) return "-";
  const std::time_t seconds = std::chrono::system_clock::to_time_t(*t);
  std::tm tm{};
  if (!::localtime_r(&seconds, &tm)) return "-";
  // The formatted time must fit in 31 characters and the terminator; the default format takes 19.
  char text[32];
  std::strftime(text, sizeof text, format, &tm);
  return text;
}

const base::Json* nonempty_array(const base::Json& object, const char* member) {
  const auto it = object.find(member);
  // The pointer leads into `object` and is good only as long as that value lives unchanged.
  return it != object.end() && it->is_array() && !it->empty() ? &*it : nullptr;
}

std::string duration_text(std::chrono::milliseconds d, LargestUnit largest) {
  // Fractions of a second are cut off, so 59999 ms is "59s".
  const long long s = std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(d).count());
  char text[48];
  if (s < 60) {
    std::snprintf(text, sizeof text, "%llds", s);
  } else if (s < 3600) {
    std::snprintf(text, sizeof text, "%lldm %02llds", s / 60, s % 60);
  } else if (s < 86400 || largest == LargestUnit::hours) {
    std::snprintf(text, sizeof text, "%lldh %02lldm", s / 3600, s / 60 % 60);
  } else {
    // 273600 seconds give "3d 4h" here, but "76h 00m" when hours are the largest unit.
    std::snprintf(text, sizeof text, "%lldd %lldh", s / 86400, s / 3600 % 24);
  }
  return text;
}

}  // namespace app_lib
