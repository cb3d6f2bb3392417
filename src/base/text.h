// Small text helpers. All functions may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::base {

// The longest prefix of `text` of at most `limit` bytes that ends on a UTF-8 character
// boundary. Nothing is appended.
std::string limited_text(std::string_view text, std::size_t limit);

// The first `count` characters (UTF-8 code points) of `text`; a stray continuation byte
// belongs to the character before it.
std::string first_characters(std::string_view text, std::size_t count);

using Uuid = std::array<std::uint8_t, 16>;

// Parses a UUID in any usual text form: 32 hexadecimal digits, plain or grouped
// 8-4-4-4-12 with hyphens, either of those in braces, or "urn:uuid:" + hyphenated.
// Hexadecimal digits may be upper or lower case.
std::optional<Uuid> parse_uuid(std::string_view text);

// Lower-case hyphenated form.
std::string uuid_to_string(const Uuid& id);

// Lower-case hexadecimal digits, two per byte, most significant digit first.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// Unpadded URL-safe base64 ("-" and "_").
std::string base64url_encode(std::span<const std::uint8_t> bytes);
// Standard padded base64 ("+" and "/", "=" padding), as HTTP Basic credentials use.
std::string base64_encode(std::string_view bytes);

// ASCII white space trimmed on both ends (space, tab, line feed, carriage return, form
// feed, vertical tab) plus the other Unicode white-space characters.
std::string_view trim(std::string_view text);
// `text` without its trailing white space (the same set as `trim`).
std::string_view trim_end(std::string_view text);
// `base` and `relative` joined with one "/" (none added when `base` is empty or already
// ends with "/").
std::string join_path(std::string_view base, std::string_view relative);

// Whether the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view text);

// What `terminal_safe` keeps of a text's layout: nothing (one line), or its line feeds
// and tabs (a text of several lines, such as an agent's message).
enum class Layout { one_line, lines };

// `text` from outside made fit to print on a terminal: every character that can steer
// one is shown as a visible escape instead. C0 controls and DEL become "\n", "\r", "\t"
// or "\u001b"; C1 controls (U+0080 to U+009F, U+009B being a terminal escape of its own)
// and the bidirectional embeddings, overrides and isolates (U+202A to U+202E, U+2066 to
// U+2069), which reorder what follows them, "\u009b"; a byte that is no part of valid
// UTF-8 "\xff". A character's escape is JSON's, so that valid JSON text stays valid JSON
// with the same value. Everything else, backslashes included, is kept.
std::string terminal_safe(std::string_view text, Layout layout = Layout::one_line);

// ASCII case-insensitive comparison.
// Inline: header lookups call it many times for each request.
inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    // Else equal only as the two cases of one letter, which differ in one bit.
    const char lower = static_cast<char>(a[i] | 0x20);
    if (lower != static_cast<char>(b[i] | 0x20) || lower < 'a' || lower > 'z') return false;
  }
  return true;
}
// `text` with the ASCII letters lowered; every other byte kept.
std::string ascii_lower(std::string_view text);

// The value of one hexadecimal digit (either case), -1 for any other character.
int hex_digit_value(char c);

// A TCP port written in decimal: 1 to 65535, digits only (at most five, so leading zeros
// are allowed within that); nullopt otherwise.
std::optional<std::uint16_t> parse_port(std::string_view text);

}  // namespace app_lib::base
