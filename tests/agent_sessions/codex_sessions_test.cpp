// Codex sessions end to end: the registry starts the stand-in app-server
// (tests/fakes/codex_app_server.py), whose scenario is a script in the work folder; the
// stand-in records every line it receives, which the tests compare byte for byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_sessions/codex_app_server.h"
#include "agent_sessions/codex_session.h"
#include "agent_sessions/sessions.h"
#include "base/service_settings.h"
#include "support/test_support.h"

namespace app_lib::agent_sessions {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;

// Pads the number to twelve digits, so 7 ends in 000000000007 and the text has the 36 characters
// of a UUID, well within the buffer. Sessions of one registry are told apart by this id, so a test
// must give each of its sessions its own number.
std::string session_id(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

using testing::wait_until;

using testing::no_children_left;

// A final newline adds no empty entry, so a record of five finished lines gives five entries. A
// last line without its newline is returned too and looks like a complete one.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The messages the session writes, byte for byte.
const std::string kInitialize =
    std::string(R"({"id":0,"method":"initialize","params":{"clientInfo":{"name":"teskaron_runner","title":"Teskaron Runner","version":")") +
    base::kVersion + R"("}}})";
// Carries no id because it is a notification: nothing answers it, and it takes no number from the
// requests around it.
const std::string kInitialized = R"({"method":"initialized","params":{}})";
const std::string kAccountRead = R"({"id":1,"method":"account/read","params":{"refreshToken":false}})";
// The ids belong to the kind of request and are not counted up: sign-in has 2, and a session that
// needs no sign-in still starts its thread with 3 and its turn with 4.
const std::string kLoginStart =
    R"({"id":2,"method":"account/login/start","params":{"type":"chatgptDeviceCode"}})";
// Names both the thread and the turn, which is why a cancel can send it only once the turn's id
// has been received.
const std::string kInterrupt =
    R"({"id":5,"method":"turn/interrupt","params":{"threadId":"thread-1","turnId":"turn-1"}})";
// A fragment without its braces: the id follows the error in the written line, so each expectation
// closes it with its own, as in "{" + kRefusalMessage + ,"id":7}.
const std::string kRefusalMessage =
    R"("error":{"code":-32601,"message":"Teskaron Runner does not support interactive app-server requests."})";

// The folder is pasted in without escaping, so it must hold no quote, backslash or control
// character, and must already be valid UTF-8 as the session would write it.
std::string thread_start(const std::string& cwd) {
  return R"({"id":3,"method":"thread/start","params":{"approvalPolicy":"never","cwd":")" + cwd +
         R"(","ephemeral":false,"serviceName":"teskaron_runner"}})";
}

std::string turn_start(const std::string& cwd, const std::string& prompt_json = R"("hello")") {
  return R"({"id":4,"method":"turn/start","params":{"approvalPolicy":"never","cwd":")" + cwd +
         R"(","input":[{"text":)" + prompt_json +
         R"(,"type":"text"}],"sandboxPolicy":{"networkAccess":false,"type":"workspaceWrite","writableRoots":[")" +
         cwd + R"("]},"threadId":"thread-1"}})";
}

class CodexSessionsTest : public ::testing::Test {
 protected:
  // SIGPIPE is ignored because a session may write to an app-server that has already exited; the
  // write then returns an error instead of ending the whole test program.
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    fs::create_directories(bin_);
    fs::create_directories(home_);
    fs::create_symlink(fs::path(std::getenv("TESKARON_FAKES_DIR")) / "codex", bin_ / "codex");
    env_.path = bin_.string();
    env_.home = home_.string();
    env_.fixed_dirs = {};
    env_.applications_dir = (dir_.path() / "Applications").string();
    registry_ = std::make_unique<SessionRegistry>(env_);
  }

  // Runs while the registry and the temporary folder still exist, so a session that has not wound
  // down is reported here rather than showing up as trouble during their destruction.
  void TearDown() override {
    EXPECT_TRUE(wait_until([this] { return registry_->running_threads() == 0; }))
        << "session threads still running: " << registry_->running_threads();
  }

  // A work folder whose stand-in acts out `scenario` (a preset name or a JSON script).
  fs::path folder(const std::string& name, const std::string& scenario) {
    const fs::path path = dir_.path() / name;
    fs::create_directories(path);
    testing::write_file(path / "codex-scenario", scenario);
    return path;
  }

  // Returns once the session has been started, not when it is done; the outcome has to be read
  // through the waiting helpers below.
  base::Result<LocalAgentRun> start(const std::string& id, const fs::path& work,
                                    const std::string& prompt = "hello") {
    return start_agent_session(*registry_, id, "codex_app", prompt, work.string());
  }

  // Polls, so a state that passes quickly can be missed: `done` should describe something that
  // lasts, or the scenario must hold it. A failed snapshot counts as not yet. On a timeout the
  // failure is recorded and the last run seen is returned, so the caller's own checks still run.
  LocalAgentRun wait_for_run(const std::string& id,
                             const std::function<bool(const LocalAgentRun&)>& done) {
    LocalAgentRun last;
    const bool ok = wait_until([&] {
      auto run = agent_session_snapshot(*registry_, id);
      if (!run) return false;
      last = *run;
      return done(last);
    });
    EXPECT_TRUE(ok) << "last status: " << last.status << ", error: " << last.error.value_or("");
    return last;
  }

  LocalAgentRun wait_terminal(const std::string& id) {
    return wait_for_run(id, [](const LocalAgentRun& r) { return is_terminal_status(r.status); });
  }

  // The assertion leaves only this helper: after a timeout the test is marked as failed but
  // carries on with its next line.
  void wait_threads_end() {
    ASSERT_TRUE(wait_until([this] { return registry_->running_threads() == 0; }));
  }

  static std::vector<std::string> received(const fs::path& work) {
    std::error_code ec;
    if (!fs::exists(work / "app-server-received", ec)) return {};
    return lines_of(testing::read_file(work / "app-server-received"));
  }

  static bool input_closed(const fs::path& work) { return fs::exists(work / "app-server-eof"); }

  // The order of the members matters: bin_ and home_ are built from dir_, and the registry comes
  // last so that it is destroyed first, while the folders its sessions used are still there.
  testing::TempDir dir_;
  fs::path bin_ = dir_.path() / "bin";
  fs::path home_ = dir_.path() / "home";
  AgentEnvironment env_;
  std::unique_ptr<SessionRegistry> registry_;
};

// The path without sign-in: initialize, account read, thread, turn, with each answer leading to
// the next request. The exact list of lines also proves that nothing else was sent, such as a
// sign-in or an interrupt.
TEST_F(CodexSessionsTest, SignedInSessionSucceeds) {
  const fs::path work = folder("work", "signed-in");
  const std::string id = session_id(1);
  auto started = start(id, work);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->kind, "codex_app");
  EXPECT_FALSE(started->surface_handoff_status);

  const LocalAgentRun run = wait_terminal(id);
  EXPECT_EQ(run.status, "succeeded");
  EXPECT_EQ(run.external_session_id, "thread-1");
  EXPECT_EQ(run.external_turn_id, "turn-1");
  EXPECT_EQ(run.final_message, "완료했습니다.");
  EXPECT_FALSE(run.error_code);
  EXPECT_FALSE(run.error);
  EXPECT_FALSE(run.auth_url);
  wait_threads_end();
  const std::string cwd = work.string();
  EXPECT_THAT(received(work), ElementsAreArray({kInitialize, kInitialized, kAccountRead,
                                                thread_start(cwd), turn_start(cwd)}));
  EXPECT_TRUE(input_closed(work));
  EXPECT_EQ(testing::read_file(work / "session-args"), "app-server\n");
  EXPECT_EQ(agent_session_snapshot(*registry_, id)->status, "succeeded");  // monitor kept it
  release_agent_session(*registry_, id);
  // Until its release a finished session can still be looked up; afterwards the same call fails
  // with this text, so the run must be read first.
  EXPECT_EQ(agent_session_snapshot(*registry_, id).error(), "로컬 에이전트 세션을 찾지 못했습니다.");
  EXPECT_TRUE(no_children_left());
}

TEST_F(CodexSessionsTest, DeviceCodeSignInThenTurn) {
  // The sign-in completes a while after it started, so that the waiting state is seen.
  const fs::path work = folder("work", R"({"preset":"device-code","on":{"account/login/start":[
      {"result":{"loginId":"login-7","userCode":"WXYZ-0001","verificationUrl":"https://auth.example/device"}},
      {"later":1.5,"do":["{\"method\":\"account/login/completed\",\"params\":{\"loginId\":\"login-7\",\"success\":true}}"]}]}})");
  const std::string id = session_id(2);
  ASSERT_TRUE(start(id, work));
  // The delay of 1.5 in the scenario keeps this state long enough for polling to catch it. With an
  // immediate completion the run could pass from starting to running between two snapshots.
  const LocalAgentRun waiting =
      wait_for_run(id, [](const LocalAgentRun& r) { return r.status == "waiting_for_approval"; });
  EXPECT_EQ(waiting.auth_url, "https://auth.example/device");
  EXPECT_EQ(waiting.auth_user_code, "WXYZ-0001");
  // The login id is kept in the process and not in the run; the completion notification is matched
  // against it.
  EXPECT_EQ(registry_->find(id)->pending_login_id, "login-7");

  const LocalAgentRun run = wait_terminal(id);
  EXPECT_EQ(run.status, "succeeded");
  // What the user needed for signing in is withdrawn once the login has succeeded, and the pending
  // id with it, so a finished run no longer shows a stale address or code.
  EXPECT_FALSE(run.auth_url);
  EXPECT_FALSE(run.auth_user_code);
  EXPECT_EQ(run.final_message, "완료했습니다.");
  EXPECT_FALSE(registry_->find(id)->pending_login_id);
  wait_threads_end();
  const std::string cwd = work.string();
  EXPECT_THAT(received(work), ElementsAreArray({kInitialize, kInitialized, kAccountRead, kLoginStart,
                                                thread_start(cwd), turn_start(cwd)}));
  release_agent_session(*registry_, id);
}

// One row per rule of the message handling, each through the real reader and the
// stand-in: the run's outcome, the lines written back (in order) and whether the
// connection was closed. All rows run at once, each in its own folder.
TEST_F(CodexSessionsTest, MessageRules) {
  struct Row {
    std::string name;
    std::string scenario;
    std::string status;
    std::optional<std::string> error_code;
    // Has three meanings: absent expects no error, a text expects exactly that error, and an empty
    // text expects the parse failure prefix followed by some detail, since the parser's own
    // wording is not fixed here.
    std::optional<std::string> error;
    // Lines after initialize; "$CWD" is the work folder.
    std::vector<std::string> sent_after_initialize;
    // Whether the app-server saw its input close (unknown when it was killed).
    std::optional<bool> input_closed = true;
  };
  // The rows are written before their folders exist, so the folder is a placeholder that the
  // checking loop fills in.
  const std::string thread = thread_start("$CWD");
  const std::string turn = turn_start("$CWD");
  // Puts in front the two lines that follow a good answer to initialize. The row whose initialize
  // fails does not use it, because there not even the `initialized` notification goes out.
  auto read_then = [](std::vector<std::string> more) {
    more.insert(more.begin(), {kInitialized, kAccountRead});
    return more;
  };
  // Answers the turn start with turn-1 and then plays `lines`, which must be comma-separated
  // elements of a JSON array. An element that is a string is a raw output line, hence the doubled
  // quoting in the rows.
  auto turn_then = [](const std::string& lines) {
    return R"({"on":{"turn/start":[{"result":{"turn":{"id":"turn-1"}}},)" + lines + "]}}";
  };
  // The failing request picks the code: errors on account read or sign-in give codex_auth_failed,
  // those on initialize, thread or turn start give codex_app_server_failed. For error
  // notifications the kind, when present, outweighs the text: "HTTP UNAUTHORIZED" without a kind
  // is an auth failure, while "unauthorized?" with the kind "other" ends as codex_turn_failed. An
  // error notification's text survives only until a completion brings its own or, as in these
  // rows, fails without one.
  const std::vector<Row> rows = {
      {"error response to account read",
       R"({"on":{"account/read":["{\"error\":{\"code\":-1,\"message\":\"계정을 읽지 못함\"},\"id\":$ID}"]}})",
       "failed", "codex_auth_failed", "계정을 읽지 못함", read_then({})},
      {"error response to sign-in without message",
       R"({"preset":"device-code","on":{"account/login/start":["{\"error\":{\"code\":-1},\"id\":$ID}"]}})",
       "failed", "codex_auth_failed", "Codex app-server 요청 2가 실패했습니다.", read_then({kLoginStart})},
      {"error response to turn start without message",
       R"({"on":{"turn/start":["{\"error\":{\"code\":-1},\"id\":$ID}"]}})", "failed",
       "codex_app_server_failed", "Codex app-server 요청 4가 실패했습니다.", read_then({thread, turn})},
      {"error response null to initialize",
       R"({"on":{"initialize":["{\"error\":null,\"id\":0}"]}})", "failed",
       "codex_app_server_failed", "Codex app-server 요청 0가 실패했습니다.", {}},
      {"empty account result needs sign-in; sign-in answer without user code",
       R"({"on":{"account/read":[{"result":{}}],"account/login/start":[{"result":{"loginId":"l","verificationUrl":"https://a"}}]}})",
       "failed", "codex_auth_failed", "Codex가 로그인 URL, 코드, 요청 ID를 반환하지 않았습니다.",
       read_then({kLoginStart})},
      {"no sign-in when not required", R"({"on":{"account/read":[{"result":{"account":null,"requiresOpenaiAuth":false}}]}})",
       "succeeded", std::nullopt, std::nullopt, read_then({thread, turn})},
      {"sign-in fails with a text",
       R"({"preset":"device-code","on":{"account/login/start":[{"result":{"loginId":"l","userCode":"u","verificationUrl":"v"}},
         "{\"method\":\"account/login/completed\",\"params\":{\"error\":\"거부됨\",\"loginId\":\"l\",\"success\":false}}"]}})",
       "failed", "codex_login_failed", "거부됨", read_then({kLoginStart})},
      {"sign-in fails without a text",
       R"({"preset":"device-code","on":{"account/login/start":[{"result":{"loginId":"l","userCode":"u","verificationUrl":"v"}},
         "{\"method\":\"account/login/completed\",\"params\":{\"loginId\":\"l\",\"success\":\"yes\"}}"]}})",
       "failed", "codex_login_failed", "Codex 로그인을 완료하지 못했습니다.", read_then({kLoginStart})},
      {"thread answer without id", R"({"on":{"thread/start":[{"result":{"thread":{}}}]}})", "failed",
       "codex_app_server_failed", "Codex app-server가 스레드 ID를 반환하지 않았습니다.", read_then({thread})},
      {"turn answer without id", R"({"on":{"turn/start":[{"result":{"turn":{"id":4}}}]}})", "failed",
       "codex_app_server_failed", "Codex app-server가 턴 ID를 반환하지 않았습니다.", read_then({thread, turn})},
      {"turn failed with its message",
       turn_then(R"("{\"method\":\"turn/completed\",\"params\":{\"turn\":{\"error\":{\"message\":\"모델 오류\"},\"status\":\"failed\"}}}")"),
       "failed", "codex_turn_failed", "모델 오류", read_then({thread, turn})},
      {"turn failed keeps the error notification's text and its auth code",
       turn_then(R"("{\"method\":\"error\",\"params\":{\"error\":{\"codexErrorInfo\":\"Unauthorized\",\"message\":\"401 인증 필요\"}}}",
                   "{\"method\":\"turn/completed\",\"params\":{\"turn\":{\"status\":\"failed\"}}}")"),
       "failed", "codex_auth_failed", "401 인증 필요", read_then({thread, turn})},
      {"error notification: unauthorized in the message, lowered",
       turn_then(R"("{\"method\":\"error\",\"params\":{\"message\":\"HTTP UNAUTHORIZED\"}}",
                   "{\"method\":\"turn/completed\",\"params\":{\"turn\":{\"status\":\"failed\"}}}")"),
       "failed", "codex_auth_failed", "HTTP UNAUTHORIZED", read_then({thread, turn})},
      {"error notification of another kind",
       turn_then(R"("{\"method\":\"error\",\"params\":{\"error\":{\"codexErrorInfo\":\"other\",\"message\":\"unauthorized?\"}}}",
                   "{\"method\":\"turn/completed\",\"params\":{\"turn\":{\"status\":\"failed\"}}}")"),
       "failed", "codex_turn_failed", "unauthorized?", read_then({thread, turn})},
      {"turn failed without any text",
       turn_then(R"("{\"method\":\"turn/completed\",\"params\":{\"turn\":{\"status\":\"failed\"}}}")"),
       "failed", "codex_turn_failed", "Codex 턴이 실패했습니다.", read_then({thread, turn})},
      {"turn interrupted", turn_then(R"("{\"method\":\"turn/completed\",\"params\":{\"turn\":{\"status\":\"interrupted\"}}}")"),
       "cancelled", std::nullopt, std::nullopt, read_then({thread, turn})},
      {"unknown turn status", turn_then(R"("{\"method\":\"turn/completed\",\"params\":{\"turn\":{\"status\":\"paused\"}}}")"),
       "failed", "codex_app_server_failed", "알 수 없는 Codex 턴 상태입니다: paused", read_then({thread, turn})},
      {"turn status missing", turn_then(R"("{\"method\":\"turn/completed\",\"params\":{\"turn\":{\"status\":7}}}")"),
       "failed", "codex_app_server_failed", "Codex app-server가 최종 턴 상태를 반환하지 않았습니다.",
       read_then({thread, turn})},
      {"request with a numeric id",
       turn_then(R"("{\"id\":7,\"method\":\"item/commandExecution/requestApproval\",\"params\":{}}")"),
       "failed", "codex_interactive_request_unsupported",
       "Codex가 지원하지 않는 대화형 요청을 보냈습니다: item/commandExecution/requestApproval",
       read_then({thread, turn, "{" + kRefusalMessage + R"(,"id":7})"})},
      {"request with a string id",
       turn_then(R"("{\"id\":\"req-1\",\"method\":\"item/tool/call\",\"params\":{}}")"), "failed",
       "codex_interactive_request_unsupported",
       "Codex가 지원하지 않는 대화형 요청을 보냈습니다: item/tool/call",
       read_then({thread, turn, "{" + kRefusalMessage + R"(,"id":"req-1"})"})},
      {"request whose id is one of the session's own",
       turn_then(R"("{\"id\":0,\"method\":\"item/fileChange/requestApproval\",\"params\":{}}")"),
       "failed", "codex_interactive_request_unsupported",
       "Codex가 지원하지 않는 대화형 요청을 보냈습니다: item/fileChange/requestApproval",
       read_then({thread, turn, "{" + kRefusalMessage + R"(,"id":0})"})},
      {"notifications and stray responses before the answers",
       R"({"start":["{\"method\":\"mcp/startup\",\"params\":{}}","{\"id\":9,\"result\":{}}","{\"method\":\"\",\"params\":{}}","[1,2]"],
           "on":{"thread/start":["{\"method\":\"thread/started\",\"params\":{\"thread\":{\"id\":\"t-early\"}}}",{"result":{"thread":{"id":"thread-1"}}}]}})",
       "succeeded", std::nullopt, std::nullopt, read_then({thread, turn})},
      {"an answer with an id not sent yet is no answer",
       R"({"start":["{\"id\":3,\"result\":{}}","{\"id\":4,\"result\":{\"turn\":{}}}"]})",
       "succeeded", std::nullopt, std::nullopt, read_then({thread, turn})},
      {"lines after the completion are not read",
       turn_then(R"("{\"method\":\"turn/completed\",\"params\":{\"turn\":{\"status\":\"completed\"}}}",
                   "{\"method\":\"error\",\"params\":{\"message\":\"Unauthorized\"}}",
                   "{\"id\":8,\"method\":\"x\",\"params\":{}}")"),
       "succeeded", std::nullopt, std::nullopt, read_then({thread, turn}),
       std::nullopt},  // the stand-in may end on the closed output first
      {"a line that is not JSON kills the app-server",
       R"({"on":{"thread/start":["{\"id\":3,"]},"eof":[{"sleep":600}]})", "failed",
       "codex_app_server_failed", "", read_then({thread}), std::nullopt},
      {"a line that is not UTF-8 kills the app-server",
       R"({"on":{"thread/start":[{"hex":"7b226964223a332cff7d0a"}]},"eof":[{"sleep":600}]})",
       "failed", "codex_app_server_failed",
       "Codex app-server 연결을 읽지 못했습니다: stream did not contain valid UTF-8", read_then({thread}),
       std::nullopt},
      {"an app-server that exits with 0 before its turn completes", "exit-before-turn-completes",
       "failed", std::nullopt, "에이전트 프로세스가 exit status: 0 상태로 종료됐습니다.", read_then({thread, turn}),
       false},
  };

  std::vector<fs::path> folders;
  // The index ties everything together: row i uses folder row-i and session 100 + i, and the
  // checking loop below relies on the same numbering.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    folders.push_back(folder("row-" + std::to_string(i), rows[i].scenario));
    auto started = start(session_id(100 + static_cast<int>(i)), folders.back());
    ASSERT_TRUE(started) << rows[i].name << ": " << started.error();
  }
  wait_threads_end();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    auto run = agent_session_snapshot(*registry_, session_id(100 + static_cast<int>(i)));
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status, row.status);
    EXPECT_EQ(run->error_code, row.error_code);
    if (row.error && row.error->empty()) {
      EXPECT_THAT(run->error.value_or(""), StartsWith("Codex app-server 응답을 해석하지 못했습니다: "));
      // The prefix alone is not enough: the parser's explanation has to follow it.
      EXPECT_GT(run->error->size(), std::string("Codex app-server 응답을 해석하지 못했습니다: ").size());
    } else {
      EXPECT_EQ(run->error, row.error);
    }
    // Every row expects this line first, including the one in which initialize itself is refused.
    std::vector<std::string> expected = {kInitialize};
    for (std::string line : row.sent_after_initialize) {
      // Repeats because a turn start names the folder twice. It ends because the folder put in
      // does not itself contain the placeholder.
      for (std::size_t at; (at = line.find("$CWD")) != std::string::npos;) {
        line.replace(at, 4, folders[i].string());
      }
      expected.push_back(line);
    }
    EXPECT_THAT(received(folders[i]), ElementsAreArray(expected));
    // Left out where the marker depends on timing or on a kill. An expected false is a claim of
    // its own: the app-server that exits early must be gone before its input is closed.
    if (row.input_closed) {
      EXPECT_EQ(input_closed(folders[i]), *row.input_closed);
    }
  }
  EXPECT_TRUE(no_children_left());
}

// Messages that leave the connection open: the session goes on waiting.
TEST_F(CodexSessionsTest, SignInForAnotherLoginIsIgnored) {
  // Neither the completion for login-2 nor the one without a login id may count while login-1 is
  // pending. The interactive request with id 11 then ends the wait, because the session refuses it
  // and fails.
  const fs::path work = folder("work", R"({"preset":"sign-in-pending","on":{"account/login/start":[
      {"result":{"loginId":"login-1","userCode":"u","verificationUrl":"v"}},
      "{\"method\":\"account/login/completed\",\"params\":{\"loginId\":\"login-2\",\"success\":true}}",
      "{\"method\":\"account/login/completed\",\"params\":{\"success\":true}}",
      "{\"method\":\"fake/marker\",\"params\":{}}",
      "{\"id\":11,\"method\":\"fake/asked\",\"params\":{}}"]},"eof":[]})");
  const std::string id = session_id(3);
  ASSERT_TRUE(start(id, work));
  // The request after the notifications shows they were read (and ignored) before it.
  const LocalAgentRun run = wait_terminal(id);
  EXPECT_EQ(run.error_code, "codex_interactive_request_unsupported");
  // Sign-in data and pending id are still in place, so the failure came from the request and
  // neither completion was taken as the end of the login.
  EXPECT_EQ(run.auth_url, "v");
  EXPECT_EQ(registry_->find(id)->pending_login_id, "login-1");
  wait_threads_end();
  // No thread start follows the sign-in request, which is what accepting a wrong completion would
  // have produced.
  EXPECT_THAT(received(work), ElementsAreArray({kInitialize, kInitialized, kAccountRead, kLoginStart,
                                                "{" + kRefusalMessage + R"(,"id":11})"}));
  release_agent_session(*registry_, id);
}

// An error notification alone records its code and text but decides nothing: the run stays running
// and the connection stays open until the turn completes or the user cancels.
TEST_F(CodexSessionsTest, UnauthorizedErrorNotificationLeavesStatusUntilCompletion) {
  const fs::path work = folder("work", R"({"preset":"long-turn","on":{"turn/start":[
      {"result":{"turn":{"id":"turn-1"}}},
      "{\"method\":\"error\",\"params\":{\"error\":{\"codexErrorInfo\":\"Unauthorized\",\"message\":\"토큰 만료\"}}}"]}})");
  const std::string id = session_id(4);
  ASSERT_TRUE(start(id, work));
  const LocalAgentRun run =
      wait_for_run(id, [](const LocalAgentRun& r) { return r.error_code.has_value(); });
  EXPECT_EQ(run.status, "running");
  EXPECT_EQ(run.error_code, "codex_auth_failed");
  EXPECT_EQ(run.error, "토큰 만료");
  EXPECT_FALSE(input_closed(work));
  // The completion decides: here the user cancels, and the interrupt ends the turn.
  ASSERT_TRUE(cancel_agent_session(*registry_, id));
  EXPECT_EQ(wait_terminal(id).status, "cancelled");
  wait_threads_end();
  release_agent_session(*registry_, id);
}

TEST_F(CodexSessionsTest, CancelBeforeTheTurnIdIsKnownSendsNoInterrupt) {
  const fs::path work = folder("work", "no-turn-answer");
  const std::string id = session_id(5);
  ASSERT_TRUE(start(id, work));
  // The thread id arrives before the turn is asked for, so this wait alone would leave open
  // whether the cancel comes before or after the turn start. The count of five lines below settles
  // it: initialize, initialized, account read, thread start, turn start.
  wait_for_run(id, [](const LocalAgentRun& r) { return r.external_session_id.has_value(); });
  // The turn has been asked for (the stand-in never answers it): its id stays unknown.
  ASSERT_TRUE(wait_until([&] { return received(work).size() == 5; }));
  auto cancelled = cancel_agent_session(*registry_, id);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->status, "cancelled");
  wait_threads_end();
  EXPECT_EQ(agent_session_snapshot(*registry_, id)->status, "cancelled");
  const std::string cwd = work.string();
  // The missing kInterrupt is the point here: without a turn id there is nothing to name in it, so
  // the session just closes the input.
  EXPECT_THAT(received(work), ElementsAreArray({kInitialize, kInitialized, kAccountRead,
                                                thread_start(cwd), turn_start(cwd)}));
  EXPECT_TRUE(input_closed(work));
  release_agent_session(*registry_, id);
}

TEST_F(CodexSessionsTest, CancelWhileWaitingForSignIn) {
  const fs::path work = folder("work", "sign-in-pending");
  const std::string id = session_id(6);
  ASSERT_TRUE(start(id, work));
  wait_for_run(id, [](const LocalAgentRun& r) { return r.status == "waiting_for_approval"; });
  // The call itself reports the cancelled status. It is read again after the threads have ended,
  // to show that the exit of the process does not overwrite it.
  EXPECT_EQ(cancel_agent_session(*registry_, id)->status, "cancelled");
  wait_threads_end();
  EXPECT_EQ(agent_session_snapshot(*registry_, id)->status, "cancelled");
  EXPECT_TRUE(input_closed(work));
  release_agent_session(*registry_, id);
}

TEST_F(CodexSessionsTest, CancelAfterTheTurnIdSendsTheInterrupt) {
  const fs::path work = folder("work", "long-turn");
  const std::string id = session_id(7);
  ASSERT_TRUE(start(id, work));
  // With the turn id known, the cancel must send the interrupt before it closes the connection, so
  // kInterrupt is the last line in the record.
  wait_for_run(id, [](const LocalAgentRun& r) { return r.external_turn_id.has_value(); });
  auto cancelled = cancel_agent_session(*registry_, id);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->status, "cancelled");
  wait_threads_end();
  EXPECT_EQ(agent_session_snapshot(*registry_, id)->status, "cancelled");
  const std::string cwd = work.string();
  EXPECT_THAT(received(work), ElementsAreArray({kInitialize, kInitialized, kAccountRead,
                                                thread_start(cwd), turn_start(cwd), kInterrupt}));
  // Cancelling again changes nothing.
  EXPECT_EQ(cancel_agent_session(*registry_, id)->status, "cancelled");
  release_agent_session(*registry_, id);
}

// Cancelled is not final against an error answer: when the app-server rejects the interrupt, the
// run becomes failed and takes over the text of that answer.
TEST_F(CodexSessionsTest, ErrorAnswerToTheInterruptFailsTheRun) {
  const fs::path work = folder("work", R"({"preset":"long-turn","on":{"turn/interrupt":[
      "{\"error\":{\"message\":\"중단할 턴이 없습니다\"},\"id\":$ID}"]}})");
  const std::string id = session_id(8);
  ASSERT_TRUE(start(id, work));
  wait_for_run(id, [](const LocalAgentRun& r) { return r.external_turn_id.has_value(); });
  // Checks only that the call succeeded and not the status it returns, since the error answer may
  // arrive at any moment after the interrupt.
  ASSERT_TRUE(cancel_agent_session(*registry_, id));
  wait_threads_end();
  const LocalAgentRun run = *agent_session_snapshot(*registry_, id);
  EXPECT_EQ(run.status, "failed");
  EXPECT_EQ(run.error, "중단할 턴이 없습니다");
  EXPECT_EQ(run.error_code, "codex_app_server_failed");
  release_agent_session(*registry_, id);
}

TEST_F(CodexSessionsTest, PromptAsGivenAndFolderNameNotUtf8) {
  // The folder name holds two bytes that are not valid UTF-8, so this test needs a file system
  // that accepts such names.
  const fs::path work = folder("w\xff\xfe-폴더", "signed-in");
  const std::string id = session_id(9);
  const std::string prompt = "  \"따옴표\" and \\ back\nslash\t한글 😀  ";
  ASSERT_TRUE(start(id, work, prompt));
  EXPECT_EQ(wait_terminal(id).status, "succeeded");
  wait_threads_end();
  // In the JSON each invalid byte becomes one replacement character (EF BF BD), two in all. The
  // folder on disk keeps its raw bytes, so the record is still read through `work`.
  const std::string cwd = (dir_.path() / "w\xEF\xBF\xBD\xEF\xBF\xBD-폴더").string();
  // Quotes, backslash, newline and tab are escaped, while Hangul and the emoji stay as plain
  // UTF-8. The spaces at both ends must survive, as the prompt is not trimmed.
  const std::string prompt_json = R"("  \"따옴표\" and \\ back\nslash\t한글 😀  ")";
  EXPECT_THAT(received(work), ElementsAreArray({kInitialize, kInitialized, kAccountRead,
                                                thread_start(cwd), turn_start(cwd, prompt_json)}));
  release_agent_session(*registry_, id);
}

TEST_F(CodexSessionsTest, TenMegabyteAgentMessage) {
  const fs::path work = folder("work", R"({"on":{"turn/start":[{"result":{"turn":{"id":"turn-1"}}},
      {"agent_message":10000000},
      "{\"method\":\"turn/completed\",\"params\":{\"turn\":{\"status\":\"completed\"}}}"]}})");
  const std::string id = session_id(10);
  ASSERT_TRUE(start(id, work));
  const LocalAgentRun run = wait_terminal(id);
  EXPECT_EQ(run.status, "succeeded");
  ASSERT_TRUE(run.final_message);
  // Size and content together rule out a message that was cut short or had other bytes mixed in:
  // exactly ten million characters, all of them 'a'. A line of this length reaches the reader in
  // many pieces.
  EXPECT_EQ(run.final_message->size(), 10000000u);
  EXPECT_EQ(run.final_message->find_first_not_of('a'), std::string::npos);
  wait_threads_end();
  release_agent_session(*registry_, id);
}

// Many sessions, finished, cancelled and failing mid-protocol: afterwards no child,
// descriptor or thread is left behind.
TEST_F(CodexSessionsTest, NoLeaks) {
  // Both counts are taken after SetUp has created the registry but before the first session
  // starts.
  const int threads_before = testing::baseline_thread_count();
  const int fds_before = testing::open_fd_count();
  const fs::path succeeding = folder("ok", "signed-in");
  const fs::path long_turn = folder("long", "long-turn");
  const fs::path broken = folder("broken", R"({"on":{"thread/start":["not json"]}})");
  const fs::path no_thread = folder("nothread", R"({"on":{"thread/start":[{"result":{}}]}})");
  const fs::path exiting = folder("exiting", "exit-before-turn-completes");
  const std::vector<fs::path> kinds = {succeeding, long_turn, broken, no_thread, exiting};
  int next = 1000;
  for (int batch = 0; batch < 5; ++batch) {
    std::vector<std::pair<std::string, std::size_t>> ids;
    for (int i = 0; i < 20; ++i) {
      const std::size_t kind = static_cast<std::size_t>(i) % kinds.size();
      ids.emplace_back(session_id(next++), kind);
      auto started = start(ids.back().first, kinds[kind]);
      ASSERT_TRUE(started) << started.error();
    }
    for (const auto& [id, kind] : ids) {
      // A long turn does not end by itself here, so it is cancelled. Waiting for the turn id first
      // makes sure that the path with the interrupt is the one exercised.
      if (kinds[kind] == long_turn) {
        wait_for_run(id, [](const LocalAgentRun& r) { return r.external_turn_id.has_value(); });
        EXPECT_EQ(cancel_agent_session(*registry_, id)->status, "cancelled");
      }
      const LocalAgentRun run = wait_terminal(id);
      EXPECT_EQ(run.status, kinds[kind] == succeeding  ? "succeeded"
                            : kinds[kind] == long_turn ? "cancelled"
                                                       : "failed");
      // Releasing each session lets the counts at the end show what the registry keeps without any
      // sessions in it.
      release_agent_session(*registry_, id);
    }
  }
  wait_threads_end();
  // One thread more: the registry's spawner, which lasts as long as the registry so
  // that the agents end with it.
  EXPECT_TRUE(wait_until([&] { return testing::thread_count() == threads_before + 1; }))
      << testing::thread_count() << " threads, " << threads_before << " before";
  // Compared only after the thread count has settled, because a thread still winding down could
  // hold a descriptor open.
  EXPECT_EQ(testing::open_fd_count(), fds_before);
  EXPECT_TRUE(no_children_left());
}

}  // namespace
}  // namespace app_lib::agent_sessions

namespace app_lib::agent_sessions {
namespace {

// What the reader makes of answers that were already on their way when the user
// cancelled (the connection is closed then): the run stays cancelled, except that an
// error answer still fails it.
TEST(CodexReaderAfterCancel, AnswersInFlight) {
  // `lines` is the app-server's output as raw bytes, so each message must bring its own newline.
  // The expected status is what the reader leaves behind after starting from a cancelled run.
  struct Case {
    std::string name, lines, status;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"thread started: the turn start cannot be written",
       R"({"id":3,"result":{"thread":{"id":"thread-1"}}})" "\n", "cancelled", std::nullopt},
      {"turn started", R"({"id":4,"result":{"turn":{"id":"turn-1"}}})" "\n"
                       R"({"method":"turn/started","params":{"turn":{"id":"turn-1"}}})" "\n",
       "cancelled", std::nullopt},
      {"sign-in completed", R"({"method":"account/login/completed","params":{"loginId":"l","success":true}})" "\n",
       "cancelled", std::nullopt},
      {"interrupted", R"({"method":"turn/completed","params":{"turn":{"status":"interrupted"}}})" "\n",
       "cancelled", std::nullopt},
      {"error answer to the interrupt", R"({"error":{"message":"no turn"},"id":5})" "\n", "failed",
       "no turn"},
  };
  ::signal(SIGPIPE, SIG_IGN);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalAgentRun run;
    run.kind = "codex_app";
    run.status = "cancelled";
    LocalAgentProcess process("/w", run);
    // Matches the login id in the sign-in row, so that its completion belongs to this session and
    // is not skipped as one for another login.
    process.pending_login_id = "l";
    // The session's requests went out (initialize 0, account read 1, thread start 3, turn
    // start 4, interrupt 5) before the cancel closed the connection.
    auto input = base::make_pipe();
    ASSERT_TRUE(input);
    // The process takes over the write end only. The read end stays in `input` until the row is
    // done, so the sends below do not hit a broken pipe; the few short lines fit into the pipe
    // without being read.
    process.codex.attach(std::move(input->write_end));
    // An answer counts only if a request with its id has been sent. Without these sends the error
    // with id 5 would be taken for a stray response, and the last row would stay cancelled instead
    // of failing.
    for (const CodexMessage& sent :
         {codex_initialize_request(), CodexMessage::make_request("account/read", std::nullopt),
          codex_thread_start_request("/w"), codex_turn_start_request("p", "/w", "thread-1"),
          codex_interrupt_request("thread-1", "turn-1")}) {
      ASSERT_TRUE(process.codex.send(sent));
    }
    // Has to come after the sends and before the reader runs: the thread answer makes the reader
    // try a turn start, and that write must find the connection closed and still leave the run
    // cancelled.
    close_process_connection(process);
    auto pipe = base::make_pipe();
    ASSERT_TRUE(pipe);
    ASSERT_TRUE(pipe->write_end.write_all(c.lines));
    // Closing the write end gives the reader its end of input. It runs on this very thread, so
    // without this the call below would wait forever in the rows that do not end the session.
    pipe->write_end.reset();
    run_codex_app_server_reader(process, std::move(pipe->read_end), "p", "/w");
    EXPECT_EQ(process.run.status, c.status);
    EXPECT_EQ(process.run.error, c.error);
  }
}

}  // namespace
}  // namespace app_lib::agent_sessions
