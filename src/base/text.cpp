/*
 * Checks, cuts, escapes and trims UTF-8 text, and converts UUIDs, hexadecimal, base64 and ports.
 * The functions share no mutable state; results are new values, except that trim and trim_end
 * return views into the caller's buffer, which must outlive them. Validation, escaping and
 * trimming rely on one decoder that reports bad input as length 0, and each reacts in its own way:
 * reject the text, escape a single byte, or stop trimming.
 */
#include "base/text.h"

#include <cstdio>
#include <cstring>

namespace app_lib::base {

std::string limited_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // text[limit] is the first byte to be dropped. If it is a continuation byte, the cut would split
  // a character, so it moves back to that character's lead byte. With bytes 61 C3 A9 and limit 2,
  // i goes from 2 to 1 and only "a" is returned.
  std::size_t i = limit;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return std::string(text.substr(0, i));
}

std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Tested before counting, so the cut falls at the start of the character after the last wanted
    // one, and that last one keeps all its continuation bytes.
    if (seen == count) return std::string(text.substr(0, i));
    ++seen;
  }
  return std::string(text);
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

// 32 digits, optionally with hyphens after digits 8, 12, 16 and 20.
std::optional<Uuid> parse_uuid_body(std::string_view s) {
  const bool hyphenated = s.size() == 36;
  if (s.size() != 32 && !hyphenated) return std::nullopt;
  Uuid out{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // These are string positions, each shifted by the hyphens before it: digits 8, 12, 16 and 20
    // follow positions 8, 13, 18 and 23.
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (s[i] != '-') return std::nullopt;
      continue;
    }
    const int v = hex_digit_value(s[i]);
    if (v < 0) return std::nullopt;
    // Even digits fill the high half of a byte and odd ones the low half: "a7" gives 0xA0, then
    // 0xA7. The length and hyphen checks leave exactly 32 digits, so the index stays within 0 to
    // 15.
    out[digit / 2] = static_cast<std::uint8_t>(out[digit / 2] | (digit % 2 == 0 ? v << 4 : v));
    ++digit;
  }
  return out;
}

}  // namespace

std::optional<Uuid> parse_uuid(std::string_view text) {
  constexpr std::string_view urn = "urn:uuid:";
  // The prefix match is case-sensitive, and the length test admits only the 36-character form
  // after it.
  if (text.size() == urn.size() + 36 && text.substr(0, urn.size()) == urn) {
    return parse_uuid_body(text.substr(urn.size()));
  }
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    return parse_uuid_body(text.substr(1, text.size() - 2));
  }
  return parse_uuid_body(text);
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

std::string uuid_to_string(const Uuid& id) {
  const std::string h = hex_lower(id);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

namespace {

// Base64 with the given alphabet's last two digits; `pad` fills the last group with "=".
std::string base64_with(std::span<const std::uint8_t> bytes, const char (&table)[65], bool pad) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes reserve 8. Without padding this
  // is an upper bound, as only 6 are written.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out.push_back(table[(n >> 18) & 63]);
    out.push_back(table[(n >> 12) & 63]);
    out.push_back(table[(n >> 6) & 63]);
    out.push_back(table[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // One leftover byte has 8 bits, so it needs two digits, the second filled up with zero bits:
  // 0xFF gives indexes 63 and 48. Two leftover bytes have 16 bits and need three digits.
  if (rest == 1) {
    const std::uint32_t n = bytes[i] << 16;
    out.push_back(table[(n >> 18) & 63]);
    out.push_back(table[(n >> 12) & 63]);
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out.push_back(table[(n >> 18) & 63]);
    out.push_back(table[(n >> 12) & 63]);
    out.push_back(table[(n >> 6) & 63]);
    if (pad) out += "=";
  }
  return out;
}

}  // namespace

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  return base64_with(bytes, table, false);
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Viewing the chars as unsigned keeps bytes from 0x80 up from turning negative before they are
  // shifted.
  return base64_with({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, table, true);
}

namespace {

// Decodes one UTF-8 character at `s[i]`; returns its length (0 if invalid).
std::size_t utf8_char(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len;
  char32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, values past the Unicode range and surrogates. C0 80 decodes to 0,
  // below the two-byte minimum 0x80; ED A0 80 decodes to 0xD800, a surrogate.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_char(text, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

namespace {

// Whether a character can steer a terminal or reorder the text after it.
bool steers_terminal(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string terminal_safe(std::string_view text, Layout layout) {
  std::string out;
  out.reserve(text.size());
  // The longest escape is a backslash, "u" and four digits, 7 bytes with the terminator. Four
  // digits suffice because the highest character escaped is U+2069.
  char escape[8];
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_char(text, i, cp);
    if (n == 0) {
      std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(text[i]));
      out += escape;
      // Only one byte is skipped, so valid text right after a broken sequence survives: C3 41
      // becomes "\xc3A".
      ++i;
      continue;
    }
    // Layout::lines exempts line feed and tab only; a carriage return is still escaped, even
    // before a line feed.
    if (!steers_terminal(cp) || ((cp == '\n' || cp == '\t') && layout == Layout::lines)) {
      out.append(text.substr(i, n));
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else {
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(cp));
      out += escape;
    }
    i += n;
  }
  return out;
}

std::string_view trim(std::string_view text) {
  // Leading: walk forward over white-space characters.
  std::size_t begin = 0;
  char32_t cp;
  while (begin < text.size()) {
    const std::size_t n = utf8_char(text, begin, cp);
    if (n == 0 || !is_unicode_space(cp)) break;
    begin += n;
  }
  // Trailing: find the start of the last character by skipping continuation bytes.
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const std::size_t n = utf8_char(text, start, cp);
    // The decoded length must cover all bytes up to end; otherwise stray bytes follow the
    // character and trimming stops. For "a", 0x20, 0x80 the scan backs up to the space, which is 1
    // byte long while the span is 2, so nothing is removed.
    if (n != end - start || !is_unicode_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

namespace {
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Five digits keep value at 99999 or less, so the sum cannot overflow and the range test below
  // can refuse inputs such as "70000".
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::string_view trim_end(std::string_view text) {
  const std::string_view trimmed = trim(text);
  // For text of white space only, trim's empty view starts at the end of text, so the sum below
  // would return the whole text unchanged.
  if (trimmed.empty()) return text.substr(0, 0);
  // Both views share one buffer, so the pointer difference is the length of the leading white
  // space, which is kept: "  a " gives 2 + 1 = 3 bytes, "  a".
  return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

std::string join_path(std::string_view base, std::string_view relative) {
  std::string out(base);
  // Only the end of base is examined: an empty relative still gets the separator ("a" gives "a/"),
  // and a leading "/" in relative is kept.
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(relative);
  return out;
}

}  // namespace app_lib::base
