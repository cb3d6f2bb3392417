/*
 * Checks the skill texts given to agents and the code that installs and removes them in a home
 * folder. Writing puts a skill file into the folder of each client that is present, and returns
 * the paths it wrote. Removal deletes those skill folders again but keeps their parents and
 * neighbours. Both also clean an older managed block out of Codex's AGENTS.md, and the stripping
 * of that block is tested on its own as well.
 */
#include "enable/recipes.h"

#include <openssl/evp.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "support/test_support.h"

namespace app_lib::enable {
namespace {

namespace fs = std::filesystem;
using app_lib::testing::read_file;
using app_lib::testing::TempDir;
using app_lib::testing::write_file;
using Paths = std::vector<std::string>;

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr), 1);
  // The buffer has room for the largest digest OpenSSL offers, so only the first size bytes are
  // converted: 32 for SHA-256, giving 64 hex digits.
  return base::hex_lower(std::span<const std::uint8_t>(digest, size));
}

// Splits at line feeds and drops them. For "a\nb\n" the start moves from 0 to 2 to 4, which equals
// the size, and gives two lines. For "a\nb" it stops at 2 of 3 and the check after the loop fails,
// so an unfinished last line is reported and not lost.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (auto lf = text.find('\n'); lf != std::string::npos; lf = text.find('\n', from)) {
    lines.push_back(text.substr(from, lf - from));
    from = lf + 1;
  }
  EXPECT_EQ(from, text.size()) << "text does not end with a line feed";
  return lines;
}

// The checksums are those of the texts as published for the agents; any change to a byte of
// either text shows here.
TEST(SkillTexts, AreExactlyThePublishedBytes) {
  const std::string claude = claude_skill_text();
  EXPECT_EQ(sha256_hex(claude), "144530d9e1c01c61a391bed6ac6903b7a26426859449ab3735cf2e1de7d8ee9f");
  EXPECT_EQ(claude.size(), 2416u);
  const auto claude_lines = lines_of(claude);
  // Asserted, not just expected, because the lines below index into the list and would read past
  // its end if it were shorter.
  ASSERT_EQ(claude_lines.size(), 50u);
  EXPECT_EQ(claude_lines[1], "name: teskaron-connect");
  EXPECT_EQ(claude_lines[5], "# Teskaron 폴더 연결");
  EXPECT_EQ(claude_lines[13], "   curl -s http://127.0.0.1:8791/workspaces");
  // A non-empty last line means that the text ends in exactly one line feed, with no blank line
  // after the content.
  EXPECT_FALSE(claude_lines.back().empty());

  const std::string hermes = hermes_skill_text();
  EXPECT_EQ(sha256_hex(hermes), "abb110e33c96cf783edefc9222c9e3708078dd2778f075378a0562dbba0dd06d");
  EXPECT_EQ(hermes.size(), 1499u);
  const auto hermes_lines = lines_of(hermes);
  ASSERT_EQ(hermes_lines.size(), 40u);
  EXPECT_EQ(hermes_lines[3], "version: 1.1.0");
  EXPECT_EQ(hermes_lines[9], "# Teskaron 연결 (Hermes)");
  EXPECT_FALSE(hermes_lines.back().empty());

  for (const std::string* text : {&claude, &hermes}) {
    std::size_t ports = 0;
    // Counts the places that name the local port. Each text has three, so a change of port has to
    // reach all of them.
    for (auto at = text->find("8791"); at != std::string::npos; at = text->find("8791", at + 1)) {
      ++ports;
    }
    EXPECT_EQ(ports, 3u);
    EXPECT_TRUE(base::is_valid_utf8(*text));
  }
}

class Recipes : public ::testing::Test {
 protected:
  std::string home() const { return home_.path().string(); }
  std::string at(const std::string& relative) const { return home() + "/" + relative; }

  TempDir home_;
};

// A row lists what exists beforehand and the skill files expected, relative to the home. The
// expected order is Claude, Codex, Hermes even when the folders are made in reverse. The
// .claude.json row shows that the file alone is enough and that the missing .claude folder is then
// created.
TEST_F(Recipes, OnlyClientsPresentGetTheirSkill) {
  struct Case {
    const char* name;
    std::vector<std::string> folders, files;
    Paths written;
  };
  const std::vector<Case> cases = {
      {"nothing present", {}, {}, {}},
      {"only .claude.json", {}, {".claude.json"}, {".claude/skills/teskaron-connect/SKILL.md"}},
      {".claude folder", {".claude"}, {}, {".claude/skills/teskaron-connect/SKILL.md"}},
      {"codex and hermes",
       {".codex", ".hermes"},
       {},
       {".codex/skills/teskaron-connect/SKILL.md",
        ".hermes/skills/integrations/teskaron-connect/SKILL.md"}},
      {"all three",
       {".hermes", ".codex", ".claude"},
       {},
       {".claude/skills/teskaron-connect/SKILL.md", ".codex/skills/teskaron-connect/SKILL.md",
        ".hermes/skills/integrations/teskaron-connect/SKILL.md"}},
      {".codex as a file is no Codex", {}, {".codex"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    for (const auto& f : c.folders) fs::create_directories(home.path() / f);
    for (const auto& f : c.files) write_file(home.path() / f, "{}");
    Paths expected;
    for (const auto& w : c.written) expected.push_back(home.path().string() + "/" + w);
    EXPECT_EQ(write_agent_recipes(home.path().string()), expected);
    for (const auto& path : expected) {
      // Codex receives the same text as Claude, and Hermes has its own text and an extra
      // integrations level in its path.
      const bool hermes = path.find("/.hermes/") != std::string::npos;
      EXPECT_EQ(read_file(path), hermes ? hermes_skill_text() : claude_skill_text());
    }
    // Exactly the skill files were added.
    std::size_t skill_files = 0;
    // Searches the whole home, so a skill written for a client that is not present is caught even
    // though it is missing from the returned list.
    for (const auto& e : fs::recursive_directory_iterator(home.path())) {
      if (e.path().filename() == "SKILL.md") ++skill_files;
    }
    EXPECT_EQ(skill_files, expected.size());
  }
}

TEST_F(Recipes, WritingTwiceGivesIdenticalFiles) {
  fs::create_directories(at(".claude"));
  fs::create_directories(at(".hermes"));
  const Paths first = write_agent_recipes(home());
  // Has to stop the test on failure, since first[0] and first[1] are used below.
  ASSERT_EQ(first.size(), 2u);
  write_file(first[0], "edited by hand");
  // The returned paths are the same on a second run, so files that already existed count as
  // written. An edit made by hand is overwritten.
  EXPECT_EQ(write_agent_recipes(home()), first);
  EXPECT_EQ(read_file(first[0]), claude_skill_text());
  EXPECT_EQ(read_file(first[1]), hermes_skill_text());
  // Nothing but the skill file in its folder (no temporaries).
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e :
       fs::directory_iterator(at(".claude/skills/teskaron-connect"))) {
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST_F(Recipes, UnwritableSkillIsSkippedAndTheOthersWritten) {
  fs::create_directories(at(".claude"));
  fs::create_directories(at(".hermes"));
  Paths written;
  {
    // Only .claude is read-only, so the skills folder below it cannot be created. The failure
    // shows up just as a path missing from the result, and Hermes, which comes later, is still
    // written.
    app_lib::testing::ReadOnlyDir read_only(at(".claude"));
    if (!read_only.active()) GTEST_SKIP() << "cannot make a folder read-only here";
    written = write_agent_recipes(home());
  }
  EXPECT_EQ(written, Paths{at(".hermes/skills/integrations/teskaron-connect/SKILL.md")});
}

TEST_F(Recipes, RemovalDeletesSkillFoldersButNotTheirParents) {
  fs::create_directories(at(".claude"));
  fs::create_directories(at(".codex"));
  fs::create_directories(at(".hermes"));
  ASSERT_EQ(write_agent_recipes(home()).size(), 3u);
  // An added file in a nested folder shows that the skill folder is removed with everything in it,
  // while the other skill beside it must stay.
  write_file(at(".claude/skills/teskaron-connect/notes/extra.md"), "x");
  write_file(at(".claude/skills/other-skill/SKILL.md"), "keep");

  remove_agent_recipes(home());
  EXPECT_FALSE(fs::exists(at(".claude/skills/teskaron-connect")));
  EXPECT_FALSE(fs::exists(at(".codex/skills/teskaron-connect")));
  EXPECT_FALSE(fs::exists(at(".hermes/skills/integrations/teskaron-connect")));
  EXPECT_TRUE(fs::is_directory(at(".claude/skills")));
  EXPECT_TRUE(fs::is_directory(at(".codex/skills")));
  EXPECT_TRUE(fs::is_directory(at(".hermes/skills/integrations")));
  EXPECT_EQ(read_file(at(".claude/skills/other-skill/SKILL.md")), "keep");

  // Removing again, or from an empty home, is harmless.
  remove_agent_recipes(home());
  TempDir empty;
  remove_agent_recipes(empty.path().string());
  // Removal must not create any client folder in an empty home.
  EXPECT_TRUE(fs::is_empty(empty.path()));
}

// The markers are spelled out here instead of taken from the constants, so the tests also hold
// those constants to this wording. There is no line feed after the end marker, and the cases add
// what follows themselves.
const std::string kRecipeBlock =
    "<!-- >>> Teskaron 연결 레시피 (managed by Teskaron desktop) -->\nold recipe\n"
    "<!-- <<< Teskaron 연결 레시피 -->";

TEST(StripRecipe, RemovesTheManagedBlock) {
  const std::string start(kRecipeStartMarker), end(kRecipeEndMarker);
  // Whitespace before the block is trimmed, including the wide space U+3000, but after it only
  // line feeds go, so "  rest" keeps its indent. If text remains on both sides, it is joined by
  // one blank line: "a", block, "b" becomes "a\n\nb". Only the first block is removed, as the same
  // row shows with its second one. Without a start marker followed by an end marker the text comes
  // back unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"intro\n" + kRecipeBlock + "\n\nrest", "intro\n\nrest"},
      {kRecipeBlock, ""},
      {kRecipeBlock + "\n", ""},
      {"intro \u3000\n\n" + kRecipeBlock, "intro"},
      {kRecipeBlock + "\n\n\n  rest\n", "  rest\n"},
      {"a" + kRecipeBlock + "b" + kRecipeBlock, "a\n\nb" + kRecipeBlock},
      {end + "\nmiddle\n" + start, end + "\nmiddle\n" + start},
      {"no block here\n", "no block here\n"},
      {"only " + start + " start", "only " + start + " start"},
      {"", ""},
  };
  for (const auto& [text, stripped] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(strip_recipe(text), stripped);
  }
}

TEST_F(Recipes, CodexInstructionFileIsCleaned) {
  struct Case {
    std::string before, after;
  };
  // Cleaning the file goes one step further than strip_recipe: trailing whitespace is reduced to a
  // single line feed, and a file that held just the block becomes empty, without a lone line feed.
  // The start marker decides. With no end marker the text stays but its end is still tidied, and
  // with no start marker even trailing spaces are kept.
  const std::vector<Case> cases = {
      {kRecipeBlock + "\n", ""},
      {"# Mine\n\n" + kRecipeBlock + "\n\n## More\ntext\n\n\n", "# Mine\n\n## More\ntext\n"},
      {"# Mine\n" + std::string(kRecipeStartMarker) + "\nno end  \n\n",
       "# Mine\n" + std::string(kRecipeStartMarker) + "\nno end\n"},
      {"# Untouched without a start marker  \n\n", "# Untouched without a start marker  \n\n"},
  };
  fs::create_directories(at(".codex"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    write_file(at(".codex/AGENTS.md"), c.before);
    write_agent_recipes(home());
    EXPECT_EQ(read_file(at(".codex/AGENTS.md")), c.after);
    // The dirty text is put back because the first call has already cleaned the file. Writing and
    // removing must give the same result, each from the same starting text.
    write_file(at(".codex/AGENTS.md"), c.before);
    remove_agent_recipes(home());
    EXPECT_EQ(read_file(at(".codex/AGENTS.md")), c.after);
  }
}

}  // namespace
}  // namespace app_lib::enable
