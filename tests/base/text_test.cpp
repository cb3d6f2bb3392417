/*
 * Pins down the text helpers with tables of inputs and exact results: cutting UTF-8, UUIDs,
 * Base64, hex, ports, trimming, paths and output for a terminal. Most tests call one helper
 * directly and share no state. The cases gather at the edges, such as a limit inside a character
 * or a byte next to a letter range, where a simpler rule would give another answer. The last test
 * chains the JSON printer, the escaper and the parser to show that a value survives the trip.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <set>

#include "base/json.h"
#include "base/random.h"

namespace app_lib::base {
namespace {

// The limit counts bytes, and a character that does not fit whole is dropped. With two 3-byte
// syllables and limit 4, the cut moves back from 4 to 3 and keeps the first syllable.
TEST(LimitedText, CutsOnCharacterBoundary) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  } cases[] = {
      {"hello", 5, "hello"},
      {"hello", 10, "hello"},
      {"hello", 3, "hel"},
      {"", 0, ""},
      {"abc", 0, ""},
      {"a\xC3\xA9", 2, "a"},             // limit falls inside a two-byte character
      {"\xED\x95\x9C\xEA\xB8\x80", 4, "\xED\x95\x9C"},  // inside the second syllable
      {"\xED\x95\x9C", 2, ""},           // reaches zero
      {"\xF0\x9F\x98\x80x", 4, "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(limited_text(c.text, c.limit), c.expected) << c.text << " / " << c.limit;
  }
}

TEST(FirstCharacters, CountsCodePointsNotBytes) {
  struct Case {
    std::string text;
    std::size_t count;
    std::string expected;
  } cases[] = {
      {"hello", 3, "hel"},
      {"hello", 10, "hello"},
      {"abc", 0, ""},
      {"\xED\x95\x9C\xEA\xB8\x80\xEC\x9E\x91", 2, "\xED\x95\x9C\xEA\xB8\x80"},  // Korean syllables, 3 bytes each
      {"\xF0\x9F\x98\x80xy", 2, "\xF0\x9F\x98\x80x"},
      {"a\x80\x80" "b", 1, "a\x80\x80"},  // stray continuation bytes stay with the character before
  };
  for (const auto& c : cases) EXPECT_EQ(first_characters(c.text, c.count), c.expected) << c.text;
  std::string korean;
  for (int i = 0; i < 300; ++i) korean += "\xEA\xB0\x80";
  // 200 syllables of 3 bytes each make 600 bytes, so the count does not depend on the byte length.
  EXPECT_EQ(first_characters(korean, 200).size(), 600u);
}

TEST(LimitedText, LargeLimits) {
  EXPECT_EQ(limited_text(std::string(600000, 'a'), 524288).size(), 524288u);
  std::string s(524287, 'a');
  s += "\xC3\xA9";  // 524289 bytes, the limit falls inside the last character
  // Byte 524288 is the second half of the last character, so the cut moves back by one to 524287.
  EXPECT_EQ(limited_text(s, 524288).size(), 524287u);
  EXPECT_EQ(limited_text(std::string(16384, 'e'), 16384).size(), 16384u);
}

TEST(ParseUuid, AcceptsTheUsualForms) {
  const char* good[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "{67e5504410b1426f9247bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
  };
  for (const char* s : good) {
    auto id = parse_uuid(s);
    ASSERT_TRUE(id.has_value()) << s;
    // Every accepted spelling comes out in one form, lower case with hyphens, so ids can be
    // compared as text after parsing.
    EXPECT_EQ(uuid_to_string(*id), "67e55044-10b1-426f-9247-bb680e5fe0c8") << s;
  }
  const char* bad[] = {
      "",
      "67e55044-10b1-426f-9247-bb680e5fe0c",     // short
      "67e55044-10b1-426f-9247-bb680e5fe0c8a",   // long
      "67e55044_10b1-426f-9247-bb680e5fe0c8",    // wrong separator
      "67e5504410b1-426f-9247-bb680e5fe0c8----",  // hyphens misplaced
      "g7e55044-10b1-426f-9247-bb680e5fe0c8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8",
      "urn:uuid:67e5504410b1426f9247bb680e5fe0c8x",
      " 67e55044-10b1-426f-9247-bb680e5fe0c8",
      "not-a-uuid",
  };
  for (const char* s : bad) EXPECT_FALSE(parse_uuid(s).has_value()) << s;
}

TEST(Base64Url, UnpaddedUrlSafe) {
  auto enc = [](std::initializer_list<std::uint8_t> b) {
    std::vector<std::uint8_t> v(b);
    return base64url_encode(v);
  };
  EXPECT_EQ(enc({}), "");
  // 'f' is 0x66, bits 011001 10. Filled up with zeros these are the values 25 and 32, which are Z
  // and g; no padding follows.
  EXPECT_EQ(enc({'f'}), "Zg");
  EXPECT_EQ(enc({'f', 'o'}), "Zm8");
  EXPECT_EQ(enc({'f', 'o', 'o'}), "Zm9v");
  // These 24 bits split into 62, 63, 62, 63, the two values where the URL alphabet has - and _ in
  // place of + and /.
  EXPECT_EQ(enc({0xfb, 0xff, 0xbf}), "-_-_");
  // 256 bits need 43 characters of 6 bits, the last only partly used; the 72 bits below fill 12
  // exactly.
  EXPECT_EQ(base64url_encode(random_bytes(32)).size(), 43u);
  EXPECT_EQ(base64url_encode(random_bytes(9)).size(), 12u);
}

TEST(RandomBytes, DiffersBetweenDraws) {
  std::set<std::vector<std::uint8_t>> seen;
  for (int i = 0; i < 100; ++i) seen.insert(random_bytes(16));
  // Two equal draws of 128 random bits are too unlikely to make this fail by chance.
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_EQ(random_bytes(1000).size(), 1000u);  // more than one system call's worth
}

TEST(RandomHex, LowerCaseDigitsTwoPerByte) {
  const std::string a = random_hex(16);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, random_hex(16));
}

TEST(AsciiCase, LowersLettersOnlyAndComparesWithoutCase) {
  // The two UTF-8 bytes of Ä lie outside ASCII and pass through unchanged.
  EXPECT_EQ(ascii_lower("HTTPS://Example.ORG:8080/Ä"), "https://example.org:8080/Ä");
  EXPECT_EQ(ascii_lower("@[`{"), "@[`{");  // the neighbours of the letters stay
  EXPECT_TRUE(iequals("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(iequals("a", "ab"));
  // 0x5B and 0x7B differ only in bit 0x20, as the two cases of a letter do. A comparison that
  // merely ignored that bit would call them equal.
  EXPECT_FALSE(iequals("[", "{"));
  // Bytes one bit apart that are not the two cases of a letter.
  EXPECT_FALSE(iequals("@", "`"));
  EXPECT_FALSE(iequals("\x10", "\x30"));
  // These are the two cases of one letter in Latin-1, but only ASCII letters are folded.
  EXPECT_FALSE(iequals("\xC4", "\xE4"));
  EXPECT_TRUE(iequals("Z-z", "z-Z"));
}

TEST(HexDigitValue, BothCasesAndNothingElse) {
  EXPECT_EQ(hex_digit_value('0'), 0);
  EXPECT_EQ(hex_digit_value('9'), 9);
  EXPECT_EQ(hex_digit_value('a'), 10);
  EXPECT_EQ(hex_digit_value('F'), 15);
  for (char c : std::string_view("gG/:@`\0 x")) EXPECT_EQ(hex_digit_value(c), -1) << c;
}

// Only digits are taken, so signs, spaces and trailing letters fail, while leading zeros are
// allowed. 65536 must be refused before it is narrowed, since in 16 bits it would become 0.
TEST(ParsePort, DecimalOneTo65535) {
  struct Case {
    std::string_view text;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"1", 1},          {"80", 80},          {"65535", 65535},   {"08080", 8080},
      {"0", std::nullopt}, {"65536", std::nullopt}, {"99999", std::nullopt}, {"100000", std::nullopt},
      {"", std::nullopt},  {"+80", std::nullopt},   {"8 0", std::nullopt},   {"80a", std::nullopt},
      {"-1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_port(c.text), c.port) << c.text;
}

TEST(Trim, UnicodeWhiteSpace) {
  EXPECT_EQ(trim("  a b \t\n"), "a b");
  // The first is three bytes long and the second two, so trimming has to step by whole characters
  // at both ends.
  EXPECT_EQ(trim("\xE3\x80\x80name\xC2\xA0"), "name");  // ideographic space, no-break space
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim("\xED\x95\x9C "), "\xED\x95\x9C");
  EXPECT_EQ(trim(" \xff "), "\xff");  // invalid bytes are not white space
}

TEST(JoinPath, AddsOneSlash) {
  EXPECT_EQ(join_path("/a", ".mcp.json"), "/a/.mcp.json");
  EXPECT_EQ(join_path("/a/", ".mcp.json"), "/a/.mcp.json");
  EXPECT_EQ(join_path("/", ".hermes/config.yaml"), "/.hermes/config.yaml");
  // An empty folder adds no slash; otherwise the relative name x would turn into the absolute path
  // /x.
  EXPECT_EQ(join_path("", "x"), "x");
}

TEST(Base64, StandardAlphabetWithPadding) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  // Eight bytes leave two over after two groups of three, hence one padding sign. The bytes fb ff
  // give 62, 63 and 60, which are +, / and 8.
  EXPECT_EQ(base64_encode("user:p\xfb\xff"), "dXNlcjpw+/8=");
}

TEST(Utf8, Validity) {
  EXPECT_TRUE(is_valid_utf8("plain \xED\x95\x9C"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));           // truncated
  // Decoded loosely these two bytes would give 0x2F, a slash, which has to be written as one byte.
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));       // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));   // surrogate
}

// What text from outside can carry to steer a terminal or reorder what it shows, and what
// is printed in its place; what is harmless stays as it is.
TEST(TerminalSafe, HostileCharactersBecomeVisibleEscapes) {
  const struct {
    const char* what;
    std::string in;
    std::string shown;
  } cases[] = {
      {"plain text, Korean and emoji stay", "ok 작업 \xF0\x9F\x98\x80 ~/p", "ok 작업 \xF0\x9F\x98\x80 ~/p"},
      {"backslashes stay", "C:\\x\\u009b", "C:\\x\\u009b"},
      {"an escape sequence of 7-bit controls", "\x1b[2J\x1b]0;title\x07", "\\u001b[2J\\u001b]0;title\\u0007"},
      {"line breaks and tabs", "a\nb\r\tc", "a\\nb\\r\\tc"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\u0000b\\u007f"},
      {"C1 CSI as UTF-8 (U+009B)", "\xC2\x9B" "31m red", "\\u009b31m red"},
      {"first and last C1 controls", "\xC2\x80\xC2\x9F", "\\u0080\\u009f"},
      {"U+00A0, just past C1, stays", "\xC2\xA0", "\xC2\xA0"},
      {"CSI as a lone byte (a C1 control to an 8-bit terminal)", "\x9B" "2J", "\\x9b2J"},
      {"other bytes no UTF-8 character holds", "\xff\xC3 \xC0\xAF \xED\xA0\x80",
       "\\xff\\xc3 \\xc0\\xaf \\xed\\xa0\\x80"},
      {"right-to-left override (U+202E)", "invoice\xE2\x80\xAE" "fdp.exe", "invoice\\u202efdp.exe"},
      {"every embedding and override", "\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD",
       "\\u202a\\u202b\\u202c\\u202d"},
      {"every isolate", "\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "\\u2066\\u2067\\u2068\\u2069"},
      {"neighbours of the bidirectional ranges stay", "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
       "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
  };
  for (const auto& c : cases) EXPECT_EQ(terminal_safe(c.in), c.shown) << c.what;
}

TEST(TerminalSafe, LineBreaksAndTabsCanBeKeptAndJsonStaysJsonWithItsValue) {
  // This layout keeps line feeds and tabs, but a carriage return is still escaped, since it could
  // move the cursor back over text already shown.
  EXPECT_EQ(terminal_safe("a\nb\r\n\t\x1b", Layout::lines), "a\nb\\r\n\t\\u001b");
  // A JSON document (as `status --json` prints it): its strings' controls get JSON's own
  // escapes, so that reading it gives back the same value.
  const Json value = {{"cwd", "/p\xE2\x80\xAE\xC2\x9B\x7f\x1b"}, {"error", "line\none"}};
  // The printer's own line breaks must stay real ones: escaped between members, they would make
  // the document unparsable.
  const std::string shown = terminal_safe(to_pretty(value), Layout::lines);
  EXPECT_EQ(shown.find("\xC2\x9B"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("\xE2\x80\xAE"), std::string::npos) << shown;
  auto back = parse_json(shown);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, value);
}

}  // namespace
}  // namespace app_lib::base
