// The operations on the stored configuration, their checks, and what follows them.
#include "daemon/config_changes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace app_lib::daemon {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Kind = CredentialsChange::Kind;

// Shaped as a UUID because the browser rules refuse an id such as "w1".
constexpr const char* kUuid = "6f1c2b8e-4a1d-4c2e-9b7a-1234567890ab";

// The defaults pass the browser rules as they stand, so a table row overrides just the fields it
// tests.
PairingRequest request(std::string workspace_id = kUuid, std::string name = "Team", std::string token = "tsk_a",
                       std::string device = "Mac") {
  return PairingRequest{std::move(workspace_id), std::move(name), std::move(token), std::move(device), false};
}

TEST(CheckPairing, EachWayInHasItsRules) {
  struct Case {
    const char* what;
    PairingRequest request;
    PairingRules rules;
    const char* refusal;  // nullptr: accepted
    const char* stored_workspace_name;
    // Both stored names go unread in refused rows. In the accepted window row "" is a real
    // expectation: a blank device name is stored empty, while " Team " keeps its spaces.
    const char* stored_device_name;
  } cases[] = {
      {"browser, valid", request(), PairingRules::browser, nullptr, "Team", "Mac"},
      {"browser trims both names", request(kUuid, " Team ", "tsk_a", "\tMac "), PairingRules::browser, nullptr,
       "Team", "Mac"},
      {"browser wants a uuid", request("w1"), PairingRules::browser, "invalid pairing payload", "", ""},
      {"browser wants a device name", request(kUuid, "Team", "tsk_a", "  "), PairingRules::browser,
       "invalid pairing payload", "", ""},
      {"browser wants a workspace name", request(kUuid, " "), PairingRules::browser, "invalid pairing payload", "",
       ""},
      {"browser wants a tsk_ token", request(kUuid, "Team", "secret"), PairingRules::browser,
       "invalid pairing payload", "", ""},
      {"window takes any id and names", request("w1", " Team ", "tsk_", "  "), PairingRules::window, nullptr,
       " Team ", ""},
      {"window wants a tsk_ token", request("w1", "Team", "abc"), PairingRules::window,
       "유효한 Teskaron 토큰이 아닙니다", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto checked = check_pairing(c.request, c.rules);
    if (c.refusal != nullptr) {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error(), c.refusal);
      continue;
    }
    ASSERT_TRUE(checked.ok()) << checked.error();
    EXPECT_EQ(checked->change().workspace_name, c.stored_workspace_name);
    EXPECT_EQ(checked->change().device_name, c.stored_device_name);
    EXPECT_EQ(checked->change().token, c.request.token);  // as received
  }
}

class ConfigChangesTest : public ::testing::Test {
 protected:
  ConfigChangesTest()
      : daemon_(Daemon::load(dir_.path())),
        changes_(daemon_, [this](const CredentialsChange& change) { told_.push_back(change); }) {}

  // The window rules let tests use short ids such as "b", which the browser rules would refuse. A
  // failed ASSERT here returns from this helper only, and the calling test goes on.
  void pair(const std::string& id, bool make_default = false) {
    auto checked = check_pairing(PairingRequest{id, "n-" + id, "tsk_" + id, "Mac", make_default}, PairingRules::window);
    ASSERT_TRUE(checked.ok());
    ASSERT_TRUE(changes_.pair(*checked).ok());
  }

  // Declaration order matters: members are built top down and destroyed bottom up, so the folder
  // exists before Daemon::load reads it, and told_ outlives the changes_ whose listener writes to
  // it.
  TempDir dir_;
  std::shared_ptr<Daemon> daemon_;
  std::vector<CredentialsChange> told_;
  ConfigChanges changes_;
};

TEST_F(ConfigChangesTest, RemovingTheDefaultChoosesTheNextOneInIdOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> paired;  // the first is the default
    std::string removed;
    std::optional<std::string> next_default;
  } cases[] = {
      {"the default of three", {"b", "c", "a"}, "b", "a"},
      {"the default, the first id", {"a", "c", "b"}, "a", "b"},
      {"not the default", {"b", "a"}, "a", "b"},
      {"the last one", {"a"}, "a", std::nullopt},
      {"one never stored", {"a"}, "zz", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // Emptying the record in memory gives each row a fresh start without a new folder; the next
      // pairing writes the whole record over the previous row's file. The inner scope releases the
      // lock before pair() needs it.
      auto guard = daemon_->lock();
      guard.config() = StoredConfig{};
    }
    for (std::size_t i = 0; i < c.paired.size(); ++i) pair(c.paired[i], i == 0);
    told_.clear();
    ASSERT_TRUE(changes_.remove_workspace(c.removed).ok());
    const auto stored = daemon_->snapshot();
    // Order is by id, not by pairing: with "b", "c", "a" paired and "b" removed, "a" takes over
    // although "c" was paired earlier.
    EXPECT_EQ(stored.default_workspace_id, c.next_default);
    EXPECT_FALSE(stored.tokens.contains(c.removed));
    EXPECT_FALSE(stored.workspace_names.contains(c.removed));
    EXPECT_EQ(decode_config(testing::read_file(daemon_->path())).value(), stored);  // on disk
    // The count is taken after the removal, so three workspaces give 2 and the last one gives 0.
    // Removing the unknown "zz" still tells once, with 1.
    EXPECT_EQ(told_, (std::vector<CredentialsChange>{{Kind::workspace_removed, stored.tokens.size()}}));
  }
}

TEST_F(ConfigChangesTest, EachOperationTellsOnceAndTheNameTellsNothing) {
  pair("w1");
  ASSERT_TRUE(changes_.store_folder_credential("tsc_k", "tsk_f").ok());
  ASSERT_TRUE(changes_.rename_device("  Laptop \n").ok());
  // Each refused call has one bad part, a token without "tsk_" or a key without "tsc_", and adds
  // no notice to told_.
  EXPECT_FALSE(changes_.store_folder_credential("tsc_k", "nope").ok());
  EXPECT_FALSE(changes_.store_folder_credential("k", "tsk_f").ok());
  EXPECT_EQ(told_, (std::vector<CredentialsChange>{{Kind::workspace_paired, 1}, {Kind::folder_credential_stored, 1}}));
  EXPECT_EQ(daemon_->snapshot().device_name, "Laptop");
}

TEST(ConfigChanges, AFailedWriteKeepsTheChangeInMemoryAndTellsNobody) {
  TempDir dir;
  // A regular file in the parent's place makes the write fail whatever the user's permissions.
  testing::write_file(dir.path() / "blocker", "a file where a folder should be");
  auto daemon = std::make_shared<Daemon>(dir.path() / "blocker" / "daemon.json", StoredConfig{});
  int told = 0;
  ConfigChanges changes(daemon, [&](const CredentialsChange&) { ++told; });
  auto checked = check_pairing(request(), PairingRules::browser);
  ASSERT_TRUE(checked.ok());
  EXPECT_FALSE(changes.pair(*checked).ok());
  EXPECT_EQ(daemon->snapshot().tokens.count(kUuid), 1u);
  EXPECT_FALSE(changes.store_folder_credential("tsc_k", "tsk_f").ok());
  EXPECT_EQ(daemon->snapshot().folder_tokens.count("tsc_k"), 1u);
  // The workspace to remove exists only in memory, left by the failed pairing above; the removal
  // takes effect there too although it returns an error.
  EXPECT_FALSE(changes.remove_workspace(kUuid).ok());
  EXPECT_TRUE(daemon->snapshot().tokens.empty());
  EXPECT_FALSE(changes.rename_device("x").ok());
  EXPECT_EQ(told, 0);
}

// The follow-ups each change brings, in order.
TEST(FollowUps, WhatEachChangeBringsAbout) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  fs::create_directories(home / ".claude");
  const fs::path skill = home / ".claude/skills/teskaron-connect/SKILL.md";
  std::vector<std::string> calls;
  // The two launch callbacks look for the skill file when called, so their text records the order:
  // skills are installed before launch at login is enabled and removed before it is disabled.
  const auto listener = follow_ups_listener({
      .agent_home = home.string(),
      .enable_launch_at_login = [&] { calls.push_back(fs::exists(skill) ? "on (skills there)" : "on"); return base::Status(); },
      .disable_launch_at_login = [&] { calls.push_back(fs::exists(skill) ? "off" : "off (skills gone)"); return base::Status(); },
      .refresh_tray = [&] { calls.push_back("tray"); },
      .wake_runner = [&] { calls.push_back("runner"); },
  });
  // The rows share one home and depend on their order. The second expects the skill file because
  // the first installed it, and the last expects none because the removal with 0 workspaces
  // deleted it.
  struct Case {
    CredentialsChange change;
    std::vector<std::string> calls;
    bool skills_after;
  } cases[] = {
      {{Kind::workspace_paired, 1}, {"on (skills there)", "tray", "runner"}, true},
      {{Kind::folder_credential_stored, 1}, {"runner"}, true},
      {{Kind::workspace_removed, 1}, {"tray", "runner"}, true},
      {{Kind::workspace_removed, 0}, {"off (skills gone)", "tray", "runner"}, false},
      {{Kind::folder_credential_stored, 0}, {"runner"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.change.kind)) + "/" +
                 std::to_string(c.change.workspaces));
    calls.clear();
    listener(c.change);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(fs::exists(skill), c.skills_after);
  }
}

}  // namespace
}  // namespace app_lib::daemon
