#include "daemon/daemon.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <regex>
#include <thread>

#include "base/log.h"
#include "base/panic.h"
#include "support/test_support.h"

namespace app_lib::daemon {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const std::regex kInstallId("inst-[0-9a-f]{32}");

std::vector<fs::path> corrupt_copies(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename().string().starts_with("daemon.json.corrupt-")) out.push_back(e.path());
  }
  return out;
}

TEST(DaemonLoad, MissingFileCreatesDefaultsWithInstallId) {
  TempDir dir;
  auto d = Daemon::load(dir.path() / "cfg");
  const auto path = dir.path() / "cfg" / "daemon.json";
  EXPECT_EQ(d->path(), path);
  const auto snap = d->snapshot();
  ASSERT_TRUE(snap.install_id);
  EXPECT_TRUE(std::regex_match(*snap.install_id, kInstallId));
  EXPECT_EQ(snap.install_id->size(), 37u);
  auto on_disk = decode_config(testing::read_file(path));
  ASSERT_TRUE(on_disk.ok());
  EXPECT_EQ(*on_disk, snap);
  EXPECT_EQ(testing::file_mode(path), 0600u);
}

TEST(DaemonLoad, FileStatesTable) {
  struct Case {
    const char* name;
    const char* content;
    bool keeps_content;   // decoded values survive
    bool rewritten;       // file rewritten at load
    bool corrupt_copy;    // original bytes kept beside it
  } cases[] = {
      {"empty object", "{}", true, true, false},
      {"extra member", R"({"install_id":"inst-a","device_name":"d","x":1})", true, false, false},
      {"extra member, no id", R"({"device_name":"d","x":1})", true, true, false},
      {"empty install id", R"({"install_id":"","device_name":"d"})", true, false, false},
      {"wrong type", R"({"install_id":"inst-a","tokens":[]})", false, true, true},
      {"duplicate member", R"({"install_id":"inst-a","install_id":"inst-b"})", false, true, true},
      {"null map", R"({"install_id":"inst-a","folder_tokens":null})", false, true, true},
      {"not JSON", "{\"tokens\": {\"w\": \"tsk_only_copy\"", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.path() / "daemon.json";
    testing::write_file(path, c.content);
    auto d = Daemon::load(dir.path());
    const auto snap = d->snapshot();
    ASSERT_TRUE(snap.install_id);
    EXPECT_EQ(snap.device_name.has_value(), c.keeps_content && std::string(c.content).find("device_name") != std::string::npos);
    const std::string after = testing::read_file(path);
    EXPECT_EQ(after != c.content, c.rewritten);
    if (c.rewritten) {
      EXPECT_EQ(after, encode_config(snap));
    }
    const auto copies = corrupt_copies(dir.path());
    ASSERT_EQ(copies.size(), c.corrupt_copy ? 1u : 0u);
    if (c.corrupt_copy) {
      EXPECT_EQ(testing::read_file(copies[0]), c.content);
      EXPECT_EQ(testing::file_mode(copies[0]), 0600u);
      EXPECT_TRUE(std::regex_match(*snap.install_id, kInstallId));
    }
  }
}

// Something that is not a regular file at daemon.json (a FIFO, which would block an
// open until a writer came) is an unreadable file: start-up goes on with the defaults and
// puts it aside, as for any file it cannot read.
TEST(DaemonLoad, AFifoAtTheFileIsUnreadableAndNeverWaitedOn) {
  TempDir dir;
  const fs::path path = dir.path() / "daemon.json";
  testing::make_fifo(path);
  std::shared_ptr<Daemon> d;
  ASSERT_TRUE(testing::returns_without_waiting({path}, [&] { d = Daemon::load(dir.path()); }));
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->snapshot().install_id.has_value());
  EXPECT_EQ(fs::status(path).type(), fs::file_type::regular);
  EXPECT_EQ(*decode_config(testing::read_file(path)), d->snapshot());
  const auto aside = corrupt_copies(dir.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(fs::symlink_status(aside[0]).type(), fs::file_type::fifo);
}

TEST(DaemonLoad, EmptyInstallIdStays) {
  TempDir dir;
  testing::write_file(dir.path() / "daemon.json", R"({"install_id":""})");
  EXPECT_EQ(Daemon::load(dir.path())->snapshot().install_id, std::optional<std::string>(""));
}

TEST(DaemonLoad, UndecodableFileWarnsWhereTheCopyIs) {
  TempDir dir;
  testing::write_file(dir.path() / "daemon.json", "garbage");
  std::vector<std::string> warnings;
  base::LogCapture cap([&](base::LogLevel level, std::string_view, std::string_view m) {
    if (level == base::LogLevel::warn) warnings.emplace_back(m);
  });
  Daemon::load(dir.path());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(corrupt_copies(dir.path()).at(0).string()), std::string::npos);
}

TEST(DaemonLoad, ReadOnlyFolderRunsInMemoryAndEveryChangeReportsTheError) {
  TempDir dir;
  testing::ReadOnlyDir read_only(dir.path());
  if (!read_only.active()) GTEST_SKIP() << "cannot make a folder read-only here";
  auto d = Daemon::load(dir.path());
  EXPECT_TRUE(d->snapshot().install_id.has_value());
  EXPECT_FALSE(fs::exists(dir.path() / "daemon.json"));

  auto st = d->update(PairingChange{"w1", "tsk_a", "팀", "mac", false});
  EXPECT_FALSE(st.ok());
  st = d->update(AgentChoiceChange{"tsc_k", base::Json{{"agent_node_id", "n1"}}});
  EXPECT_FALSE(st.ok());
  // The changes live on in memory.
  const auto snap = d->snapshot();
  EXPECT_EQ(snap.tokens.at("w1"), "tsk_a");
  EXPECT_EQ(snap.pending_agent_choices.at("tsc_k"), R"({"agent_node_id":"n1"})");
  // Token resolution ignores the failed write of a pending key.
  EXPECT_EQ(d->token_for("tsc_new", std::nullopt).value(), "tsk_a");
  EXPECT_EQ(d->snapshot().pending_folder_keys, (std::vector<std::string>{"tsc_new"}));
}

// The relay records a new connection key on its way to the credential; when that write
// fails (here: the folder is a regular file, which stops the super-user too) the answer
// still comes from memory, and the failure is a warning record naming the file, written
// once per key and not while the lock is held.
TEST(TokenForUnwritable, FailedWriteOfAPendingKeyIsReportedAndTheLookUpGoesOn) {
  TempDir dir;
  testing::write_file(dir.path() / "file", "");
  StoredConfig config;
  config.tokens["w1"] = "tsk_a";
  config.default_workspace_id = "w1";
  auto d = std::make_shared<Daemon>(dir.path() / "file" / "daemon.json", config);
  std::vector<std::string> warnings;
  base::LogCapture cap([&](base::LogLevel level, std::string_view, std::string_view m) {
    if (level != base::LogLevel::warn) return;
    // The lock is free again when the record is written.
    EXPECT_NO_THROW(d->snapshot());
    warnings.emplace_back(m);
  });
  EXPECT_EQ(d->token_for("tsc_new", std::nullopt).value(), "tsk_a");
  ASSERT_TRUE(d->wait_for_writes());
  EXPECT_EQ(d->token_for("tsc_new", std::nullopt).value(), "tsk_a");
  EXPECT_EQ(d->token_for(std::nullopt, std::string("w1")).value(), "tsk_a");
  ASSERT_TRUE(d->wait_for_writes());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("teskaron daemon could not write " + (dir.path() / "file" / "daemon.json").string() + ": ", 0),
            0u)
      << warnings[0];
  EXPECT_EQ(d->snapshot().pending_folder_keys, (std::vector<std::string>{"tsc_new"}));
}

TEST(DaemonUpdate, PairingChange) {
  TempDir dir;
  auto d = Daemon::load(dir.path());
  ASSERT_TRUE(d->update(PairingChange{"w1", "tsk_1", "one", "mac", false}).ok());
  EXPECT_EQ(d->snapshot().default_workspace_id, std::optional<std::string>("w1"));
  // A second workspace without the flag does not take the default; with it, it does.
  ASSERT_TRUE(d->update(PairingChange{"w2", "tsk_2", "two", "mac2", false}).ok());
  EXPECT_EQ(d->snapshot().default_workspace_id, std::optional<std::string>("w1"));
  ASSERT_TRUE(d->update(PairingChange{"w2", "tsk_2b", "two b", "mac3", true}).ok());
  const auto snap = d->snapshot();
  EXPECT_EQ(snap.default_workspace_id, std::optional<std::string>("w2"));
  EXPECT_EQ(snap.tokens.at("w2"), "tsk_2b");
  EXPECT_EQ(snap.workspace_names.at("w2"), "two b");
  EXPECT_EQ(snap.device_name, std::optional<std::string>("mac3"));
  // Written before the call returned.
  EXPECT_EQ(*decode_config(testing::read_file(d->path())), snap);
}

TEST(DaemonUpdate, AgentChoiceIsCompactJson) {
  TempDir dir;
  auto d = Daemon::load(dir.path());
  ASSERT_TRUE(d->update(AgentChoiceChange{"tsc_k", base::Json{{"new_agent_name", "리뷰 봇"}}}).ok());
  EXPECT_EQ(d->snapshot().pending_agent_choices.at("tsc_k"), R"({"new_agent_name":"리뷰 봇"})");
}

// A device with one default workspace "w1", a second workspace "w2" and one enabled folder.
class TokenFor : public ::testing::Test {
 protected:
  void SetUp() override {
    StoredConfig c;
    c.install_id = "inst-x";
    c.default_workspace_id = "w1";
    c.tokens = {{"w1", "tsk_w1"}, {"w2", "tsk_w2"}};
    c.folder_tokens = {{"tsc_known", "tsk_folder"}};
    ASSERT_TRUE(persist(dir.path() / "daemon.json", c).ok());
    d = Daemon::load(dir.path());
  }
  TempDir dir;
  std::shared_ptr<Daemon> d;
};

const std::string kNotConnected = "이 기기가 아직 Teskaron에 연결되지 않았습니다. 데스크탑 설정에서 기기를 연결하세요.";
const std::string kNoDefaultToken = "기본 워크스페이스의 자격증명이 없습니다. 데스크탑 설정에서 다시 연결하세요.";
std::string pinned_message(const std::string& w) {
  return "이 폴더는 워크스페이스 " + w +
         " 에 핀되어 있지만 이 기기에 해당 자격증명이 없습니다. Teskaron 데스크탑 설정에서 그 워크스페이스를 연결하세요.";
}

TEST_F(TokenFor, PrecedenceTable) {
  using O = std::optional<std::string>;
  struct Case {
    O key, workspace;
    bool ok;
    std::string expected;  // token or message
    std::vector<std::string> pending_after;
  } cases[] = {
      {"tsc_known", "w2", true, "tsk_folder", {}},
      {"tsc_known", std::nullopt, true, "tsk_folder", {}},
      {std::nullopt, "w2", true, "tsk_w2", {}},
      {std::nullopt, std::nullopt, true, "tsk_w1", {}},
      {"other_key", std::nullopt, true, "tsk_w1", {}},   // not "tsc_": not recorded
      {"tsc", std::nullopt, true, "tsk_w1", {}},         // too short for the prefix
      {"TSC_upper", std::nullopt, true, "tsk_w1", {}},   // prefix is case-sensitive
      {std::nullopt, "", false, pinned_message(""), {}},
      {std::nullopt, "w9", false, pinned_message("w9"), {}},
      {"tsc_new", "w2", true, "tsk_w2", {"tsc_new"}},
      {"tsc_new", std::nullopt, true, "tsk_w1", {"tsc_new"}},  // recorded once only
      {"tsc_", "w9", false, pinned_message("w9"), {"tsc_new", "tsc_"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key.value_or("-") + " / " + c.workspace.value_or("-"));
    auto r = d->token_for(c.key, c.workspace);
    ASSERT_EQ(r.ok(), c.ok);
    EXPECT_EQ(r.ok() ? r.value() : r.error(), c.expected);
    EXPECT_EQ(d->snapshot().pending_folder_keys, c.pending_after);
  }
  ASSERT_TRUE(d->wait_for_writes());
  EXPECT_EQ(decode_config(testing::read_file(d->path()))->pending_folder_keys,
            (std::vector<std::string>{"tsc_new", "tsc_"}));
}

TEST_F(TokenFor, UnknownKeyRepeatedIsWrittenOnce) {
  ASSERT_TRUE(d->token_for(std::string("tsc_repeated"), std::nullopt).ok());
  ASSERT_TRUE(d->wait_for_writes());
  struct stat first {};
  ASSERT_EQ(::stat(d->path().c_str(), &first), 0);
  // Far enough apart that a rewrite would show in the modification time.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (int i = 0; i < 99; ++i) ASSERT_TRUE(d->token_for(std::string("tsc_repeated"), std::nullopt).ok());
  ASSERT_TRUE(d->wait_for_writes());
  struct stat after {};
  ASSERT_EQ(::stat(d->path().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, first.st_ino);  // a rewrite renames a new file over it
  EXPECT_EQ(after.st_mtim.tv_sec, first.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
  EXPECT_EQ(d->snapshot().pending_folder_keys, std::vector<std::string>{"tsc_repeated"});
  EXPECT_EQ(decode_config(testing::read_file(d->path()))->pending_folder_keys,
            std::vector<std::string>{"tsc_repeated"});
}

// Keys arrive in requests anyone on the machine can make: the list waiting for the user
// keeps the newest, the oldest going first, and the file stays small.
TEST_F(TokenFor, PendingKeysAreBoundedTheOldestGoingFirst) {
  const auto key = [](std::size_t i) { return "tsc_" + std::to_string(100000 + i); };
  const std::size_t sent = 3 * kPendingFolderKeysLimit;
  for (std::size_t i = 0; i < sent; ++i) ASSERT_EQ(d->token_for(key(i), std::nullopt).value(), "tsk_w1");
  std::vector<std::string> newest;
  for (std::size_t i = sent - kPendingFolderKeysLimit; i < sent; ++i) newest.push_back(key(i));
  EXPECT_EQ(d->snapshot().pending_folder_keys, newest);
  ASSERT_TRUE(d->wait_for_writes());
  EXPECT_EQ(decode_config(testing::read_file(d->path()))->pending_folder_keys, newest);
  // A key already waiting keeps its place; the folder credentials are untouched.
  ASSERT_TRUE(d->token_for(key(sent - 1), std::nullopt).ok());
  EXPECT_EQ(d->snapshot().pending_folder_keys, newest);
  EXPECT_EQ(d->snapshot().folder_tokens.size(), 1u);
}

// The relay looks up credentials on the server's event loop: the look-up never writes the
// file on the calling thread, and never waits for a write to the disk in progress.
TEST_F(TokenFor, ANewPendingKeyIsWrittenOffTheCallingThread) {
  std::set<std::thread::id> writers;
  std::mutex writers_mutex;
  // A write that fails is recorded by the thread that made it: the folder here is a
  // regular file, so every write fails.
  testing::TempDir elsewhere;
  testing::write_file(elsewhere.path() / "file", "");
  auto unwritable = std::make_shared<Daemon>(elsewhere.path() / "file" / "daemon.json", StoredConfig{});
  base::LogCapture cap([&](base::LogLevel, std::string_view, std::string_view) {
    const std::lock_guard lock(writers_mutex);
    writers.insert(std::this_thread::get_id());
  });
  for (int i = 0; i < 20; ++i) (void)unwritable->token_for("tsc_k" + std::to_string(i), std::nullopt);
  ASSERT_TRUE(unwritable->wait_for_writes());
  const std::lock_guard lock(writers_mutex);
  EXPECT_FALSE(writers.empty());
  EXPECT_EQ(writers.count(std::this_thread::get_id()), 0u);
}

// The write tasks copy the record and write it outside the lock; a change written in
// place under the lock meanwhile is never overwritten by an older copy.
TEST_F(TokenFor, WritesLeftToATaskNeverLandOverANewerRecord) {
  ASSERT_TRUE(d->token_for("tsc_first", std::nullopt).ok());
  ASSERT_TRUE(d->wait_for_writes());
  EXPECT_EQ(decode_config(testing::read_file(d->path()))->pending_folder_keys, std::vector<std::string>{"tsc_first"});
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(d->token_for("tsc_more" + std::to_string(i), std::nullopt).ok());
    ASSERT_TRUE(d->update(PairingChange{"w" + std::to_string(i), "tsk_" + std::to_string(i), "n", "mac", false}).ok());
    // What the update wrote is on disk at once, whatever a task still has to write.
    EXPECT_EQ(decode_config(testing::read_file(d->path()))->tokens.count("w" + std::to_string(i)), 1u);
  }
  ASSERT_TRUE(d->wait_for_writes());
  EXPECT_EQ(*decode_config(testing::read_file(d->path())), d->snapshot());
}

TEST(TokenForUnpaired, MessagesForFreshAndBrokenDefaults) {
  TempDir dir;
  auto d = Daemon::load(dir.path());
  auto r = d->token_for(std::nullopt, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kNotConnected);

  TempDir dir2;
  testing::write_file(dir2.path() / "daemon.json", R"({"install_id":"i","default_workspace_id":"gone","tokens":{"w":"tsk_w"}})");
  auto d2 = Daemon::load(dir2.path());
  r = d2->token_for(std::nullopt, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kNoDefaultToken);
}

// What is derived from the record (the /health body) is kept while the revision holds, so
// the revision must move with every change, however it is made, and with nothing else.
TEST(DaemonRevision, MovesOnWithEveryChangeAndOnlyThen) {
  TempDir dir, other_dir;
  auto d = Daemon::load(dir.path());
  auto other = Daemon::load(other_dir.path());
  EXPECT_NE(d->revision(), 0u);
  EXPECT_NE(d->revision(), other->revision());

  ASSERT_TRUE(d->update(PairingChange{"w1", "tsk_w1", "One", "Mac", true}));
  std::uint64_t seen = d->revision();
  const auto moved = [&] {
    const bool m = d->revision() != seen;
    seen = d->revision();
    return m;
  };
  // Reading, in every way the program reads.
  (void)d->snapshot();
  (void)d->runner_credentials();
  ASSERT_TRUE(d->token_for(std::nullopt, std::nullopt).ok());
  ASSERT_TRUE(d->token_for(std::nullopt, std::string("w1")).ok());
  ASSERT_FALSE(d->token_for(std::nullopt, std::string("w9")).ok());
  ASSERT_TRUE(d->token_for(std::string("not_a_key"), std::nullopt).ok());
  { const auto guard = d->lock(); EXPECT_EQ(guard.config().tokens.size(), 1u); }
  EXPECT_FALSE(moved());

  // A new folder key is recorded by the look-up; the same key again changes nothing.
  ASSERT_TRUE(d->token_for(std::string("tsc_new"), std::nullopt).ok());
  EXPECT_TRUE(moved());
  ASSERT_TRUE(d->token_for(std::string("tsc_new"), std::nullopt).ok());
  EXPECT_FALSE(moved());

  ASSERT_TRUE(d->update(PairingChange{"w2", "tsk_w2", "Two", "Mac", false}));
  EXPECT_TRUE(moved());
  {  // a change through the guard, written or not
    auto guard = d->lock();
    guard.config().device_name = "Renamed";
  }
  EXPECT_TRUE(moved());
  EXPECT_NE(d->revision(), other->revision());
}

TEST(RunnerCredentials, WorkspacesBeforeFolders) {
  TempDir dir;
  testing::write_file(dir.path() / "daemon.json",
                      R"({"install_id":"i","tokens":{"w":"tsk_w"},"folder_tokens":{"tsc_b":"tsk_b","tsc_a":"tsk_a"}})");
  auto creds = Daemon::load(dir.path())->runner_credentials();
  ASSERT_EQ(creds.size(), 3u);
  EXPECT_EQ(creds[0], (RunnerCredential{"workspace:w", "tsk_w"}));
  EXPECT_TRUE(creds[1].first.starts_with("folder:tsc_"));
  EXPECT_TRUE(creds[2].first.starts_with("folder:tsc_"));
  EXPECT_TRUE(Daemon::load(TempDir().path())->runner_credentials().empty());
}

TEST(RemoteUrl, EnvironmentOverride) {
  base::ServiceSettings s = base::ServiceSettings::builtin();
  s.cloud_mcp_url = "https://mcp.example.test/mcp";
  {
    testing::ScopedEnv env("TESKARON_MCP_REMOTE", std::nullopt);
    EXPECT_EQ(remote_url(s), "https://mcp.example.test/mcp");
  }
  {
    testing::ScopedEnv env("TESKARON_MCP_REMOTE", "");
    EXPECT_EQ(remote_url(s), "");
  }
  {
    testing::ScopedEnv env("TESKARON_MCP_REMOTE", "http://127.0.0.1:9/mcp");
    EXPECT_EQ(remote_url(s), "http://127.0.0.1:9/mcp");
  }
  {
    testing::ScopedEnv env("TESKARON_MCP_REMOTE", "\xff\xfe");
    EXPECT_EQ(remote_url(s), "https://mcp.example.test/mcp");
  }
}

TEST(BuiltinSettings, CloudMcpUrlShape) {
  const auto& s = base::ServiceSettings::builtin();
  EXPECT_TRUE(s.cloud_mcp_url.starts_with("https://mcp.")) << s.cloud_mcp_url;
  EXPECT_TRUE(s.cloud_mcp_url.ends_with("/mcp"));
  EXPECT_TRUE(s.update_endpoint.ends_with("/desktop-releases/{{target}}/{{arch}}/latest.json"));
  EXPECT_EQ(s.update_public_key.size(), 152u);
}

TEST(AppConfigDir, XdgThenHome) {
  {
    testing::ScopedEnv xdg("XDG_CONFIG_HOME", "/x/cfg");
    testing::ScopedEnv home("HOME", "/h");
    EXPECT_EQ(app_config_dir(), fs::path("/x/cfg/app.teskaron.desktop"));
  }
  {
    testing::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    testing::ScopedEnv home("HOME", "/h");
    EXPECT_EQ(app_config_dir(), fs::path("/h/.config/app.teskaron.desktop"));
  }
  {
    testing::ScopedEnv xdg("XDG_CONFIG_HOME", "relative");  // not absolute: ignored
    testing::ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(app_config_dir(), fs::path());
  }
}

TEST(ConfigLock, ExceptionWhileHeldPoisonsForEveryone) {
  TempDir dir;
  auto d = Daemon::load(dir.path());
  std::thread t([&] {
    base::run_thread_body(daemon::kLogTarget, [&] {
      auto guard = d->lock();
      guard.config().device_name = "half";
      throw std::runtime_error("died while holding the lock");
    });
  });
  t.join();
  auto expect_panic = [](auto&& fn) {
    try {
      fn();
      ADD_FAILURE() << "expected a panic";
    } catch (const base::Panic& p) {
      EXPECT_STREQ(p.what(), "daemon config lock");
    }
  };
  expect_panic([&] { (void)d->snapshot(); });
  expect_panic([&] { (void)d->token_for(std::nullopt, std::nullopt); });
  expect_panic([&] { (void)d->update(AgentChoiceChange{"k", base::Json::object()}); });
  expect_panic([&] { (void)d->runner_credentials(); });
}

TEST(ConfigLock, NormalReleaseDoesNotPoison) {
  TempDir dir;
  auto d = Daemon::load(dir.path());
  {
    auto guard = d->lock();
    guard.config().device_name = "x";
    ASSERT_TRUE(guard.persist().ok());
  }
  // An exception in flight before the lock was taken does not count against it.
  try {
    struct Unwinder {
      Daemon& d;
      ~Unwinder() { (void)d.snapshot(); }
    } u{*d};
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(d->snapshot().device_name, std::optional<std::string>("x"));
}

TEST(DaemonConcurrency, ManyThreadsLoseNoChange) {
  TempDir dir;
  auto d = Daemon::load(dir.path());
  ASSERT_TRUE(d->update(PairingChange{"w0", "tsk_0", "zero", "mac", true}).ok());
  constexpr int kThreads = 8, kRounds = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        if (!d->update(PairingChange{"w" + id, "tsk_" + id, "n", "mac", false}).ok()) ++failures;
        if (!d->token_for("tsc_" + id, std::nullopt).ok()) ++failures;
        if (!d->token_for(std::nullopt, "w" + id).ok()) ++failures;
        if (d->snapshot().tokens.empty()) ++failures;
        if (d->runner_credentials().empty()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(d->wait_for_writes());
  EXPECT_EQ(failures.load(), 0);
  const auto snap = d->snapshot();
  EXPECT_EQ(snap.tokens.size(), 1u + kThreads * kRounds);
  // More keys came than are kept: the list is full, each key in it once.
  static_assert(kThreads * kRounds > kPendingFolderKeysLimit);
  EXPECT_EQ(snap.pending_folder_keys.size(), kPendingFolderKeysLimit);
  EXPECT_EQ(std::set<std::string>(snap.pending_folder_keys.begin(), snap.pending_folder_keys.end()).size(),
            kPendingFolderKeysLimit);
  // The last write, whichever thread's change started it, holds the final record.
  EXPECT_EQ(*decode_config(testing::read_file(d->path())), snap);
}

}  // namespace
}  // namespace app_lib::daemon

namespace app_lib::daemon {
namespace {

// A file load could not use shows as a problem naming where its content went; the device
// starts unpaired.
TEST(DaemonProblems, ASetAsideFileIsAProblemNamingTheCopy) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "daemon.json", "{ not json");
  auto d = Daemon::load(dir.path());
  ASSERT_TRUE(d->set_aside());
  auto problems = std::make_shared<base::ProblemList>();
  d->set_problems(problems);
  const auto now = problems->snapshot();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].code, base::problem::kConfigSetAside);
  EXPECT_NE(now[0].message.find(d->set_aside_copy().string()), std::string::npos) << now[0].message;
  EXPECT_TRUE(d->set_aside_copy().filename().string().starts_with("daemon.json.corrupt-"));
  EXPECT_FALSE(now[0].remedy.empty());

  // A file that reads well is no problem.
  testing::TempDir fine;
  auto ok = Daemon::load(fine.path());
  auto none = std::make_shared<base::ProblemList>();
  ok->set_problems(none);
  EXPECT_FALSE(ok->set_aside());
  EXPECT_TRUE(none->snapshot().empty());
}

// A write that fails keeps the change in memory, says so in Korean with the system's
// text after ": ", shows the problem, and is tried again until it succeeds.
TEST(DaemonProblems, AnUnwritableConfigurationIsAProblemUntilAWriteSucceeds) {
  testing::TempDir dir;
  auto d = Daemon::load(dir.path());
  auto problems = std::make_shared<base::ProblemList>();
  d->set_problems(problems);
  // A folder where the file should be: the rename over it fails.
  const auto path = d->path();
  fs::remove(path);
  fs::create_directory(path);
  const auto failed = d->update(AgentChoiceChange{"tsc_abcdefghijkl", base::Json{{"new_agent_name", "리뷰어"}}});
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().starts_with("설정 파일을 저장하지 못했습니다. 변경은 적용되었지만 다시 시작하면 사라지며"))
      << failed.error();
  EXPECT_NE(failed.error().find(": "), std::string::npos);
  EXPECT_EQ(d->snapshot().pending_agent_choices.count("tsc_abcdefghijkl"), 1u);  // in effect
  ASSERT_TRUE(problems->has(base::problem::kConfigUnwritable));
  EXPECT_NE(problems->snapshot()[0].message.find(path.string()), std::string::npos);

  // Still failing: still a problem.
  EXPECT_FALSE(d->retry_write().ok());
  EXPECT_TRUE(problems->has(base::problem::kConfigUnwritable));
  // The way is free again: the retry writes the record that is in effect.
  fs::remove(path);
  ASSERT_TRUE(d->retry_write().ok());
  EXPECT_FALSE(problems->has(base::problem::kConfigUnwritable));
  const auto on_disk = decode_config(testing::read_file(path));
  ASSERT_TRUE(on_disk.ok());
  EXPECT_EQ(on_disk->pending_agent_choices.count("tsc_abcdefghijkl"), 1u);
  // Nothing to write: no write.
  EXPECT_TRUE(d->retry_write().ok());
}

}  // namespace
}  // namespace app_lib::daemon
