// The window's commands through the one dispatch table: arguments, answers, errors and
// what each command touches (the stored configuration, recipes, launch at login, tray).
#include <gtest/gtest.h>

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "commands/command_table.h"
#include "daemon/routes.h"
#include "support/test_support.h"

namespace app_lib::commands {
namespace {

namespace fs = std::filesystem;
using Answer = base::Result<base::OrderedJson>;

// The shell's blocking pool as the commands see it: each task on a thread of its own, a
// task that throws is lost with the exception's text, and after shut-down every task is
// lost with kPoolClosed at once.
constexpr std::string_view kPoolClosed = "작업 풀이 닫혔습니다";

// Each spawned thread stays in the list, finished or not, until shutdown() joins it. The mutex
// covers both the closed flag and the list.
class TaskThreads {
 public:
  // Destroying a std::thread that has not been joined ends the process, so the destructor joins
  // whatever is left.
  ~TaskThreads() { shutdown(); }
  void spawn(std::function<void()> run, std::function<void(const std::string&)> lost) {
    std::unique_lock lock(mutex_);
    if (closed_) {
      // The lock is given up before the callback runs, because the callback is foreign code and
      // would block forever if it came back to this pool. It runs on the caller's own thread here.
      lock.unlock();
      lost(std::string(kPoolClosed));
      return;
    }
    // Started while the lock is still held: a task is either refused or in the list that
    // shutdown() joins, with no gap between the two.
    threads_.emplace_back([run = std::move(run), lost = std::move(lost)] {
      try {
        run();
      } catch (const std::exception& e) {
        // Only exceptions derived from std::exception are turned into an answer; a task must not
        // throw anything else, since that would leave the thread function and end the process.
        lost(e.what());
      }
    });
  }
  void shutdown() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      // The list is taken out under the lock but joined after it is released, so a running task
      // that calls spawn() is refused instead of blocking the join. A second shutdown finds an
      // empty list, which lets tests, TearDown and the destructor each call it.
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  std::mutex mutex_;
  bool closed_ = false;
  std::vector<std::thread> threads_;
};

// Fixture with a real daemon on a temporary configuration folder, while launch at login, the tray,
// the runner and the agent clients are replaced by functions that count or record. Tests send
// commands through call() and compare the answer, the counters and the stored configuration.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home() / ".claude");
    daemon_ = daemon::Daemon::load(config_dir());
    ctx_ = default_context(daemon_);
    // The two homes differ on purpose: this one is a made-up path, the agent home a real temporary
    // folder, so a test can tell which of them a command used.
    ctx_.shell_home = [this] { return shell_home_; };
    ctx_.agent_home = [this] { return home().string(); };
    // The real follow-up listener with counting functions behind it. The same listener is later
    // given to the loopback API, so both ways of pairing move the same counters.
    ctx_.credentials_changed = daemon::follow_ups_listener({
        .agent_home = home().string(),
        .enable_launch_at_login =
            [this] {
              ++autostart_on_;
              // Read when the listener calls, not at setup, so a test can make it fail later by
              // assigning autostart_result_.
              return autostart_result_;
            },
        .disable_launch_at_login =
            [this] {
              ++autostart_off_;
              return autostart_result_;
            },
        .refresh_tray = [this] { ++tray_refreshed_; },
        .wake_runner = [this] { ++runner_woken_; },
    });
    ctx_.spawn_blocking = [this](std::function<void()> run, std::function<void(const std::string&)> lost) {
      pool_.spawn(std::move(run), std::move(lost));
    };
    // Reports a fixed result that is easy to recognise in the answer and keeps the home it was
    // asked about.
    ctx_.agent_clients.detect = [this](const std::string& home) {
      detect_home_ = home;
      enable::DetectedClients c;
      c.codex = true;
      c.hermes_profiles = {"work"};
      return c;
    };
    ctx_.agent_clients.connect = [this](const ConnectAgentRequest& request,
                                        const std::string& home) -> base::Result<AgentMcpConnectResult> {
      connect_home_ = home;
      // A request for the browser hand-off would show up as a suffix in the record, so comparing
      // plain client names also proves that none was asked for.
      connect_requests_.push_back(request.client + (request.browser_handoff ? " handoff" : ""));
      // Gives the tests a way to make a task die on a pool thread and so reach the lost callback.
      if (request.client == "throws") throw std::runtime_error("boom");
      return AgentMcpConnectResult{.client = request.client, .connected = true, .authorization_url = {}};
    };
  }
  // Joins the pool threads while all members still exist. Waiting for the pool's destructor would
  // be too late: members declared after pool_ are destroyed before it, and the tasks use them.
  void TearDown() override { pool_.shutdown(); }

  fs::path home() const { return dir_.path() / "home"; }
  fs::path config_dir() const { return dir_.path() / "config"; }
  fs::path skill() const { return home() / ".claude/skills/teskaron-connect/SKILL.md"; }

  // Turns the callback style of dispatch() into a plain call: it waits for the reply, whether that
  // came on this thread or on a pool thread.
  Answer call(const std::string& name, const std::string& args = "{}") {
    struct Slot {
      std::mutex m;
      std::condition_variable cv;
      std::optional<Answer> value;
      int replies = 0;
    };
    // Shared with the callback so that a reply arriving after the wait was given up still has
    // somewhere to go.
    auto slot = std::make_shared<Slot>();
    dispatch(ctx_, name, args, [slot](Answer a) {
      std::lock_guard lock(slot->m);
      ++slot->replies;
      slot->value.emplace(std::move(a));
      slot->cv.notify_all();
    });
    std::unique_lock lock(slot->m);
    // The condition looks at the stored value, so a reply given inside dispatch(), before the wait
    // began, is not missed. A command that never replies becomes a failure after 30 seconds
    // instead of a hanging test.
    if (!slot->cv.wait_for(lock, std::chrono::seconds(30), [&] { return slot->value.has_value(); }))
      return base::fail("no reply");
    // A command has to answer once; a second reply delivered by this moment is caught here.
    EXPECT_EQ(slot->replies, 1);
    return std::move(*slot->value);
  }
  // Makes successes and failures comparable as one string: compact JSON, which is "null" for a
  // command without a value, or the message after "error: ".
  std::string text(const Answer& a) { return a.ok() ? base::to_compact(*a) : "error: " + a.error(); }

  // Pairs a workspace with the token "tsk_" plus its id. Both names are pasted into the JSON as
  // they are, so they must not need escaping. A failed assertion leaves just this helper, not the
  // calling test.
  void store(const std::string& id, const std::string& name, bool make_default = false) {
    const auto r = call("daemon_store_credential",
                        R"({"workspaceId":")" + id + R"(","workspaceName":")" + name + R"(","token":"tsk_)" + id +
                            R"(","deviceName":"Mac","makeDefault":)" + (make_default ? "true" : "false") + "}");
    ASSERT_TRUE(r.ok()) << r.error();
  }

  testing::TempDir dir_;
  std::shared_ptr<daemon::Daemon> daemon_;
  CommandContext ctx_;
  TaskThreads pool_;
  std::optional<std::string> shell_home_ = std::string("/the/shell/home");
  base::Status autostart_result_;
  int autostart_on_ = 0;
  int autostart_off_ = 0;
  int tray_refreshed_ = 0;
  int runner_woken_ = 0;
  std::string detect_home_;
  std::string connect_home_;
  std::vector<std::string> connect_requests_;
};

// The platform status reports name: the one this test was built for.
#if defined(__APPLE__)
constexpr const char* kBuiltFor = "macos";
#else
constexpr const char* kBuiltFor = "linux";
#endif

TEST_F(CommandsTest, TableHasTheNineCommandsTheRunnerOnesTheProblemActionAndTheNotificationSwitches) {
  // Compared as a list, so the order of the table counts too, and a new command has to be added
  // here in its place.
  EXPECT_EQ(command_names(),
            (std::vector<std::string_view>{"daemon_status", "daemon_store_credential", "daemon_store_folder_credential",
                                           "daemon_credential_matches", "daemon_set_device_name",
                                           "daemon_remove_credential", "detect_agent_clients", "enable_folder",
                                           "connect_agent_mcp", "runner_activity", "runner_cancel_job",
                                           "runner_set_paused", "runner_job_detail", "runner_watch_job",
                                           "runner_clear_finished", "runner_open_job_folder",
                                           "runner_set_policy", "problem_action", "notification_settings",
                                           "set_notification_settings"}));
  EXPECT_EQ(text(call("daemon_stop")), "error: 알 수 없는 명령입니다: daemon_stop");
}

TEST_F(CommandsTest, StatusOfAFreshInstallation) {
  // Even a fresh installation has an id already; the text below depends on it, so it is taken from
  // the daemon and not written out.
  const auto install_id = *daemon_->snapshot().install_id;
  // Compares the complete text, which fixes the member order and shows that unset values are sent
  // as null and not left out.
  EXPECT_EQ(text(call("daemon_status")), R"({"running":true,"port":8791,"device_name":null,"install_id":")" +
                                             install_id +
                                             R"(","platform":")" + kBuiltFor + R"(","app_version":")" +
                                             base::kVersion + R"(",)"
                                             R"("default_workspace_id":null,"workspaces":[],)"
                                             R"("pending_folder_keys":[],"pending_agent_choices":{}})");
  // An empty argument text is the same as {} for a command without arguments.
  EXPECT_EQ(text(call("daemon_status", "")), text(call("daemon_status")));
}

TEST_F(CommandsTest, StatusListsWorkspacesByNameAndHidesTokens) {
  {
    // The guard ends with this block, so the daemon's lock is free again before the command below
    // needs the configuration.
    auto guard = daemon_->lock();
    auto& c = guard.config();
    // Two workspaces share a name and one has none, to show the sorting: by name first, then by
    // id, with the id standing in for a missing name. "B-something" therefore comes twice, id-0
    // before id-1, and "B-unnamed" follows them.
    c.tokens = {{"id-1", "tsk_1"}, {"id-2", "tsk_2"}, {"id-0", "tsk_0"}, {"B-unnamed", "tsk_3"}};
    c.workspace_names = {{"id-1", "B-something"}, {"id-2", "A-something"}, {"id-0", "B-something"}};
    c.pending_folder_keys = {"tsc_z", "tsc_a"};
    c.pending_agent_choices = {{"tsc_z", R"({"agent":"claude"})"}};
    c.default_workspace_id = "id-1";
    ASSERT_TRUE(guard.persist().ok());
  }
  const auto status = call("daemon_status");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(base::to_compact((*status)["workspaces"]),
            R"([["id-2","A-something"],["id-0","B-something"],["id-1","B-something"],["B-unnamed","B-unnamed"]])");
  // Unlike the workspaces, the pending keys keep their stored order, z before a.
  EXPECT_EQ(base::to_compact((*status)["pending_folder_keys"]), R"(["tsc_z","tsc_a"])");
  // A choice is stored as JSON text and passed on as a string, hence the escaped quotes inside.
  EXPECT_EQ(base::to_compact((*status)["pending_agent_choices"]), R"({"tsc_z":"{\"agent\":\"claude\"}"})");
  EXPECT_EQ((*status)["default_workspace_id"], "id-1");
  // Looks for the token prefix in the whole answer, so a token leaking through any member would be
  // noticed.
  EXPECT_EQ(base::to_compact(*status).find("tsk_"), std::string::npos);
}

TEST_F(CommandsTest, StoreCredential) {
  // Validation comes first and changes nothing.
  EXPECT_EQ(text(call("daemon_store_credential",
                      R"({"workspaceId":"w","workspaceName":"W","token":"abc","deviceName":"d","makeDefault":true})")),
            "error: 유효한 Teskaron 토큰이 아닙니다");
  EXPECT_TRUE(daemon_->snapshot().tokens.empty());
  EXPECT_EQ(tray_refreshed_, 0);

  // "tsk_" alone is a token; the device name is trimmed; no default yet: this one.
  ASSERT_TRUE(call("daemon_store_credential",
                   R"({"workspaceId":"w1","workspaceName":"One","token":"tsk_","deviceName":"  My Mac \t","makeDefault":false})")
                  .ok());
  auto c = daemon_->snapshot();
  EXPECT_EQ(c.device_name, "My Mac");
  EXPECT_EQ(c.tokens["w1"], "tsk_");
  EXPECT_EQ(c.workspace_names["w1"], "One");
  // This one became the default although makeDefault was false, because there was none before.
  EXPECT_EQ(c.default_workspace_id, "w1");
  EXPECT_TRUE(fs::exists(skill()));
  EXPECT_EQ(autostart_on_, 1);
  EXPECT_EQ(tray_refreshed_, 1);
  // Stored as well in the file.
  EXPECT_EQ(*daemon::decode_config(testing::read_file(daemon_->path())), c);

  store("w2", "Two", /*make_default=*/false);
  // With a default in place, storing another workspace leaves it alone unless makeDefault says
  // otherwise, as the next two lines show.
  EXPECT_EQ(daemon_->snapshot().default_workspace_id, "w1");
  store("w3", "Three", /*make_default=*/true);
  EXPECT_EQ(daemon_->snapshot().default_workspace_id, "w3");
  // Storing again replaces the token and the name.
  ASSERT_TRUE(call("daemon_store_credential",
                   R"({"workspaceId":"w2","workspaceName":"Two!","token":"tsk_new","deviceName":"","makeDefault":false})")
                  .ok());
  c = daemon_->snapshot();
  EXPECT_EQ(c.tokens["w2"], "tsk_new");
  EXPECT_EQ(c.workspace_names["w2"], "Two!");
  // An empty device name replaces the earlier "Mac"; it is not read as "keep the old one".
  EXPECT_EQ(c.device_name, "");
}

TEST_F(CommandsTest, AutostartFailureIsRecordedNotReturned) {
  autostart_result_ = base::fail("no autostart folder");
  std::vector<std::string> records;
  base::LogCapture capture([&](base::LogLevel level, std::string_view target, std::string_view message) {
    // Other levels are left out, so ordinary messages logged by the same commands do not disturb
    // the comparison.
    if (level == base::LogLevel::warn) records.push_back(std::string(target) + "|" + std::string(message));
  });
  store("w", "W");
  // Removing the only workspace is what triggers switching launch at login off, so one store and
  // one removal produce one warning each while both commands still succeed.
  ASSERT_TRUE(call("daemon_remove_credential", R"({"workspaceId":"w"})").ok());
  EXPECT_EQ(records, (std::vector<std::string>{
                         "app_lib::daemon|teskaron runner: failed to enable autostart: no autostart folder",
                         "app_lib::daemon|teskaron runner: failed to disable autostart: no autostart folder"}));
}

TEST_F(CommandsTest, PersistFailureSkipsRecipesAutostartAndTray) {
  testing::ReadOnlyDir read_only(config_dir());
  // Where the folder stays writable despite the attempt, the write would succeed and the checks
  // below would mean nothing, so the test is skipped.
  if (!read_only.active()) GTEST_SKIP() << "cannot make a folder read-only here";
  const auto r = call("daemon_store_credential",
                      R"({"workspaceId":"w","workspaceName":"W","token":"tsk_w","deviceName":"d","makeDefault":false})");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find(read_only.error_text()), std::string::npos) << r.error();
  // The change stays in memory; nothing else happened.
  EXPECT_EQ(daemon_->snapshot().tokens.count("w"), 1u);
  // The follow-ups come after a successful write, so none of them may have run: no recipe file, no
  // launch at login, no tray refresh.
  EXPECT_FALSE(fs::exists(skill()));
  EXPECT_EQ(autostart_on_, 0);
  EXPECT_EQ(tray_refreshed_, 0);

  const auto removed = call("daemon_remove_credential", R"({"workspaceId":"w"})");
  ASSERT_FALSE(removed.ok());
  // Removal behaves like storing: the token is gone from memory although writing the file failed.
  EXPECT_TRUE(daemon_->snapshot().tokens.empty());
  EXPECT_EQ(autostart_off_, 0);
  EXPECT_EQ(tray_refreshed_, 0);

  EXPECT_FALSE(call("daemon_set_device_name", R"({"deviceName":"x"})").ok());
  EXPECT_FALSE(call("daemon_store_folder_credential", R"({"connectionKey":"tsc_k","token":"tsk_t"})").ok());
  // The folder credential failed to persist as well, and the runner is not woken for it.
  EXPECT_EQ(runner_woken_, 0);
}

// The browser's /pair and the window's command are two ways to the same change: each
// brings about the same follow-ups, once.
TEST_F(CommandsTest, BrowserAndWindowPairingsBringTheSameFollowUpsOnce) {
  daemon::Api api;
  api.daemon = daemon_;
  // Sharing both the daemon and the listener with the window's context is what makes the two ways
  // comparable.
  api.credentials_changed = ctx_.credentials_changed;
  api.settings.allow_loopback_origins = true;
  const std::string body =
      R"({"workspace_id":"6f1c2b8e-4a1d-4c2e-9b7a-1234567890ab","workspace_name":"A","token":"tsk_a","device_name":"Mac"})";
  // One picture of all follow-ups, so that the two pairings can be compared in a single step.
  struct Seen {
    int autostart_on, tray, runner;
    bool skill;
    bool operator==(const Seen&) const = default;
  };
  const auto seen = [&] { return Seen{autostart_on_, tray_refreshed_, runner_woken_, fs::exists(skill())}; };
  // Undoes the first pairing through the removal command and clears the counters last, because the
  // removal moves the tray counter itself.
  const auto reset = [&] {
    ASSERT_TRUE(call("daemon_remove_credential", R"({"workspaceId":"6f1c2b8e-4a1d-4c2e-9b7a-1234567890ab"})").ok());
    ASSERT_FALSE(fs::exists(skill()));
    autostart_on_ = tray_refreshed_ = runner_woken_ = 0;
  };

  http::StringBodyReader reader(body);
  http::Request request{.method = "POST",
                        .target = "/pair",
                        .headers = {{"Origin", "http://localhost:3000"}, {"Content-Type", "application/json"}},
                        .body = &reader,
                        .local_port = 8791};
  // The handler is called directly, without a socket; the pairing still goes through the route,
  // the origin check and the body reader.
  ASSERT_EQ(daemon::handle(api, request).status, 200);
  const Seen browser = seen();
  const auto stored_by_browser = daemon_->snapshot();
  reset();

  ASSERT_TRUE(call("daemon_store_credential", R"({"workspaceId":"6f1c2b8e-4a1d-4c2e-9b7a-1234567890ab",)"
                                              R"("workspaceName":"A","token":"tsk_a","deviceName":"Mac","makeDefault":false})")
                  .ok());
  // Each follow-up ran once: launch at login, tray and runner are all 1, and the recipe file is
  // back.
  EXPECT_EQ(seen(), (Seen{1, 1, 1, true}));
  EXPECT_EQ(browser, seen());
  // Whole configurations are compared, the default workspace included: the browser's request names
  // no default, but as the first workspace it becomes one in both cases.
  EXPECT_EQ(daemon_->snapshot(), stored_by_browser);
}

TEST_F(CommandsTest, StoreFolderCredential) {
  struct Case {
    const char* key;
    const char* token;
    const char* answer;
  };
  const Case refused[] = {
      {"tsc_k", "abc", "error: 유효한 Teskaron 토큰이 아닙니다"},
      {"bad", "abc", "error: 유효한 Teskaron 토큰이 아닙니다"},  // the token is checked first
      {"bad", "tsk_t", "error: 유효한 연결 식별자가 아닙니다"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.key) + " " + c.token);
    EXPECT_EQ(text(call("daemon_store_folder_credential",
                        std::string(R"({"connectionKey":")") + c.key + R"(","token":")" + c.token + R"("})")),
              c.answer);
  }
  {
    // Two keys are waiting, so the test can show that storing a credential for one clears its key
    // and its agent choice and leaves the other untouched.
    auto guard = daemon_->lock();
    guard.config().pending_folder_keys = {"tsc_k", "tsc_other"};
    guard.config().pending_agent_choices = {{"tsc_k", "{}"}, {"tsc_other", "{}"}};
    ASSERT_TRUE(guard.persist().ok());
  }
  EXPECT_EQ(text(call("daemon_store_folder_credential", R"({"connectionKey":"tsc_k","token":"tsk_t"})")), "null");
  const auto c = daemon_->snapshot();
  EXPECT_EQ(c.folder_tokens.at("tsc_k"), "tsk_t");
  EXPECT_EQ(c.pending_folder_keys, std::vector<std::string>{"tsc_other"});
  EXPECT_EQ(c.pending_agent_choices.count("tsc_k"), 0u);
  EXPECT_EQ(c.pending_agent_choices.count("tsc_other"), 1u);
  EXPECT_EQ(tray_refreshed_, 0);
  // A folder credential is not a pairing of the device: apart from waking the runner, none of the
  // follow-ups of daemon_store_credential happen.
  EXPECT_EQ(autostart_on_, 0);
  EXPECT_EQ(runner_woken_, 1);  // the runner takes the folder's credential now
  EXPECT_FALSE(fs::exists(skill()));
}

TEST_F(CommandsTest, CredentialMatches) {
  {
    auto guard = daemon_->lock();
    guard.config().tokens = {{"w", "tsk_w"}};
    guard.config().folder_tokens = {{"tsc_k", "tsk_k"}};
    ASSERT_TRUE(guard.persist().ok());
  }
  struct Case {
    const char* args;
    const char* answer;
  };
  // The question is about one credential, either a workspace's or a folder's. With both ids given,
  // or neither, the answer is false even when the token is a stored one, and letter case counts in
  // the token.
  const Case cases[] = {
      {R"({"workspaceId":"w","connectionKey":null,"token":"tsk_w"})", "true"},
      {R"({"workspaceId":"w","token":"tsk_w"})", "true"},  // a missing optional is null
      {R"({"workspaceId":"w","connectionKey":null,"token":"tsk_W"})", "false"},
      {R"({"workspaceId":"x","connectionKey":null,"token":"tsk_w"})", "false"},
      {R"({"workspaceId":null,"connectionKey":"tsc_k","token":"tsk_k"})", "true"},
      {R"({"workspaceId":null,"connectionKey":"tsc_k","token":"tsk_w"})", "false"},
      {R"({"workspaceId":"w","connectionKey":"tsc_k","token":"tsk_w"})", "false"},
      {R"({"workspaceId":null,"connectionKey":null,"token":"tsk_w"})", "false"},
      {R"({"workspaceId":"w","connectionKey":null})", "error: 명령 인자가 올바르지 않습니다: 'token' 값이 없습니다"},
      {R"({"workspaceId":1,"connectionKey":null,"token":"tsk_w"})",
       "error: 명령 인자가 올바르지 않습니다: 'workspaceId' 값은 문자열 또는 null이어야 합니다"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(text(call("daemon_credential_matches", c.args)), c.answer);
  }
}

TEST_F(CommandsTest, SetDeviceName) {
  // The escape is the wide ideographic space, so trimming covers more than ASCII. What remains is
  // an empty name, which is stored as "" and is not the same as the null of a fresh installation.
  ASSERT_TRUE(call("daemon_set_device_name", R"({"deviceName":" \u3000 "})").ok());
  EXPECT_EQ(daemon_->snapshot().device_name, std::optional<std::string>(""));
  EXPECT_EQ((*call("daemon_status"))["device_name"], "");
  ASSERT_TRUE(call("daemon_set_device_name", R"({"deviceName":"  작업용 맥  "})").ok());
  EXPECT_EQ(daemon_->snapshot().device_name, "작업용 맥");
  EXPECT_EQ(tray_refreshed_, 0);
}

TEST_F(CommandsTest, RemoveCredential) {
  store("a", "A", true);
  store("b", "B");
  {
    // A folder credential is added so that the end of the test can show it outlives the last
    // workspace.
    auto guard = daemon_->lock();
    guard.config().folder_tokens = {{"tsc_k", "tsk_k"}};
    ASSERT_TRUE(guard.persist().ok());
  }
  // The two stores above have already refreshed the tray; counting starts again here.
  tray_refreshed_ = 0;
  // An absent workspace is no error.
  ASSERT_TRUE(call("daemon_remove_credential", R"({"workspaceId":"nope"})").ok());
  // The tray is refreshed even though nothing was removed.
  EXPECT_EQ(tray_refreshed_, 1);
  // Removing the default makes the other one the default; the recipes stay.
  ASSERT_TRUE(call("daemon_remove_credential", R"({"workspaceId":"a"})").ok());
  auto c = daemon_->snapshot();
  // With "b" as the only one left, the new default is certain, whatever rule picks among several.
  EXPECT_EQ(c.default_workspace_id, "b");
  EXPECT_EQ(c.workspace_names.count("a"), 0u);
  EXPECT_TRUE(fs::exists(skill()));
  EXPECT_EQ(autostart_off_, 0);
  // The last one: no default, recipes removed, launch at login off, folders kept.
  ASSERT_TRUE(call("daemon_remove_credential", R"({"workspaceId":"b"})").ok());
  c = daemon_->snapshot();
  EXPECT_FALSE(c.default_workspace_id.has_value());
  EXPECT_TRUE(c.tokens.empty());
  EXPECT_EQ(c.folder_tokens.size(), 1u);
  EXPECT_FALSE(fs::exists(skill()));
  EXPECT_EQ(autostart_off_, 1);
  // One refresh for each removal since the reset: the absent workspace, "a" and "b".
  EXPECT_EQ(tray_refreshed_, 3);
}

TEST_F(CommandsTest, DetectAgentClientsUsesTheShellHome) {
  EXPECT_EQ(text(call("detect_agent_clients")),
            R"({"claude":false,"claude_connected":false,"codex":true,"codex_connected":false,)"
            R"("hermes":false,"hermes_connected":false,"hermes_profiles":["work"]})");
  EXPECT_EQ(detect_home_, "/the/shell/home");
  shell_home_.reset();
  ASSERT_TRUE(call("detect_agent_clients").ok());
  // Without a known home, detection falls back to the root folder and still answers, whereas
  // connecting an agent refuses in the same situation.
  EXPECT_EQ(detect_home_, "/");
}

TEST_F(CommandsTest, EnableFolder) {
  const fs::path folder = dir_.path() / "project";
  fs::create_directories(folder);
  const std::string args_unknown =
      R"({"folder":")" + folder.string() + R"(","clients":["claude"],"workspaceId":"unknown"})";
  // An unknown workspace is refused before anything is written to the folder, as the missing
  // .mcp.json confirms.
  EXPECT_EQ(text(call("enable_folder", args_unknown)),
            "error: 이 워크스페이스는 아직 이 기기에 연결되지 않았습니다. 먼저 워크스페이스를 연결하세요.");
  EXPECT_FALSE(fs::exists(folder / ".mcp.json"));

  // Null means no particular workspace was named, and that is accepted even though none is stored.
  const auto r = call("enable_folder", R"({"folder":")" + folder.string() + R"(","clients":["claude"],"workspaceId":null})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(fs::exists(folder / ".mcp.json"));
  EXPECT_EQ((*r)["files"][0], (folder / ".mcp.json").string());
  EXPECT_TRUE((*r)["connection_key"].get<std::string>().starts_with("tsc_"));
  EXPECT_EQ(tray_refreshed_, 0);

  // The error of the enablement itself comes through.
  EXPECT_EQ(text(call("enable_folder", R"({"folder":")" + (dir_.path() / "missing").string() +
                                           R"(","clients":["claude"],"workspaceId":null})")),
            "error: 폴더를 찾을 수 없습니다");
  // A single string is not taken as a list of one. The arguments are checked before the folder, so
  // "x" not being a real folder does not matter.
  EXPECT_EQ(text(call("enable_folder", R"({"folder":"x","clients":"claude","workspaceId":null})")),
            "error: 명령 인자가 올바르지 않습니다: 'clients' 값은 문자열 배열이어야 합니다");
}

TEST_F(CommandsTest, ConnectAgentMcp) {
  // The stub returned no authorization address, and the member is then left out of the answer
  // instead of being null.
  EXPECT_EQ(text(call("connect_agent_mcp", R"({"client":"claude"})")),
            R"({"client":"claude","connected":true})");
  EXPECT_EQ(connect_home_, "/the/shell/home");
  // The window never asks for the browser hand-off.
  EXPECT_EQ(connect_requests_, std::vector<std::string>{"claude"});
  // A task that dies on the pool is answered, not lost.
  EXPECT_EQ(text(call("connect_agent_mcp", R"({"client":"throws"})")), "error: MCP 연결 작업이 중단됐습니다: boom");
  shell_home_.reset();
  // Connecting has no fallback for a missing home: it fails before any task reaches the stub.
  EXPECT_EQ(text(call("connect_agent_mcp", R"({"client":"claude"})")), "error: 사용자 홈 폴더를 찾지 못했습니다.");
  // After shut-down the pool refuses the task; the command still answers.
  shell_home_ = "/h";
  // From here on the pool calls the lost callback on the dispatching thread, so the reply arrives
  // before dispatch() returns.
  pool_.shutdown();
  EXPECT_EQ(text(call("connect_agent_mcp", R"({"client":"codex"})")),
            "error: MCP 연결 작업이 중단됐습니다: " + std::string(kPoolClosed));
}

TEST_F(CommandsTest, ArgumentDecoder) {
  struct Case {
    const char* name;
    const char* args;
    const char* answer;
  };
  // Refusals name the member as the window spells it, so "device_name" counts as a missing
  // "deviceName". A missing member and one of the wrong type get different messages. Just one row
  // succeeds, the one with an extra member, and it leaves the name "ok" that is checked at the
  // end.
  const Case cases[] = {
      {"daemon_set_device_name", "{}", "error: 명령 인자가 올바르지 않습니다: 'deviceName' 값이 없습니다"},
      {"daemon_set_device_name", R"({"deviceName":null})",
       "error: 명령 인자가 올바르지 않습니다: 'deviceName' 값은 문자열이어야 합니다"},
      {"daemon_set_device_name", R"({"deviceName":5})",
       "error: 명령 인자가 올바르지 않습니다: 'deviceName' 값은 문자열이어야 합니다"},
      {"daemon_set_device_name", R"({"device_name":"x"})",
       "error: 명령 인자가 올바르지 않습니다: 'deviceName' 값이 없습니다"},
      {"daemon_set_device_name", R"(["x"])", "error: 명령 인자가 올바르지 않습니다: 인자는 JSON 객체여야 합니다"},
      {"daemon_set_device_name", R"({"deviceName":"ok","extra":[1,2]})", "null"},  // extra members ignored
      {"daemon_store_credential",
       R"({"workspaceId":"w","workspaceName":"W","token":"tsk_w","deviceName":"d","makeDefault":"yes"})",
       "error: 명령 인자가 올바르지 않습니다: 'makeDefault' 값은 true 또는 false이어야 합니다"},
      {"daemon_store_credential", R"({"workspaceId":"w","workspaceName":"W","token":"tsk_w","deviceName":"d"})",
       "error: 명령 인자가 올바르지 않습니다: 'makeDefault' 값이 없습니다"},
      {"daemon_remove_credential", R"({"workspaceId":["w"]})",
       "error: 명령 인자가 올바르지 않습니다: 'workspaceId' 값은 문자열이어야 합니다"},
      {"connect_agent_mcp", "{}", "error: 명령 인자가 올바르지 않습니다: 'client' 값이 없습니다"},
      {"enable_folder", R"({"folder":"x","clients":["claude",1]})",
       "error: 명령 인자가 올바르지 않습니다: 'clients' 값은 문자열 배열이어야 합니다"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    EXPECT_EQ(text(call(c.name, c.args)), c.answer);
  }
  const auto bad_json = call("daemon_status", "{");
  ASSERT_FALSE(bad_json.ok());
  // Only the beginning is fixed; the rest comes from the JSON parser and may change with it.
  EXPECT_TRUE(bad_json.error().starts_with("명령 인자가 올바르지 않습니다: JSON이 아닙니다: "));
  // A refused command touched nothing.
  EXPECT_TRUE(daemon_->snapshot().tokens.empty());
  EXPECT_EQ(daemon_->snapshot().device_name, "ok");
}

// The activity section's commands reach the runner only through the context's functions:
// arguments are checked first, an unset function is "not ready", and the runner's own
// answer (value or error text) comes back unchanged.
TEST_F(CommandsTest, RunnerCommandsCheckArgumentsAndForwardToTheRunner) {
  struct Case {
    const char* name;
    const char* args;
    const char* answer;
  };
  // The table below keeps pointers into this string, so it has to live as long as the table does.
  const std::string not_ready = "error: " + std::string(kNotReady);
  // Nothing wired yet (as before the runner is up): well-formed calls are "not ready",
  // ill-formed ones say what is wrong with them.
  const Case unwired[] = {
      {"runner_activity", "{}", not_ready.c_str()},
      {"runner_cancel_job", R"({"sessionId":"s-1"})", not_ready.c_str()},
      {"runner_set_paused", R"({"paused":true})", not_ready.c_str()},
      {"runner_cancel_job", "{}", "error: 명령 인자가 올바르지 않습니다: 'sessionId' 값이 없습니다"},
      {"runner_cancel_job", R"({"sessionId":7})",
       "error: 명령 인자가 올바르지 않습니다: 'sessionId' 값은 문자열이어야 합니다"},
      {"runner_set_paused", "{}", "error: 명령 인자가 올바르지 않습니다: 'paused' 값이 없습니다"},
      {"runner_set_paused", R"({"paused":"yes"})",
       "error: 명령 인자가 올바르지 않습니다: 'paused' 값은 true 또는 false이어야 합니다"},
      {"runner_set_paused", R"({"paused":1})",
       "error: 명령 인자가 올바르지 않습니다: 'paused' 값은 true 또는 false이어야 합니다"},
      {"runner_set_paused", R"({"paused":true,"now":"yes"})",
       "error: 명령 인자가 올바르지 않습니다: 'now' 값은 true 또는 false이어야 합니다"},
      {"runner_job_detail", R"({"sessionId":"s-1"})", not_ready.c_str()},
      {"runner_job_detail", "{}", "error: 명령 인자가 올바르지 않습니다: 'sessionId' 값이 없습니다"},
      {"runner_job_detail", R"({"sessionId":"s-1","count":"all"})",
       "error: 명령 인자가 올바르지 않습니다: 'count' 값은 정수이어야 합니다"},
      {"runner_job_detail", R"({"sessionId":"s-1","count":0})",
       "error: 명령 인자가 올바르지 않습니다: 'count' 값은 1 이상이어야 합니다"},
      {"runner_watch_job", R"({"sessionId":null})", not_ready.c_str()},
      {"runner_watch_job", R"({"sessionId":3})",
       "error: 명령 인자가 올바르지 않습니다: 'sessionId' 값은 문자열 또는 null이어야 합니다"},
      {"runner_clear_finished", "{}", not_ready.c_str()},
      {"runner_open_job_folder", R"({"sessionId":"s-1"})", not_ready.c_str()},
      {"runner_open_job_folder", R"({"folder":"/etc"})", "error: 명령 인자가 올바르지 않습니다: 'sessionId' 값이 없습니다"},
      {"runner_set_policy", R"({"policy":{}})", not_ready.c_str()},
      {"runner_set_policy", "{}", "error: 명령 인자가 올바르지 않습니다: 'policy' 값이 없습니다"},
      {"runner_set_policy", R"({"policy":"any"})",
       "error: 명령 인자가 올바르지 않습니다: 'policy' 값은 JSON 객체이어야 합니다"},
      {"problem_action", R"({"code":"port_unavailable"})", not_ready.c_str()},
      {"problem_action", "{}", "error: 명령 인자가 올바르지 않습니다: 'code' 값이 없습니다"},
      {"problem_action", R"({"code":"retry","subject":3})",
       "error: 명령 인자가 올바르지 않습니다: 'subject' 값은 문자열 또는 null이어야 합니다"},
      {"notification_settings", "{}", not_ready.c_str()},
      {"set_notification_settings", R"({"enabled":true,"jobEnds":false,"problems":true})", not_ready.c_str()},
      {"set_notification_settings", R"({"enabled":true,"problems":true})",
       "error: 명령 인자가 올바르지 않습니다: 'jobEnds' 값이 없습니다"},
  };
  // The ill-formed calls get their argument error although no function is set, which proves that
  // the arguments are checked before the runner is looked for.
  for (const auto& c : unwired) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    EXPECT_EQ(text(call(c.name, c.args)), c.answer);
  }

  // Most of the functions below run on pool threads, so this mutex guards every list they add to.
  std::mutex m;
  std::vector<std::string> cancelled;
  std::vector<std::pair<bool, bool>> paused;
  std::vector<std::string> calls;  // the detail, watch, clear and folder calls
  std::vector<std::thread::id> threads;
  base::OrderedJson snapshot = base::OrderedJson::object();
  snapshot["paused"] = false;
  snapshot["connections"] = base::OrderedJson::array();
  snapshot["jobs"] = base::OrderedJson::array({{{"session_id", "s-1"}, {"status", "running"}}});
  ctx_.activity = [&] { return snapshot; };
  ctx_.cancel_job = [&](const std::string& id) -> base::Status {
    std::lock_guard lock(m);
    cancelled.push_back(id);
    // Collected to show afterwards that the work was moved off the thread that called the command.
    threads.push_back(std::this_thread::get_id());
    if (id == "gone") return base::fail("이 작업은 이미 끝났습니다");
    return {};
  };
  ctx_.set_paused = [&](bool value, bool now) -> base::Status {
    std::lock_guard lock(m);
    paused.emplace_back(value, now);
    threads.push_back(std::this_thread::get_id());
    // Resuming always fails in this stub, so that an error text coming from the runner can be
    // followed back to the answer.
    if (!value) return base::fail("설정 파일을 쓰지 못했습니다");
    return {};
  };
  ctx_.job_detail = [&](const std::string& id, std::size_t count) -> base::Result<base::OrderedJson> {
    std::lock_guard lock(m);
    calls.push_back("detail " + id + " " + std::to_string(count));
    threads.push_back(std::this_thread::get_id());
    if (id == "gone") return base::fail("작업을 찾지 못했습니다: gone");
    return base::OrderedJson{{"entries", base::OrderedJson::array()}};
  };
  const auto caller = std::this_thread::get_id();
  // Expected to run directly and not through the pool, so it adds no thread id to the list and
  // checks its own thread instead.
  ctx_.watch_job = [&](const std::optional<std::string>& id) {
    std::lock_guard lock(m);
    calls.push_back("watch " + id.value_or("none"));
    EXPECT_EQ(std::this_thread::get_id(), caller);  // a flag to set, on the caller's thread
  };
  ctx_.clear_finished = [&]() -> base::Result<base::OrderedJson> {
    std::lock_guard lock(m);
    calls.push_back("clear");
    threads.push_back(std::this_thread::get_id());
    return base::OrderedJson{{"removed", 3}};
  };
  ctx_.open_job_folder = [&](const std::string& id) -> base::Status {
    std::lock_guard lock(m);
    calls.push_back("open " + id);
    threads.push_back(std::this_thread::get_id());
    return base::fail("폴더를 열지 못했습니다: 없는 폴더");
  };
  std::vector<std::string> policies;
  ctx_.set_policy = [&](const base::Json& policy) -> base::Result<base::OrderedJson> {
    std::lock_guard lock(m);
    policies.push_back(base::to_compact(policy));
    threads.push_back(std::this_thread::get_id());
    if (policy.contains("bad")) return base::fail("작업 허용 범위가 올바르지 않습니다");
    return base::OrderedJson{{"max_jobs", 2}};
  };
  std::vector<std::string> switched;
  ctx_.notification_settings = [] { return base::OrderedJson{{"enabled", true}, {"job_ends", false}, {"problems", true}}; };
  ctx_.set_notification_settings = [&](bool enabled, bool job_ends, bool problems) -> base::Status {
    std::lock_guard lock(m);
    // A bool prints as 0 or 1, so the three switches become a short text such as "010", in which
    // swapped arguments would show.
    switched.push_back(std::to_string(enabled) + std::to_string(job_ends) + std::to_string(problems));
    return {};
  };
  std::vector<std::pair<std::string, std::string>> actions;
  ctx_.problem_action = [&](const std::string& code, const std::string& subject) -> base::Status {
    std::lock_guard lock(m);
    actions.emplace_back(code, subject);
    threads.push_back(std::this_thread::get_id());
    if (code == "no_tray_host") return base::fail("이 문제에는 할 수 있는 동작이 없습니다: no_tray_host");
    return {};
  };
  // The same commands again with every function set. Each row's answer is either the value
  // returned by a stub or its error text behind "error: ", except where the arguments are refused
  // first and the stub is never reached.
  const Case wired[] = {
      {"runner_activity", "{}", R"({"paused":false,"connections":[],"jobs":[{"session_id":"s-1","status":"running"}]})"},
      {"runner_activity", "", R"({"paused":false,"connections":[],"jobs":[{"session_id":"s-1","status":"running"}]})"},
      {"runner_cancel_job", R"({"sessionId":"s-1"})", "null"},
      {"runner_cancel_job", R"({"sessionId":"gone"})", "error: 이 작업은 이미 끝났습니다"},
      {"runner_cancel_job", R"({"session_id":"s-1"})", "error: 명령 인자가 올바르지 않습니다: 'sessionId' 값이 없습니다"},
      {"runner_set_paused", R"({"paused":true})", "null"},
      {"runner_set_paused", R"({"paused":false})", "error: 설정 파일을 쓰지 못했습니다"},
      {"runner_set_paused", R"({"paused":null})",
       "error: 명령 인자가 올바르지 않습니다: 'paused' 값은 true 또는 false이어야 합니다"},
      {"runner_set_paused", R"({"paused":true,"now":true})", "null"},
      // Resuming has nothing to stop.
      {"runner_set_paused", R"({"paused":false,"now":true})", "error: 설정 파일을 쓰지 못했습니다"},
      {"runner_job_detail", R"({"sessionId":"s-1"})", R"({"entries":[]})"},
      {"runner_job_detail", R"({"sessionId":"s-1","count":1000})", R"({"entries":[]})"},
      {"runner_job_detail", R"({"sessionId":"s-1","count":99999999999})", R"({"entries":[]})"},
      {"runner_job_detail", R"({"sessionId":"gone"})", "error: 작업을 찾지 못했습니다: gone"},
      {"runner_watch_job", R"({"sessionId":"s-1"})", "null"},
      {"runner_watch_job", "{}", "null"},
      {"runner_clear_finished", "{}", R"({"removed":3})"},
      {"runner_open_job_folder", R"({"sessionId":"s-1"})", "error: 폴더를 열지 못했습니다: 없는 폴더"},
      {"runner_set_policy", R"({"policy":{"max_jobs":2}})", R"({"max_jobs":2})"},
      {"runner_set_policy", R"({"policy":{"bad":1}})", "error: 작업 허용 범위가 올바르지 않습니다"},
      {"problem_action", R"({"code":"credential_refused","subject":"workspace:w"})", "null"},
      {"problem_action", R"({"code":"port_unavailable","subject":null})", "null"},
      {"problem_action", R"({"code":"no_tray_host"})", "error: 이 문제에는 할 수 있는 동작이 없습니다: no_tray_host"},
      {"notification_settings", "{}", R"({"enabled":true,"job_ends":false,"problems":true})"},
      {"set_notification_settings", R"({"enabled":false,"jobEnds":true,"problems":false})", "null"},
  };
  for (const auto& c : wired) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    EXPECT_EQ(text(call(c.name, c.args)), c.answer);
  }
  std::lock_guard lock(m);
  EXPECT_EQ(cancelled, (std::vector<std::string>{"s-1", "gone"}));
  // The fourth entry came from paused false with now true, and now arrives as false. The rows with
  // a null or misspelled argument left no entry here.
  EXPECT_EQ(paused, (std::vector<std::pair<bool, bool>>{{true, false}, {false, false}, {true, true}, {false, false}}));
  // Shows the entry count the runner is given: 500 when none is named, 1000 as asked, and 100000
  // for a request of 99999999999, which is cut to that limit.
  EXPECT_EQ(calls, (std::vector<std::string>{"detail s-1 500", "detail s-1 1000", "detail s-1 100000", "detail gone 500",
                                             "watch s-1", "watch none", "clear", "open s-1"}));
  EXPECT_EQ(policies, (std::vector<std::string>{R"({"max_jobs":2})", R"({"bad":1})"}));
  EXPECT_EQ(switched, (std::vector<std::string>{"010"}));
  // A subject that is null and one that is absent both reach the runner as an empty string.
  EXPECT_EQ(actions, (std::vector<std::pair<std::string, std::string>>{
                         {"credential_refused", "workspace:w"}, {"port_unavailable", ""}, {"no_tray_host", ""}}));
  // Cancelling and pausing may wait for the runner: never on the caller's thread.
  for (const auto id : threads) EXPECT_NE(id, std::this_thread::get_id());
}

// With the pool closed the runner commands still answer, with the pool's reason.
TEST_F(CommandsTest, RunnerCommandsAnswerWhenThePoolIsClosed) {
  // Both functions are set and would succeed, so neither "not ready" nor a runner error can
  // explain the answers below; just the closed pool can.
  ctx_.cancel_job = [](const std::string&) { return base::Status(); };
  ctx_.set_paused = [](bool, bool) { return base::Status(); };
  pool_.shutdown();
  EXPECT_EQ(text(call("runner_cancel_job", R"({"sessionId":"s"})")),
            "error: 작업 러너에 요청하지 못했습니다: " + std::string(kPoolClosed));
  EXPECT_EQ(text(call("runner_set_paused", R"({"paused":true})")),
            "error: 작업 러너에 요청하지 못했습니다: " + std::string(kPoolClosed));
}

}  // namespace
}  // namespace app_lib::commands
