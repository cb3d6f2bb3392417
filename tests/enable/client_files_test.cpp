/*
 * Checks, byte for byte, what writing and reading a connection key does to three client
 * configuration formats: JSON, TOML and YAML. The tests share one pattern: prepare a file in a
 * fresh temporary folder, call a writer, compare the whole file with a literal, and often write
 * again to show that the result is stable before reading the key back. Failure tests also check
 * the error text, that the old content survives and that no extra file is left in the folder. The
 * last groups cover the string quoting the writers rely on and how a file is replaced: its mode,
 * symbolic links, open descriptors and read-only folders.
 */
#include "enable/client_files.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/text.h"
#include "enable/quoting.h"
#include "support/test_support.h"

namespace app_lib::enable {
namespace {

namespace fs = std::filesystem;
using app_lib::testing::read_file;
using app_lib::testing::TempDir;
using app_lib::testing::write_file;

using ::testing::StartsWith;

// The expected texts below spell this address out instead of using the constant, so a change here
// has to be repeated in the JSON, TOML and YAML literals.
constexpr std::string_view kUrl = "http://127.0.0.1:8791/mcp";

// Lists one folder level, subfolders included by name but not entered. The sort is needed because
// directory_iterator gives no fixed order. Comparing the result with a single expected name is how
// the tests notice a leftover temporary file.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------- .mcp.json

struct WriteCase {
  const char* name;
  std::optional<std::string> before;  // nullopt: no file
  // With nullopt the expected text has no workspace line at all, rather than an empty one.
  std::optional<std::string> workspace;
  std::string after;
  // Read by the TOML test alone; the JSON and YAML tests compare both of their writes with
  // `after`, so setting it in their cases would have no effect.
  std::optional<std::string> again = std::nullopt;  // after a second write, when it differs
};

// Object members come out in byte order, so "Alpha" precedes "mcpServers", which precedes "zeta",
// while array elements keep their order. The entry is replaced as a whole, not merged: in the case
// with "extra":1 and an old workspace header, neither survives a write without a workspace.
// Non-ASCII text such as é stays unescaped.
TEST(McpJson, WritesEntryKeepingOtherContentInSortedOrder) {
  const std::vector<WriteCase> cases = {
      {"new file with workspace", std::nullopt, "ws-1",
       "{\n"
       "  \"mcpServers\": {\n"
       "    \"teskaron\": {\n"
       "      \"headers\": {\n"
       "        \"X-Teskaron-Connection\": \"tsc_AAAAAAAAAAAA\",\n"
       "        \"X-Teskaron-Workspace\": \"ws-1\"\n"
       "      },\n"
       "      \"type\": \"http\",\n"
       "      \"url\": \"http://127.0.0.1:8791/mcp\"\n"
       "    }\n"
       "  }\n"
       "}\n"},
      {"file holding only white space", " \n\t\n", std::nullopt,
       "{\n"
       "  \"mcpServers\": {\n"
       "    \"teskaron\": {\n"
       "      \"headers\": {\n"
       "        \"X-Teskaron-Connection\": \"tsc_AAAAAAAAAAAA\"\n"
       "      },\n"
       "      \"type\": \"http\",\n"
       "      \"url\": \"http://127.0.0.1:8791/mcp\"\n"
       "    }\n"
       "  }\n"
       "}\n"},
      {"other servers and members kept, sorted",
       R"({"zeta":{"b":1,"a":[true,null,"é"]},"mcpServers":{"zz":{"url":"x"},"aa":{}},"Alpha":[]})",
       std::nullopt,
       "{\n"
       "  \"Alpha\": [],\n"
       "  \"mcpServers\": {\n"
       "    \"aa\": {},\n"
       "    \"teskaron\": {\n"
       "      \"headers\": {\n"
       "        \"X-Teskaron-Connection\": \"tsc_AAAAAAAAAAAA\"\n"
       "      },\n"
       "      \"type\": \"http\",\n"
       "      \"url\": \"http://127.0.0.1:8791/mcp\"\n"
       "    },\n"
       "    \"zz\": {\n"
       "      \"url\": \"x\"\n"
       "    }\n"
       "  },\n"
       "  \"zeta\": {\n"
       "    \"a\": [\n"
       "      true,\n"
       "      null,\n"
       "      \"é\"\n"
       "    ],\n"
       "    \"b\": 1\n"
       "  }\n"
       "}\n"},
      {"earlier entry replaced whole, workspace header dropped",
       R"({"mcpServers":{"teskaron":{"headers":{"X-Teskaron-Connection":"old","X-Teskaron-Workspace":"w"},"type":"sse","url":"u","extra":1}}})",
       std::nullopt,
       "{\n"
       "  \"mcpServers\": {\n"
       "    \"teskaron\": {\n"
       "      \"headers\": {\n"
       "        \"X-Teskaron-Connection\": \"tsc_AAAAAAAAAAAA\"\n"
       "      },\n"
       "      \"type\": \"http\",\n"
       "      \"url\": \"http://127.0.0.1:8791/mcp\"\n"
       "    }\n"
       "  }\n"
       "}\n"},
      {"object without mcpServers", R"({"x":"y"})", "w",
       "{\n"
       "  \"mcpServers\": {\n"
       "    \"teskaron\": {\n"
       "      \"headers\": {\n"
       "        \"X-Teskaron-Connection\": \"tsc_AAAAAAAAAAAA\",\n"
       "        \"X-Teskaron-Workspace\": \"w\"\n"
       "      },\n"
       "      \"type\": \"http\",\n"
       "      \"url\": \"http://127.0.0.1:8791/mcp\"\n"
       "    }\n"
       "  },\n"
       "  \"x\": \"y\"\n"
       "}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = (dir.path() / ".mcp.json").string();
    // When `before` is nullopt nothing is created, so the writer itself has to make the file. An
    // empty string would be a different case: a file that exists but holds nothing.
    if (c.before) write_file(path, *c.before);
    // A failed ASSERT leaves the whole test function, so the remaining cases do not run; the trace
    // name tells which case stopped it.
    ASSERT_TRUE(write_mcp_json(path, kUrl, "tsc_AAAAAAAAAAAA", c.workspace).ok());
    EXPECT_EQ(read_file(path), c.after);
    // A second write with the same values leaves the same bytes.
    ASSERT_TRUE(write_mcp_json(path, kUrl, "tsc_AAAAAAAAAAAA", c.workspace).ok());
    EXPECT_EQ(read_file(path), c.after);
    EXPECT_EQ(read_mcp_json_key(path), "tsc_AAAAAAAAAAAA");
  }
}

// Separates "no key" from "empty key": an empty string value reads back as "", while a number, a
// wrong container type, a missing member, broken JSON or a missing file all give nullopt. The
// reader has no error result, so callers cannot tell those causes apart.
TEST(McpJson, ReadsKeyBack) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {std::nullopt, std::nullopt},
      {R"({"mcpServers":{"teskaron":{"headers":{"X-Teskaron-Connection":"tsc_k"}}}})", "tsc_k"},
      {R"({"mcpServers":{"teskaron":{"headers":{"X-Teskaron-Connection":""}}}})", ""},
      {R"({"mcpServers":{"teskaron":{"headers":{"X-Teskaron-Connection":7}}}})", std::nullopt},
      {R"({"mcpServers":{"teskaron":{"headers":["X-Teskaron-Connection"]}}})", std::nullopt},
      {R"({"mcpServers":{"teskaron":{}}})", std::nullopt},
      {R"({"mcpServers":[]})", std::nullopt},
      {"[]", std::nullopt},
      {"{not json", std::nullopt},
  };
  for (const auto& [content, key] : cases) {
    SCOPED_TRACE(content.value_or("<no file>"));
    TempDir dir;
    const std::string path = (dir.path() / ".mcp.json").string();
    if (content) write_file(path, *content);
    EXPECT_EQ(read_mcp_json_key(path), key);
  }
}

// The writer must refuse rather than overwrite what it cannot interpret. A repeated member counts
// as invalid JSON, since keeping one of the two would lose data. "mcpServers": null is refused
// too, although a missing "mcpServers" is simply added, as the case with only "x" above shows.
TEST(McpJson, FileNotUnderstoodFailsNamingItAndStaysUntouched) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"mcpServers\": {", "파일이 올바른 JSON 형식이 아니어서 수정하지 않았습니다: "},
      {R"({"a":1,"a":2})", "파일이 올바른 JSON 형식이 아니어서 수정하지 않았습니다: "},
      {"[1, 2]", "파일의 최상위 값이 JSON 객체가 아니어서 수정하지 않았습니다"},
      {"\"text\"", "파일의 최상위 값이 JSON 객체가 아니어서 수정하지 않았습니다"},
      {R"({"mcpServers": ["x"]})",
       "파일의 \"mcpServers\" 값이 JSON 객체가 아니어서 수정하지 않았습니다"},
      {R"({"mcpServers": null})",
       "파일의 \"mcpServers\" 값이 JSON 객체가 아니어서 수정하지 않았습니다"},
  };
  for (const auto& [content, message] : cases) {
    SCOPED_TRACE(content);
    TempDir dir;
    const std::string path = (dir.path() / ".mcp.json").string();
    write_file(path, content);
    auto written = write_mcp_json(path, kUrl, "tsc_AAAAAAAAAAAA", std::nullopt);
    ASSERT_FALSE(written.ok());
    // Only the start is compared, so any detail that follows the message is left unchecked.
    EXPECT_THAT(written.error(), StartsWith(path + " " + message));
    EXPECT_EQ(read_file(path), content);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{".mcp.json"});
  }
}

// An unreadable file must not be treated like a missing one, because starting from empty content
// would wipe out the other servers. Two cases reach this in different ways: the open is denied, or
// the path is a folder.
TEST(McpJson, UnreadableFileFailsAndStaysUntouched) {
  const std::string content = R"({"mcpServers":{"other":{}}})";
  const std::string prefix = " 파일을 읽을 수 없어 수정하지 않았습니다: ";
  {
    SCOPED_TRACE("a file without read permission");
    // Root reads every file whatever its bits say; the case below covers root.
    if (!app_lib::testing::running_as_root()) {
      TempDir dir;
      const std::string path = (dir.path() / ".mcp.json").string();
      write_file(path, content);
      // Write permission stays on, so only the missing read permission can make the call fail.
      fs::permissions(path, fs::perms::owner_write);
      auto written = write_mcp_json(path, kUrl, "tsc_AAAAAAAAAAAA", std::nullopt);
      // Read permission returns before the assertions, because read_file below needs it to prove
      // that the content is unchanged.
      fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
      ASSERT_FALSE(written.ok());
      EXPECT_EQ(written.error(), path + prefix + "Permission denied (os error 13)");
      EXPECT_EQ(read_file(path), content);
      EXPECT_EQ(entries(dir.path()), std::vector<std::string>{".mcp.json"});
    }
  }
  {
    // Opening succeeds and the reading itself fails, for root as for anyone.
    SCOPED_TRACE("a folder where the file is expected");
    TempDir dir;
    const std::string path = (dir.path() / ".mcp.json").string();
    // Placing a file beneath the path turns .mcp.json itself into a folder. The inner file also
    // lets the checks below show that the folder was neither replaced nor emptied.
    write_file(fs::path(path) / "inside.json", content);
    auto written = write_mcp_json(path, kUrl, "tsc_AAAAAAAAAAAA", std::nullopt);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), path + prefix + "Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_EQ(entries(path), std::vector<std::string>{"inside.json"});
    EXPECT_EQ(read_file(fs::path(path) / "inside.json"), content);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{".mcp.json"});
  }
}

// ---------------------------------------------------------------- config.toml

const std::string kBlock =
    "# >>> Teskaron MCP (managed by Teskaron)\n"
    "[mcp_servers.teskaron]\n"
    "url = \"http://127.0.0.1:8791/mcp\"\n"
    "enabled = true\n"
    "[mcp_servers.teskaron.http_headers]\n"
    "\"X-Teskaron-Connection\" = \"tsc_AAAAAAAAAAAA\"\n"
    "# <<< Teskaron MCP\n";
// Differs from kBlock by the workspace line just before the end marker. Both constants end with a
// line feed, so a case can append further settings directly after them.
const std::string kBlockWithWorkspace =
    "# >>> Teskaron MCP (managed by Teskaron)\n"
    "[mcp_servers.teskaron]\n"
    "url = \"http://127.0.0.1:8791/mcp\"\n"
    "enabled = true\n"
    "[mcp_servers.teskaron.http_headers]\n"
    "\"X-Teskaron-Connection\" = \"tsc_AAAAAAAAAAAA\"\n"
    "\"X-Teskaron-Workspace\" = \"ws-9\"\n"
    "# <<< Teskaron MCP\n";

// The block ends up last in the file, separated by exactly one empty line, or with nothing before
// it when there is no other text. A block in the middle is cut out together with the line feeds
// after it: "a = 1\n\n", block, "\n\n[b]\nc = 2\n" leaves "a = 1\n\n[b]\nc = 2\n", and then one
// empty line and the new block follow. Blank lines at the end of the other settings shrink to that
// one separator.
TEST(CodexToml, WritesManagedBlockAtTheEnd) {
  const std::vector<WriteCase> cases = {
      {"new file", std::nullopt, std::nullopt, kBlock},
      {"new file with workspace", std::nullopt, "ws-9", kBlockWithWorkspace},
      {"empty file", "", std::nullopt, kBlock},
      {"other settings kept, one empty line before the block",
       "model = \"o3\"\n\n[profiles.x]\nkey = 1\n\n\n  \n", std::nullopt,
       "model = \"o3\"\n\n[profiles.x]\nkey = 1\n\n" + kBlock},
      {"block in the middle moves to the end with the line feeds after it",
       "a = 1\n\n" + kBlockWithWorkspace + "\n\n[b]\nc = 2\n", std::nullopt,
       "a = 1\n\n[b]\nc = 2\n\n" + kBlock},
      {"block with other settings directly after it", "a = 1\n" + kBlock + "[b]\nc = 2", "ws-9",
       "a = 1\n[b]\nc = 2\n\n" + kBlockWithWorkspace},
      {"only a start marker keeps the whole text",
       "a = 1\n# >>> Teskaron MCP (managed by Teskaron)\n[mcp_servers.teskaron]\nurl = \"old\"\n",
       std::nullopt,
       "a = 1\n# >>> Teskaron MCP (managed by Teskaron)\n[mcp_servers.teskaron]\nurl = "
       "\"old\"\n\n" +
           kBlock,
       // The next write takes the text from that start marker to the block's end marker
       // for one managed block.
       "a = 1\n\n" + kBlock},
      // A stray end marker before the start marker does not hide the block that follows:
      // the block is still found and replaced, never written a second time.
      {"end marker before start marker",
       "# <<< Teskaron MCP\nx = 1\n# >>> Teskaron MCP (managed by Teskaron)\n", std::nullopt,
       "# <<< Teskaron MCP\nx = 1\n# >>> Teskaron MCP (managed by Teskaron)\n\n" + kBlock,
       "# <<< Teskaron MCP\nx = 1\n\n" + kBlock},
      {"stray end marker before a complete block", "# <<< Teskaron MCP\nx = 1\n\n" + kBlock, "ws-9",
       "# <<< Teskaron MCP\nx = 1\n\n" + kBlockWithWorkspace},
      {"only the block", kBlockWithWorkspace, std::nullopt, kBlock},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The .codex folder does not exist yet in the cases without a file, so the writer has to
    // create it as well.
    const std::string path = (dir.path() / ".codex" / "config.toml").string();
    if (c.before) write_file(path, *c.before);
    ASSERT_TRUE(write_codex_toml(path, kUrl, "tsc_AAAAAAAAAAAA", c.workspace).ok());
    EXPECT_EQ(read_file(path), c.after);
    // This also runs for the cases with stray markers, where an extra start or end marker must not
    // keep the new key from being found.
    EXPECT_EQ(read_codex_toml_key(path), "tsc_AAAAAAAAAAAA");
    ASSERT_TRUE(write_codex_toml(path, kUrl, "tsc_AAAAAAAAAAAA", c.workspace).ok());
    EXPECT_EQ(read_file(path), c.again.value_or(c.after));
    // The third write matters for the cases that set `again`: their second write still changes the
    // file, and this one shows that the text has settled.
    ASSERT_TRUE(write_codex_toml(path, kUrl, "tsc_AAAAAAAAAAAA", c.workspace).ok());
    EXPECT_EQ(read_file(path), c.again.value_or(c.after));
  }
}

// The reader searches the block's text rather than parsing TOML, which is why an unclosed value
// still yields something. The key counts only between a start and an end marker, its name may
// stand with or without quotes, and spaces inside the value are kept. The byte \xff is not valid
// UTF-8, and such a file gives no key at all.
TEST(CodexToml, ReadsKeyBack) {
  const std::string start = "# >>> Teskaron MCP (managed by Teskaron)\n";
  const std::string end = "# <<< Teskaron MCP\n";
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {std::nullopt, std::nullopt},
      {kBlock, "tsc_AAAAAAAAAAAA"},
      {start + "\"X-Teskaron-Connection\" = \"\"\n" + end, ""},
      {start + "\"X-Teskaron-Connection\" = \" spaced \"\n" + end, " spaced "},
      // Without a double quote after the "=" there is nothing to read.
      {start + "\"X-Teskaron-Connection\" = tsc_bare\n" + end, std::nullopt},
      // An unclosed value runs to the end of the block.
      {start + "\"X-Teskaron-Connection\" = \"tsc_open\nz = 1\n" + end, "tsc_open\nz = 1\n"},
      // The key outside the block does not count.
      {"\"X-Teskaron-Connection\" = \"outside\"\n" + start + end, std::nullopt},
      {start + "\"X-Teskaron-Connection\" = \"no end marker\"\n", std::nullopt},
      {"\"X-Teskaron-Connection\" = \"k\"\n" + end, std::nullopt},
      {start + "X-Teskaron-Connection = \"k\"\n" + end, "k"},
      {start + "\"X-Teskaron-Connection\" = \"k\xff\"\n" + end, std::nullopt},
  };
  for (const auto& [content, key] : cases) {
    SCOPED_TRACE(content.value_or("<no file>"));
    TempDir dir;
    const std::string path = (dir.path() / "config.toml").string();
    if (content) write_file(path, *content);
    EXPECT_EQ(read_codex_toml_key(path), key);
  }
}

// A key comes from the folder's own .mcp.json and may hold a marker's text: the markers
// count only as lines of their own, so the block is read and replaced whole, however
// often it is written again.
TEST(CodexToml, AMarkersTextInsideAValueDoesNotCutTheBlock) {
  // The three keys hold the end marker in mid-line after a quote, the end marker alone, and both
  // markers split by a real line feed. The last works because the line feed is written as the two
  // characters \n, so neither marker gets a line of its own.
  for (const std::string& key : {std::string("k\"x# <<< Teskaron MCP"), std::string("# <<< Teskaron MCP"),
                                std::string("# >>> Teskaron MCP (managed by Teskaron)\n# <<< Teskaron MCP")}) {
    SCOPED_TRACE(key);
    TempDir dir;
    const std::string path = (dir.path() / ".codex" / "config.toml").string();
    write_file(path, "model = \"o3\"\n");
    // One write would not be enough: a block cut short at the marker text would leave remains
    // behind, and these only show once a later write has to find and replace the block.
    for (int round = 0; round < 3; ++round) {
      ASSERT_TRUE(write_codex_toml(path, kUrl, key, key).ok());
      EXPECT_EQ(read_codex_toml_key(path), key);
      // codex_block supplies the expected text here, so this compares the block's position and
      // completeness; its layout is pinned by the literals kBlock and kBlockWithWorkspace.
      EXPECT_EQ(read_file(path), "model = \"o3\"\n\n" + codex_block(kUrl, key, key));
    }
  }
  // A marker line with white space after it is still the marker.
  TempDir dir;
  const std::string path = (dir.path() / "config.toml").string();
  // The two spaces after the end marker and the empty line below it go away with the old block, so
  // "b = 2" moves up directly beneath "a = 1" before the new block is appended.
  write_file(path, "a = 1\n# >>> Teskaron MCP (managed by Teskaron)\n\"X-Teskaron-Connection\" = \"k\"\n# <<< Teskaron MCP  \n\nb = 2\n");
  EXPECT_EQ(read_codex_toml_key(path), "k");
  ASSERT_TRUE(write_codex_toml(path, kUrl, "k", std::nullopt).ok());
  EXPECT_EQ(read_file(path), "a = 1\nb = 2\n\n" + codex_block(kUrl, "k", std::nullopt));
}

TEST(CodexToml, InvalidUtf8FailsNamingTheFileAndStaysUntouched) {
  TempDir dir;
  const std::string path = (dir.path() / ".codex" / "config.toml").string();
  // \xc3 announces a two-byte UTF-8 character, but \x28 is a plain "(" and cannot continue it.
  const std::string content = "model = \"\xc3\x28\"\n";
  write_file(path, content);
  auto written = write_codex_toml(path, kUrl, "tsc_AAAAAAAAAAAA", std::nullopt);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), path + " 파일이 올바른 UTF-8 텍스트가 아니어서 수정하지 않았습니다");
  EXPECT_EQ(read_file(path), content);
  EXPECT_EQ(entries(dir.path() / ".codex"), std::vector<std::string>{"config.toml"});
}

// A regular file occupies the place where the folder is needed, so the folder cannot be made. The
// error is the bare system text, without the path that the UTF-8 failure puts in front.
TEST(CodexToml, CodexPathThatIsAFileFailsWithTheSystemText) {
  TempDir dir;
  write_file(dir.path() / ".codex", "not a folder");
  auto written = write_codex_toml((dir.path() / ".codex" / "config.toml").string(), kUrl,
                                  "tsc_AAAAAAAAAAAA", std::nullopt);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "File exists (os error 17)");
  EXPECT_EQ(read_file(dir.path() / ".codex"), "not a folder");
}

// ---------------------------------------------------------------- config.yaml

const std::string kEntry =
    "  teskaron:\n"
    "    url: \"http://127.0.0.1:8791/mcp\"\n"
    "    enabled: true\n"
    "    headers:\n"
    "      X-Teskaron-Connection: \"tsc_AAAAAAAAAAAA\"\n";
// Needs kEntry defined above it: objects at namespace scope in one source file are initialised in
// the order of their definitions. Neither constant contains the mcp_servers: line, so each case
// states where the header stands.
const std::string kEntryWithWorkspace = kEntry + "      X-Teskaron-Workspace: \"ws-9\"\n";

// The entry is placed at the end of the mcp_servers section, just before the first line that does
// not belong to it, whether that is "model: gpt" or a line indented with a tab. An old teskaron
// group is first removed with the blank lines after it, wherever it stood, so an entry that
// preceded "other" ends up behind it. A blank line belonging to another server stays, which is why
// one remains between "command: x" and the new entry in that case.
TEST(HermesConfig, WritesEntryIntoTheMcpServersSection) {
  // In the carriage return case the first two lines keep theirs, but the last line before the
  // entry comes out with a plain line feed. Text without any section gets an empty line before the
  // new header, even when the file was empty, hence the leading "\n" in the first two results.
  const std::vector<WriteCase> cases = {
      {"empty file", "", std::nullopt, "\nmcp_servers:\n" + kEntry},
      {"only white space", "  \n\n\t\n", "ws-9", "\nmcp_servers:\n" + kEntryWithWorkspace},
      {"no section: trailing white space goes, one empty line added",
       "model: gpt\nproviders:\n  a: 1\n\n\n", std::nullopt,
       "model: gpt\nproviders:\n  a: 1\n\nmcp_servers:\n" + kEntry},
      {"no section, no final line feed", "model: gpt", std::nullopt,
       "model: gpt\n\nmcp_servers:\n" + kEntry},
      {"section at the end with another server",
       "model: gpt\nmcp_servers:\n  other:\n    command: x\n", "ws-9",
       "model: gpt\nmcp_servers:\n  other:\n    command: x\n" + kEntryWithWorkspace},
      {"old group between servers, blank lines after it dropped",
       "mcp_servers:\n  teskaron:\n    url: \"old\"\n    headers:\n      X-Teskaron-Connection: "
       "\"tsc_AAAAAAAAAAAA\"\n\n\n  other:\n    command: x\n\nmodel: gpt\n",
       std::nullopt, "mcp_servers:\n  other:\n    command: x\n\n" + kEntry + "model: gpt\n"},
      {"old group at the end of the section with blank lines after it",
       "mcp_servers:\n  other:\n    command: x\n  teskaron:  \n    url: \"old\"\n\n\nmodel: gpt\n",
       std::nullopt, "mcp_servers:\n  other:\n    command: x\n" + kEntry + "model: gpt\n"},
      {"a tab-indented line ends the section", "mcp_servers:\n  other: {}\n\tweird: 1\n",
       std::nullopt, "mcp_servers:\n  other: {}\n" + kEntry + "\tweird: 1\n"},
      {"comment on the header line kept", "mcp_servers:  # servers\n  a: {}\n", std::nullopt,
       "mcp_servers:  # servers\n  a: {}\n" + kEntry},
      {"inline empty mapping opened into a block", "x: 1\nmcp_servers: {}\ny: 2\n", std::nullopt,
       "x: 1\nmcp_servers:\n" + kEntry + "y: 2\n"},
      {"carriage returns stay part of their lines", "a: 1\r\nmcp_servers:\r\n  b: {}\r\n",
       std::nullopt, "a: 1\r\nmcp_servers:\r\n  b: {}\n" + kEntry},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = (dir.path() / "config.yaml").string();
    // Dereferenced without a check, so each case in this list has to set `before`. A case without
    // a file would not fit here anyway, since this writer fails when the file is missing.
    write_file(path, *c.before);
    ASSERT_TRUE(write_hermes_config(path, kUrl, "tsc_AAAAAAAAAAAA", c.workspace).ok());
    EXPECT_EQ(read_file(path), c.after);
    ASSERT_TRUE(write_hermes_config(path, kUrl, "tsc_AAAAAAAAAAAA", c.workspace).ok());
    // The second write has to remove its own earlier entry and put the new one in the same place;
    // a duplicate or a growing gap of blank lines would show up here.
    EXPECT_EQ(read_file(path), c.after);
    EXPECT_EQ(read_hermes_key(path), "tsc_AAAAAAAAAAAA");
  }
}

// The reader takes the first line that contains the header name and does not look for the section:
// the samples have no mcp_servers: line, and even a commented line wins over a later one. Unlike
// the JSON and TOML readers it returns nullopt for an empty value. A bare value ends at a colon,
// so a:b gives "a", while escapes inside double quotes are decoded.
TEST(HermesConfig, ReadsKeyBack) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {std::nullopt, std::nullopt},
      {"x: 1\n", std::nullopt},
      {"      X-Teskaron-Connection: \"tsc_quoted\"\n", "tsc_quoted"},
      {"      X-Teskaron-Connection: tsc_bare\n", "tsc_bare"},
      {"      X-Teskaron-Connection: \"tsc_crlf\"\r\n", "tsc_crlf"},
      {"      X-Teskaron-Connection: \"\"\n", std::nullopt},
      {"      X-Teskaron-Connection:\n", std::nullopt},
      {"      X-Teskaron-Connection: a:b\n", "a"},
      {"# X-Teskaron-Connection: \"first\"\nX-Teskaron-Connection: second\n", "first"},
      {"      X-Teskaron-Connection: \"a\\\"b\\\\c\\nd\"\n", "a\"b\\c\nd"},
  };
  for (const auto& [content, key] : cases) {
    SCOPED_TRACE(content.value_or("<no file>"));
    TempDir dir;
    const std::string path = (dir.path() / "config.yaml").string();
    if (content) write_file(path, *content);
    EXPECT_EQ(read_hermes_key(path), key);
  }
}

// The three failures share one path and run in order: the missing file has to come first, before
// write_file creates it.
TEST(HermesConfig, FailuresLeaveTheFileAlone) {
  TempDir dir;
  const std::string path = (dir.path() / "config.yaml").string();

  auto missing = write_hermes_config(path, kUrl, "tsc_AAAAAAAAAAAA", std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  // Here the writer must not create the file, in contrast to the JSON and TOML writers, which
  // start a new one.
  EXPECT_FALSE(fs::exists(path));

  // An inline mapping with content is refused, whereas the empty {} is opened into a block in the
  // test above, because there nothing has to be converted.
  const std::string inline_servers = "mcp_servers: {other: {command: x}}\n";
  write_file(path, inline_servers);
  auto inline_value = write_hermes_config(path, kUrl, "tsc_AAAAAAAAAAAA", std::nullopt);
  ASSERT_FALSE(inline_value.ok());
  EXPECT_EQ(inline_value.error(),
            path + " 파일의 mcp_servers: 줄에 값이 함께 있어 수정하지 않았습니다");
  EXPECT_EQ(read_file(path), inline_servers);

  const std::string not_utf8 = "a: \xff\n";
  write_file(path, not_utf8);
  auto bad_text = write_hermes_config(path, kUrl, "tsc_AAAAAAAAAAAA", std::nullopt);
  ASSERT_FALSE(bad_text.ok());
  EXPECT_EQ(bad_text.error(), "stream did not contain valid UTF-8");
  EXPECT_EQ(read_file(path), not_utf8);
  // Checked once at the end, which covers all three failures, since a leftover from any of them
  // would still be in the folder.
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"config.yaml"});
}

// ---------------------------------------------------------------- quoting

TEST(Quoting, PlainValuesAreOnlyQuoted) {
  // Covers the empty string, which becomes just two quotes, and Korean text, which both functions
  // pass through without escaping.
  for (const char* value : {"tsc_AZaz09-_", "http://127.0.0.1:8791/mcp", "", "워크스페이스"}) {
    EXPECT_EQ(toml_basic_string(value), std::string("\"") + value + "\"");
    EXPECT_EQ(yaml_double_quoted(value), std::string("\"") + value + "\"");
  }
}

TEST(Quoting, SpecialCharactersAreEscaped) {
  // The NUL is added as a single char because a literal containing it would be cut off there when
  // converted to std::string. The final bytes are the UTF-8 forms of U+0085, U+009F, U+2028 and
  // U+2029.
  const std::string value = std::string("a\"b\\c\nd\re\tf") + '\0' + "g\x1b\x7f" +
                            "\xc2\x85\xc2\x9f\xe2\x80\xa8\xe2\x80\xa9";
  EXPECT_EQ(
      toml_basic_string(value),
      "\"a\\\"b\\\\c\\nd\\re\\tf\\u0000g\\u001B\\u007F\xc2\x85\xc2\x9f\xe2\x80\xa8\xe2\x80\xa9\"");
  // The YAML form escapes those last four as well: \N, \L and \P stand for U+0085, U+2028 and
  // U+2029, which YAML 1.1 treats as line breaks, and U+009F has no short name, so it becomes
  // \x9F.
  EXPECT_EQ(yaml_double_quoted(value), "\"a\\\"b\\\\c\\nd\\re\\tf\\0g\\e\\x7F\\N\\x9F\\L\\P\"");
}

TEST(Quoting, EscapedValuesReadBackUnchanged) {
  const std::string key = "k\"]\n[evil]\nx = \"\\u0041\\";
  TempDir dir;
  const std::string toml = (dir.path() / ".codex" / "config.toml").string();
  ASSERT_TRUE(write_codex_toml(toml, kUrl, key, key).ok());
  EXPECT_EQ(read_codex_toml_key(toml), key);

  const std::string yaml = (dir.path() / "config.yaml").string();
  // An empty file is put in place first because the YAML writer requires one; the TOML writer
  // above did without.
  write_file(yaml, "");
  ASSERT_TRUE(write_hermes_config(yaml, kUrl, key, key).ok());
  EXPECT_EQ(read_hermes_key(yaml), key);
  // Still one entry of six lines after the header: nothing was injected.
  EXPECT_EQ(read_file(yaml),
            "\nmcp_servers:\n  teskaron:\n    url: \"http://127.0.0.1:8791/mcp\"\n    enabled: "
            "true\n    headers:\n      X-Teskaron-Connection: " +
                yaml_double_quoted(key) +
                "\n      X-Teskaron-Workspace: " + yaml_double_quoted(key) + "\n");
}

// ---------------------------------------------------------------- replacing files

TEST(AtomicWrite, KeepsModeAndLinkAndLeavesNoTemporary) {
  TempDir dir;
  const std::string path = (dir.path() / "config.yaml").string();
  write_file(path, "a: 1\n");
  // 0640 differs from both 0600 and the 0644 that a umask of 022 gives, so under that umask a
  // match means the old mode was carried over.
  fs::permissions(path, fs::perms(0640));
  // Taken just before the write, so that an equal count afterwards shows that the writer closed
  // every descriptor it opened.
  const int fds = app_lib::testing::open_fd_count();
  ASSERT_TRUE(write_hermes_config(path, kUrl, "tsc_AAAAAAAAAAAA", std::nullopt).ok());
  EXPECT_EQ(app_lib::testing::file_mode(path), 0640u);
  EXPECT_EQ(app_lib::testing::open_fd_count(), fds);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"config.yaml"});

  // A linked configuration (a dotfiles checkout, say) stays linked; its target changes.
  write_file(dir.path() / "dotfiles" / "real.yaml", "b: 2\n");
  // The target is relative and therefore counts from the link's own folder, not from the working
  // directory of the test.
  fs::create_symlink("dotfiles/real.yaml", dir.path() / "linked.yaml");
  const std::string linked = (dir.path() / "linked.yaml").string();
  ASSERT_TRUE(write_hermes_config(linked, kUrl, "tsc_AAAAAAAAAAAA", std::nullopt).ok());
  EXPECT_TRUE(fs::is_symlink(linked));
  EXPECT_EQ(read_file(dir.path() / "dotfiles" / "real.yaml"), "b: 2\n\nmcp_servers:\n" + kEntry);
  // Looks in the target's folder, since a temporary file made beside the real file would be left
  // there rather than next to the link.
  EXPECT_EQ(entries(dir.path() / "dotfiles"), std::vector<std::string>{"real.yaml"});
}

TEST(AtomicWrite, NewFileGetsTheDefaultMode) {
  TempDir dir;
  // With this mask a new file of mode 0666 ends up as 0640: the group loses write and others lose
  // everything. The umask belongs to the whole process, so it is put back right after the call,
  // before an assertion can leave the function.
  const mode_t old_mask = ::umask(027);
  const std::string path = (dir.path() / ".mcp.json").string();
  auto written = write_mcp_json(path, kUrl, "tsc_AAAAAAAAAAAA", std::nullopt);
  ::umask(old_mask);
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(app_lib::testing::file_mode(path), 0640u);
}

// The file itself could be written, but the folder refuses new names, so the replacement cannot be
// prepared. The write has to fail with the old "{}" intact instead of falling back to writing over
// the file in place.
TEST(AtomicWrite, ReadOnlyFolderFailsWithTheSystemTextAndLeavesTheFile) {
  TempDir dir;
  const fs::path folder = dir.path() / "ro";
  write_file(folder / ".mcp.json", "{}");
  // Declared outside the inner block so that the checks can run after the read_only guard has gone
  // out of scope.
  base::Status written;
  std::string denied;
  {
    app_lib::testing::ReadOnlyDir read_only(folder);
    if (!read_only.active()) GTEST_SKIP() << "cannot make a folder read-only here";
    // The expected text comes from the guard instead of a literal, so the test does not fix one
    // particular system error.
    denied = read_only.error_text();
    written = write_mcp_json((folder / ".mcp.json").string(), kUrl, "tsc_A", std::nullopt);
  }
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), denied);
  EXPECT_EQ(read_file(folder / ".mcp.json"), "{}");
  EXPECT_EQ(entries(folder), std::vector<std::string>{".mcp.json"});
}

}  // namespace
}  // namespace app_lib::enable
