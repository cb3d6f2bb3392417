// The one folder enablement behind /enable and the window's enable_folder: what it checks,
// which clients it configures and what it records, before each front door words it.
#include "daemon/folder_enablement.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.h"

namespace app_lib::daemon {
namespace {

namespace fs = std::filesystem;

// SetUp pairs this workspace, so a request naming it gets past the pairing check.
constexpr const char* kWorkspace = "6f1c2b8e-4a1d-4c2e-9b7a-1234567890ab";

// Gives a test a fresh directory tree: an empty project folder, a home where detection finds one
// client, and a daemon with one paired workspace. Results are judged by the files in the folder
// and by the daemon's snapshot.
class FolderEnablementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home());
    fs::create_directories(folder());
    fs::create_directories(home() / ".codex");  // only Codex is installed
    daemon_ = Daemon::load(dir_.path() / "cfg");
    // A fatal failure here keeps the test body from running, so a broken pairing does not show up
    // as a wrong enablement result.
    ASSERT_TRUE(daemon_->update(PairingChange{kWorkspace, "tsk_a", "A", "Mac", true}));
  }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path folder() const { return dir_.path() / "project"; }

  // Declared before daemon_ and therefore destroyed after it, so the directory is still there when
  // this reference to the daemon goes.
  testing::TempDir dir_;
  std::shared_ptr<Daemon> daemon_;
};

TEST_F(FolderEnablementTest, ClientsGivenOrDetected) {
  struct Case {
    const char* name;
    // nullopt and an empty list are different inputs at this level: the first asks for detection,
    // the second names no client and ends in an error. The /enable route treats both as detection.
    std::optional<std::vector<std::string>> clients;
    std::vector<std::string> files;  // relative to the folder; empty: the no-clients error
  };
  const Case cases[] = {
      {"nothing named: the detected ones", std::nullopt, {".codex/config.toml"}},
      {"named: those alone", std::vector<std::string>{"claude"}, {".mcp.json"}},
      {"an empty list enables nothing", std::vector<std::string>{}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder, so whatever the previous case wrote has to go first. remove_all
    // accepts a path that does not exist, which covers the first case.
    fs::remove_all(folder() / ".mcp.json");
    fs::remove_all(folder() / ".codex");
    auto r = enable_folder(*daemon_, FolderEnablement{.folder = folder().string(), .clients = c.clients},
                           home().string());
    if (c.files.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), enable::kNoClients);
      EXPECT_TRUE(r.code().generic());
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    // The answer lists full paths, so the expected ones are built from the same folder; the vector
    // comparison also fixes their order.
    std::vector<std::string> want;
    for (const auto& f : c.files) want.push_back((folder() / f).string());
    EXPECT_EQ(r->files, want);
  }
}

TEST_F(FolderEnablementTest, UnpairedWorkspaceIsRefusedBeforeAnythingIsWritten) {
  // Folder, client and agent choice are all usable, which leaves the workspace id as the one
  // reason to refuse. The choice is included so that the snapshot check below has something that
  // could have been recorded.
  auto r = enable_folder(*daemon_,
                         FolderEnablement{.folder = folder().string(),
                                          .clients = std::vector<std::string>{"claude"},
                                          .workspace_id = "00000000-0000-4000-8000-000000000009",
                                          .agent_choice = base::Json{{"agent_node_id", "n1"}}},
                         home().string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.code(), FolderEnablementError::workspace_not_paired);
  EXPECT_TRUE(fs::is_empty(folder()));
  EXPECT_TRUE(daemon_->snapshot().pending_agent_choices.empty());

  // A paired workspace goes through and pins the entries.
  auto ok = enable_folder(*daemon_,
                          FolderEnablement{.folder = folder().string(),
                                           .clients = std::vector<std::string>{"claude"},
                                           .workspace_id = kWorkspace},
                          home().string());
  ASSERT_TRUE(ok) << ok.error();
  // Finding the id in the written text shows that the configuration names the workspace, not just
  // that a file exists.
  EXPECT_NE(testing::read_file(folder() / ".mcp.json").find(kWorkspace), std::string::npos);
}

TEST_F(FolderEnablementTest, AgentChoiceIsRecordedOnlyAfterASuccess) {
  const base::Json choice{{"new_agent_name", "리뷰 봇"}};
  // The folder was not created, so the call fails with a valid choice in hand; recording the
  // choice before checking the folder would leave an entry behind.
  auto failed = enable_folder(*daemon_,
                              FolderEnablement{.folder = (dir_.path() / "missing").string(),
                                               .clients = std::vector<std::string>{"claude"},
                                               .agent_choice = choice},
                              home().string());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), enable::kFolderNotFound);
  EXPECT_TRUE(daemon_->snapshot().pending_agent_choices.empty());

  auto r = enable_folder(*daemon_,
                         FolderEnablement{.folder = folder().string(), .clients = std::nullopt, .agent_choice = choice},
                         home().string());
  ASSERT_TRUE(r) << r.error();
  // The choice is filed under the connection key just returned, as compact JSON text with the
  // Korean name unescaped. A choice under another key would make at() throw and fail the test.
  EXPECT_EQ(daemon_->snapshot().pending_agent_choices.at(r->connection_key), R"({"new_agent_name":"리뷰 봇"})");
}

}  // namespace
}  // namespace app_lib::daemon
