/*
 * Checks how installed agent clients are recognised from what lies in a home folder. Each test
 * builds a temporary home, fills it with folders, files or links, and compares the answer with an
 * exact list, flag or JSON text. The Claude and Codex checks are passed in as callbacks, so the
 * last test can record their calls, while the Hermes answers come from files on disk. Result order
 * is part of what is compared, except for Hermes profiles, which follow the directory's own order.
 */
#include "enable/detect.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace app_lib::enable {
namespace {

namespace fs = std::filesystem;
using app_lib::testing::TempDir;
using app_lib::testing::write_file;
using Names = std::vector<std::string>;

TEST(DetectHomeClients, FindsClientsByTheirConfigurationFolders) {
  struct Case {
    const char* name;
    Names folders, files;
    Names found;
  };
  // Results come as claude, codex, hermes whatever the creation order. The kind of entry matters:
  // .claude.json counts as a file and the dotted names count as folders, so the last row, with the
  // kinds swapped, finds nothing.
  const std::vector<Case> cases = {
      {"empty home", {}, {}, {}},
      {".claude.json and .hermes", {".hermes"}, {".claude.json"}, {"claude", "hermes"}},
      {"all, created in reverse",
       {".hermes", ".codex", ".claude"},
       {},
       {"claude", "codex", "hermes"}},
      {"files where folders are expected", {".claude.json"}, {".claude", ".codex", ".hermes"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    for (const auto& f : c.folders) fs::create_directories(home.path() / f);
    for (const auto& f : c.files) write_file(home.path() / f, "");
    EXPECT_EQ(detect_home_clients(home.path().string()), c.found);
  }
}

TEST(DetectHomeClients, FollowsSymbolicLinks) {
  TempDir home;
  fs::create_directories(home.path() / "dotfiles" / "codex");
  fs::create_directory_symlink(home.path() / "dotfiles" / "codex", home.path() / ".codex");
  // The target is not created, so this link dangles and hermes must be absent from the result,
  // while .codex counts through its link.
  fs::create_symlink(home.path() / "missing", home.path() / ".hermes");
  EXPECT_EQ(detect_home_clients(home.path().string()), Names{"codex"});
}

TEST(HermesRegistered, LooksForTheLocalAddressAnywhere) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, false},
      {"mcp_servers:\n  teskaron:\n    url: \"http://127.0.0.1:8791/mcp\"\n", true},
      {"# url: http://127.0.0.1:8791/mcp\n", true},
      {"url: http://127.0.0.1:8792/mcp\n", false},
      {"url: http://localhost:8791/mcp\n", false},
      {"url: http://127.0.0.1:8791/mcp \xff\n", false},
  };
  for (const auto& [content, registered] : cases) {
    SCOPED_TRACE(content.value_or("<no file>"));
    TempDir home;
    fs::create_directories(home.path() / ".hermes");
    // Without content the .hermes folder still exists, so the first row tests a missing file
    // rather than a missing folder.
    if (content) write_file(home.path() / ".hermes" / "config.yaml", *content);
    EXPECT_EQ(hermes_registered(home.path().string()), registered);
  }
}

TEST(HermesProfiles, ListsProfileFoldersExceptDefault) {
  TempDir home;
  const fs::path profiles = home.path() / ".hermes" / "profiles";
  for (const char* name : {"default", "work", "lab"}) fs::create_directories(profiles / name);
  write_file(profiles / "notes", "");
  fs::create_directories(home.path() / "elsewhere");
  fs::create_directory_symlink(home.path() / "elsewhere", profiles / "linked");
  // 0xFF cannot occur in UTF-8, so this folder must be left out of the listing.
  fs::create_directories(profiles / "bad\xff");

  // The listing order is the directory's; compare with what the system lists.
  Names expected;
  for (const auto& e : fs::directory_iterator(profiles)) {
    const std::string name = e.path().filename().string();
    if (name == "work" || name == "lab" || name == "linked") expected.push_back(name);
  }
  EXPECT_EQ(hermes_profiles(home.path().string()), expected);
  // Guards the comparison above: two equally short lists would also be equal.
  EXPECT_EQ(expected.size(), 3u);

  TempDir empty;
  EXPECT_TRUE(hermes_profiles(empty.path().string()).empty());
}

TEST(DetectAgentClients, RunsTheChecksInOrderAndReadsHermesFromDisk) {
  TempDir home;
  fs::create_directories(home.path() / ".hermes" / "profiles" / "work");
  write_file(home.path() / ".hermes" / "config.yaml", "# http://127.0.0.1:8791/mcp\n");

  std::vector<std::string> calls;
  AgentClientChecks checks;
  checks.claude_found = [&] {
    calls.push_back("claude_found");
    return true;
  };
  // The found and connected answers are made to disagree for both clients, which shows that the
  // connected check runs even when the client was not found.
  checks.claude_connected = [&](const std::string& h) {
    calls.push_back("claude_connected " + h);
    return false;
  };
  checks.codex_found = [&] {
    calls.push_back("codex_found");
    return false;
  };
  checks.codex_connected = [&](const std::string& h) {
    calls.push_back("codex_connected " + h);
    return true;
  };
  const DetectedClients found = detect_agent_clients_for_home(home.path().string(), checks);
  const std::string h = home.path().string();
  EXPECT_EQ(calls, (Names{"claude_found", "claude_connected " + h, "codex_found",
                          "codex_connected " + h}));
  // Hermes counts as connected through the commented address in config.yaml. Comparing the dumped
  // text also fixes the order of the JSON keys.
  EXPECT_EQ(to_json(found).dump(),
            "{\"claude\":true,\"claude_connected\":false,\"codex\":false,\"codex_connected\":true,"
            "\"hermes\":true,\"hermes_connected\":true,\"hermes_profiles\":[\"work\"]}");

  TempDir bare;
  // Checks left unset count as false.
  const DetectedClients none = detect_agent_clients_for_home(bare.path().string(), {});
  EXPECT_EQ(
      to_json(none).dump(),
      "{\"claude\":false,\"claude_connected\":false,\"codex\":false,\"codex_connected\":false,"
      "\"hermes\":false,\"hermes_connected\":false,\"hermes_profiles\":[]}");
}

}  // namespace
}  // namespace app_lib::enable
