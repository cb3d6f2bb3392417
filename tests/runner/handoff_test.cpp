// The hand-off of finished Claude sessions to Claude Desktop, with the real expect
// program driving the stand-in claude in a pseudo-terminal, and the search of Desktop's
// session records.
#include "agent_sessions/handoff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "base/json.h"
#include "fakes/fake_gateway.h"
#include "runner/runner.h"
#include "support/test_support.h"

namespace app_lib::agent_sessions {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Used by have_expect() alone. options_ is not given this path, so the tests with a real
// pseudo-terminal run whatever expect program HandoffOptions names by default.
constexpr const char* kExpect = "/usr/bin/expect";

// Pads the number to twelve digits, so session_id(1) is 00000000-0000-4000-8000-000000000001: 36
// characters and the terminator, which fit the 40-byte buffer. The tests use different numbers,
// and the table of failures counts up from 11.
std::string session_id(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

using testing::wait_until;

// desktop_json goes in as raw JSON, so a caller passes R"("d1")" for a string and 7 for a number.
// cli is put between quotes unescaped and must hold no quote or backslash.
std::string record(const std::string& cli, const std::string& desktop_json) {
  return R"({"cliSessionId":")" + cli + R"(","sessionId":)" + desktop_json + R"(,"title":"x"})";
}

TEST(HandoffScript, IsTheExactArgument) {
  // The script is compared byte for byte. The backslash and the r stay two characters here,
  // because Tcl turns them into the carriage return that submits /desktop. The program and session
  // come from environment variables rather than being pasted into the script, and exit 124 is the
  // status ExpectTimingOutReportsItsExitStatus looks for.
  const std::string expected = std::string("\n") +
                               "    log_user 0\n"
                               "    set timeout 30\n"
                               "    spawn -noecho $env(TESKARON_CLAUDE_BIN) --resume $env(TESKARON_CLAUDE_SESSION)\n"
                               "    after 1500\n"
                               "    send -- \"/desktop" + "\\" + "r\"\n"
                               "    expect {\n"
                               "      eof { exit 0 }\n"
                               "      timeout { exit 124 }\n"
                               "    }\n"
                               "  ";
  EXPECT_EQ(kHandoffScript, expected);
}

TEST(DesktopRecords, SessionIdNeedsMatchingStrings) {
  // Dereferences the parse result unchecked, so each text given to it must be valid JSON, even
  // where its shape is wrong.
  const auto parse = [](const std::string& text) { return *base::parse_json(text); };
  EXPECT_EQ(claude_desktop_session_id(parse(record("c1", R"("d1")")), "c1"), "d1");
  EXPECT_FALSE(claude_desktop_session_id(parse(record("c1", R"("d1")")), "c2"));
  EXPECT_FALSE(claude_desktop_session_id(parse(record("c1", "7")), "c1"));
  // The number 5 must not match the text "5": ids are compared as strings, with no conversion.
  EXPECT_FALSE(claude_desktop_session_id(parse(R"({"cliSessionId":5,"sessionId":"d"})"), "5"));
  EXPECT_FALSE(claude_desktop_session_id(parse(R"({"sessionId":"d"})"), "c1"));
  EXPECT_FALSE(claude_desktop_session_id(parse(R"(["c1","d1"])"), "c1"));
}

TEST(DesktopRecords, SearchGoesFourLevelsDeepAndSkipsWhatItCannotUse) {
  testing::TempDir dir;
  // The search is handed the parent folder and finds this subfolder by itself, so the name has to
  // be exactly this one.
  const fs::path root = dir.path() / "claude-code-sessions";
  struct Case {
    const char* name;
    fs::path file;
    std::string content;
    std::optional<std::string> expected;
  };
  // Depth counts the folders between the root and the file: 1/2/3/4/local_a.json is still found,
  // one folder further down is not. The name must both start with local_ and end in .json, and the
  // last two rows pin the size limit from either side.
  const std::vector<Case> cases = {
      {"top level", "local_a.json", record("S", R"("top")"), "top"},
      {"depth 4", "1/2/3/4/local_a.json", record("S", R"("deep")"), "deep"},
      {"depth 5", "1/2/3/4/5/local_a.json", record("S", R"("too-deep")"), std::nullopt},
      {"other prefix", "remote_a.json", record("S", R"("x")"), std::nullopt},
      {"other suffix", "local_a.json.bak", record("S", R"("x")"), std::nullopt},
      {"not json", "local_a.json", "{nope", std::nullopt},
      {"numeric id", "local_a.json", record("S", "42"), std::nullopt},
      {"2 MB", "local_a.json", record("S", R"("big")").insert(1, R"("pad":")" + std::string(2 << 20, 'p') + "\","),
       std::nullopt},
      {"exactly 1 MiB", "local_a.json", "", "limit"},
  };
  // Taken by copy because the row for exactly 1 MiB fills in its content here.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    // Every row looks for the same id "S", so a record left by the row before would be found
    // instead.
    fs::remove_all(root);
    fs::create_directories((root / c.file).parent_path());
    if (std::string(c.name) == "exactly 1 MiB") {
      const std::string base = record("S", R"("limit")");
      c.content = base;
      // The 9 is the padding's own wrapping: seven characters for "pad":" and two for the closing
      // quote and comma. Inserted at position 1, just after the opening brace, it brings the
      // record to exactly 1048576 bytes, which is still accepted.
      c.content.insert(1, R"("pad":")" + std::string(1048576 - base.size() - 9, 'p') + "\",");
      ASSERT_EQ(c.content.size(), 1048576u);
    }
    testing::write_file(root / c.file, c.content);
    EXPECT_EQ(find_claude_desktop_session(dir.path(), "S"), c.expected);
  }
  // A numeric id is skipped and the search goes on to a usable record.
  fs::remove_all(root);
  // Both records match "S", so the result must be "good" whichever folder is read first.
  fs::create_directories(root / "a");
  fs::create_directories(root / "b");
  testing::write_file(root / "a/local_1.json", record("S", "1"));
  testing::write_file(root / "b/local_2.json", record("S", R"("good")"));
  EXPECT_EQ(find_claude_desktop_session(dir.path(), "S"), "good");
  // A symbolic link to a folder is not followed.
  fs::remove_all(root);
  fs::create_directories(root);
  // The target lies outside the searched root and holds a matching record, so following the link
  // would return "linked".
  fs::create_directories(dir.path() / "elsewhere");
  testing::write_file(dir.path() / "elsewhere/local_1.json", record("S", R"("linked")"));
  fs::create_directory_symlink(dir.path() / "elsewhere", root / "link");
  EXPECT_FALSE(find_claude_desktop_session(dir.path(), "S"));
  EXPECT_FALSE(find_claude_desktop_session(dir.path() / "missing", "S"));
}

class HandoffTest : public ::testing::Test {
 protected:
  // SIGPIPE is ignored so that writing to a child that has already gone gives an error instead of
  // ending the whole test program.
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    fs::create_directories(bin_);
    fs::create_directories(work_);
    fs::create_directories(home_);
    // Creates desktop_ as well, as its parent, so Desktop counts as installed unless a test points
    // desktop_dir elsewhere.
    fs::create_directories(sessions_dir_);
    // TESKARON_FAKES_DIR must be set for the test run, since a path cannot be built from a null
    // pointer.
    fs::create_symlink(fs::path(std::getenv("TESKARON_FAKES_DIR")) / "claude", bin_ / "claude");
    // The search path holds only bin_ and fixed_dirs is empty, so a claude installed on the
    // machine is not picked up and removing the link really makes it missing.
    env_.path = bin_.string();
    env_.home = home_.string();
    env_.fixed_dirs = {};
    env_.applications_dir = (dir_.path() / "Applications").string();
    registry_ = std::make_shared<SessionRegistry>(env_);
    options_.desktop_dir = desktop_;
    options_.extra_env = {{"TESKARON_FAKE_DESKTOP_SESSIONS", sessions_dir_.string()}};
  }

  void TearDown() override {
    // Session threads may still use the folders, so they have to end before dir_ is destroyed with
    // the fixture.
    EXPECT_TRUE(wait_until([this] { return registry_->running_threads() == 0; }));
  }

  // A Claude session that has run to its end with `prompt`'s scenario.
  LocalAgentRun finished(const std::string& id, const std::string& prompt = "success") {
    auto started = start_agent_session(*registry_, id, "claude_code", prompt, work_.string());
    EXPECT_TRUE(started) << started.error();
    LocalAgentRun run;
    // Polls the registry until the status is terminal, which need not be success: callers check
    // the status themselves. The session stays registered, as the hand-off needs it.
    EXPECT_TRUE(wait_until([&] {
      run = *agent_session_snapshot(*registry_, id);
      return is_terminal_status(run.status);
    }));
    return run;
  }

  static bool have_expect() { return fs::is_regular_file(kExpect); }

  // Must stay the first member: the paths below are built from it in declaration order, and
  // sessions_dir_ in turn from desktop_.
  testing::TempDir dir_;
  fs::path bin_ = dir_.path() / "bin";
  fs::path work_ = dir_.path() / "work";
  fs::path home_ = dir_.path() / "home";
  fs::path desktop_ = dir_.path() / "Claude";
  fs::path sessions_dir_ = desktop_ / "claude-code-sessions";
  AgentEnvironment env_;
  SessionRegistryPtr registry_;
  HandoffOptions options_;
};

TEST_F(HandoffTest, RecordFoundBeforeExpectOpensAtOnce) {
  const std::string id = session_id(1);
  ASSERT_EQ(finished(id).status, "succeeded");
  testing::write_file(sessions_dir_ / "local_x.json", record(id, R"("desk-early")"));
  options_.expect_program = dir_.path() / "no-expect";  // would fail if it were needed
  const auto run = handoff_claude_session(*registry_, id, options_);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->surface_handoff_status, "opened");
  EXPECT_EQ(run->surface_kind, "claude_desktop");
  EXPECT_EQ(run->surface_session_id, "desk-early");
  EXPECT_FALSE(run->surface_handoff_error);
  EXPECT_EQ(run->status, "succeeded");
  release_agent_session(*registry_, id);
}

TEST_F(HandoffTest, RecordWrittenByTheResumedSessionOpensAndASecondHandoffChangesNothing) {
  if (!have_expect()) GTEST_SKIP() << "expect is not installed (scripts/setup installs it)";
  const std::string id = session_id(2);
  ASSERT_EQ(finished(id).status, "succeeded");
  const auto run = handoff_claude_session(*registry_, id, options_);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->surface_handoff_status, "opened") << run->surface_handoff_error.value_or("");
  EXPECT_EQ(run->surface_session_id, "desktop-" + id);
  EXPECT_EQ(run->status, "succeeded");

  // Attempted at most once: no process is started again.
  fs::remove_all(sessions_dir_);
  // The folder is emptied but put back, so a resumed session would leave a new record in it and
  // fail the is_empty check below.
  fs::create_directories(sessions_dir_);
  const auto again = handoff_claude_session(*registry_, id, options_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *run);
  EXPECT_TRUE(fs::is_empty(sessions_dir_));
  release_agent_session(*registry_, id);
}

TEST_F(HandoffTest, FailuresReportTheirTextAndKeepTheStatus) {
  struct Case {
    const char* name;
    std::function<void(HandoffOptions&)> setup;
    std::string error;
    bool needs_expect = false;
    bool fast_sleep = false;
  };
  // A folder in place of expect counts as missing, while a plain file passes that check and fails
  // only when started, hence the system's own error text in that row.
  const std::vector<Case> cases = {
      {"desktop not installed", [&](HandoffOptions& o) { o.desktop_dir = dir_.path() / "nowhere/Claude"; },
       "Claude Desktop이 설치되어 있지 않아 인계하지 않았습니다."},
      {"expect missing", [&](HandoffOptions& o) { o.expect_program = dir_.path() / "no-expect"; },
       "Claude Desktop 인계에 필요한 macOS PTY 도구를 찾지 못했습니다."},
      {"expect is a folder", [&](HandoffOptions& o) { o.expect_program = dir_.path(); },
       "Claude Desktop 인계에 필요한 macOS PTY 도구를 찾지 못했습니다."},
      {"claude missing", [&](HandoffOptions&) { fs::remove(bin_ / "claude"); }, "Claude 실행 파일을 찾지 못했습니다."},
      {"expect not executable",
       [&](HandoffOptions& o) {
         testing::write_file(dir_.path() / "plain-file", "");
         o.expect_program = dir_.path() / "plain-file";
       },
       "Claude Desktop 인계 프로세스를 시작하지 못했습니다: Permission denied"},
      {"never registered", [&](HandoffOptions& o) { o.extra_env.emplace_back("TESKARON_FAKE_DESKTOP_MODE", "none"); },
       "Claude Desktop이 세션 등록을 확인해 주지 않았습니다.", true, true},
  };
  int n = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Passes over this row only; GTEST_SKIP would drop the rows after it too.
    if (c.needs_expect && !have_expect()) continue;
    // Restores the link that the "claude missing" row removes, since finished() needs it in the
    // next round.
    if (!fs::exists(bin_ / "claude")) {
      fs::create_symlink(fs::path(std::getenv("TESKARON_FAKES_DIR")) / "claude", bin_ / "claude");
    }
    // A run is handed off at most once, so each row needs a session of its own.
    const std::string id = session_id(++n);
    ASSERT_EQ(finished(id).status, "succeeded");
    HandoffOptions options = options_;
    c.setup(options);
    if (c.fast_sleep) {
      // Cuts the hand-off's own waits to a tenth, 1000 ms to 100 ms for example. The script's
      // pause of 1500 ms runs inside expect and keeps its full length.
      options.sleep = [](std::chrono::milliseconds d) {
        std::this_thread::sleep_for(d / 10);
        return true;
      };
    }
    const auto run = handoff_claude_session(*registry_, id, options);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->surface_handoff_status, "failed");
    EXPECT_THAT(run->surface_handoff_error.value_or(""), ::testing::StartsWith(c.error));
    EXPECT_EQ(run->status, "succeeded");
    EXPECT_FALSE(run->surface_session_id);
    release_agent_session(*registry_, id);
  }
}

TEST_F(HandoffTest, ExpectTimingOutReportsItsExitStatus) {
  if (!have_expect()) GTEST_SKIP() << "expect is not installed (scripts/setup installs it)";
  const std::string id = session_id(30);
  ASSERT_EQ(finished(id).status, "succeeded");
  // The resumed session does not end, so expect sees no eof and leaves through its timeout branch.
  // This test therefore takes over half a minute.
  options_.extra_env.emplace_back("TESKARON_FAKE_DESKTOP_MODE", "hang");
  const auto run = handoff_claude_session(*registry_, id, options_);  // the script's 30 s
  ASSERT_TRUE(run);
  EXPECT_EQ(run->surface_handoff_status, "failed");
  EXPECT_EQ(run->surface_handoff_error, "Claude Desktop 인계가 exit status: 124 상태로 종료됐습니다.");
  EXPECT_EQ(run->status, "succeeded");
  release_agent_session(*registry_, id);
}

TEST_F(HandoffTest, RunWithoutClaudeSessionIdFailsWithoutStartingAnything) {
  const std::string id = session_id(40);
  const auto ended = finished(id, "silent-exit-3");  // ends before reporting a session id
  ASSERT_FALSE(ended.external_session_id);
  // With expect missing too, the error about the session id shows that the id is checked first.
  options_.expect_program = dir_.path() / "no-expect";
  const auto run = handoff_claude_session(*registry_, id, options_);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->surface_handoff_status, "failed");
  EXPECT_EQ(run->surface_handoff_error, "Claude 세션 ID가 없어 Desktop으로 인계하지 못했습니다.");
  EXPECT_EQ(run->status, ended.status);
  release_agent_session(*registry_, id);

  // An id the registry does not know gives an error result, not a run marked failed, as there is
  // no run to mark.
  const auto unknown = handoff_claude_session(*registry_, session_id(41), options_);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "로컬 에이전트 세션을 찾지 못했습니다.");
}

}  // namespace
}  // namespace app_lib::agent_sessions

namespace app_lib::runner {
namespace {

using namespace std::chrono_literals;
using agent_sessions::session_id;
using agent_sessions::wait_until;

// The runner with Claude Desktop present: the final event reports the opened surface;
// a stop during a hand-off that waits on expect ends it within the bound.
class RunnerHandoffTest : public agent_sessions::HandoffTest {
 protected:
  void start_runner(fakes::FakeGateway& gateway) {
    daemon_ = std::make_shared<daemon::Daemon>(dir_.path() / "daemon.json", daemon::StoredConfig{});
    {
      // The guard lives in its own block so that the lock is released before the runner starts and
      // uses the daemon.
      auto guard = daemon_->lock();
      guard.config().tokens["w"] = "tsk_w";
    }
    RunnerOptions options;
    // options_ is copied here, so a test has to change it before calling start_runner.
    options.handoff = options_;
    const std::string url = gateway.url();
    // The url is captured by value because the runner may call this after start_runner has
    // returned. Any other variable reads as unset, which keeps the machine's environment out of
    // the test.
    options.env = [url](const std::string& name) -> std::optional<std::string> {
      if (name == "TESKARON_RUNNER_REMOTE") return url;
      return std::nullopt;
    };
    runner_ = start(daemon_, registry_, options);
    // Waits for the connection, so that a job sent right afterwards has an open one to travel on.
    ASSERT_TRUE(gateway.wait_open("tsk_w", 1, 30s));
  }

  // Keeps the order of arrival, so back() is the latest event of the session. Events that do not
  // parse are passed over.
  std::vector<base::Json> events_of(const fakes::FakeGateway& gateway, const std::string& id) {
    std::vector<base::Json> out;
    for (const auto& e : gateway.events()) {
      auto json = base::parse_json(e.text);
      if (json && json->value("session_id", "") == id) out.push_back(*json);
    }
    return out;
  }

  std::shared_ptr<daemon::Daemon> daemon_;
  // Declared last and so destroyed first, while the daemon, the registry and the folders still
  // exist.
  std::unique_ptr<Runner> runner_;
};

TEST_F(RunnerHandoffTest, FinalEventReportsTheOpenedDesktopSession) {
  if (!have_expect()) GTEST_SKIP() << "expect is not installed (scripts/setup installs it)";
  fakes::FakeGatewayOptions gateway_options;
  gateway_options.tokens = {"tsk_w"};
  fakes::FakeGateway gateway(gateway_options);
  start_runner(gateway);
  const std::string id = session_id(50);
  ASSERT_TRUE(gateway.send_text("tsk_w", fakes::job_message(id, "claude_code", "lease", "success", work_.string())));
  ASSERT_TRUE(wait_until([&] {
    const auto events = events_of(gateway, id);
    return !events.empty() && events.back()["status"] == "succeeded";
  }));
  const auto events = events_of(gateway, id);
  // Success may be reported only once, in the last event, because that event also has to carry the
  // result of the hand-off. Writing i + 1 < size() avoids subtracting from an unsigned size.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) EXPECT_NE(events[i]["status"], "succeeded");
  EXPECT_EQ(events.back()["surface_handoff_status"], "opened");
  EXPECT_EQ(events.back()["surface_kind"], "claude_desktop");
  EXPECT_EQ(events.back()["surface_session_id"], "desktop-" + id);
  // The gateway is local to the test and goes away before runner_ does, so the runner is stopped
  // while its peer still exists.
  runner_->stop();
}

TEST_F(RunnerHandoffTest, StopDuringTheHandoffEndsWithinTheBound) {
  if (!have_expect()) GTEST_SKIP() << "expect is not installed (scripts/setup installs it)";
  options_.extra_env.emplace_back("TESKARON_FAKE_DESKTOP_MODE", "hang");
  fakes::FakeGatewayOptions gateway_options;
  gateway_options.tokens = {"tsk_w"};
  fakes::FakeGateway gateway(gateway_options);
  start_runner(gateway);
  const std::string id = session_id(51);
  ASSERT_TRUE(gateway.send_text("tsk_w", fakes::job_message(id, "claude_code", "lease", "success", work_.string())));
  // The hand-off is running once the run reports "opening".
  ASSERT_TRUE(wait_until([&] {
    auto run = agent_sessions::agent_session_snapshot(*registry_, id);
    return run && run->surface_handoff_status == "opening";
  }));
  // The script pauses 1.5 s before it sends /desktop, so after 2 s it should be waiting in its
  // expect block.
  std::this_thread::sleep_for(2s);  // expect is running the resumed session
  const auto t0 = std::chrono::steady_clock::now();
  runner_->stop();
  // Left alone, the script would wait out its 30 s timeout, so ending below 2 s shows that stop()
  // cut it short.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // Stopping also takes the session out of the registry, so its snapshot is now an error.
  EXPECT_FALSE(agent_sessions::agent_session_snapshot(*registry_, id).ok());
  // The expect child was killed and reaped: no child of this process remains.
  siginfo_t info{};
  // With WNOHANG, waitid returns 0 while a child still runs; -1 with ECHILD means that none is
  // left, not even an unreaped one. WNOWAIT leaves an ended child in place, so this poll cannot do
  // the reaping it is checking for.
  EXPECT_TRUE(wait_until([&] {
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
  }));
}

}  // namespace
}  // namespace app_lib::runner
