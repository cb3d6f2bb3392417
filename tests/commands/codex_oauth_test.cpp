// The Codex sign-in preparation against the stand-in app-server
// (tests/fakes/codex_app_server.py, scenario in home/codex-scenario), which records every
// line it receives. The stand-in's "mcp" subcommands keep the registered URL and the
// sign-in state in home/fake-mcp (see tests/fakes/fake_mcp.sh).
#include "commands/codex_oauth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/service_settings.h"
#include "support/test_support.h"

namespace app_lib::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAreArray;

// The same address is spelled out again inside kConfigWrite, and setup hands it to
// tools_.cloud_mcp_url, so the two strings have to change together.
constexpr const char* kCloud = "https://mcp.teskaron.test/mcp";
constexpr const char* kAuthorizeHost = "https://app.teskaron.test";
// Expected for more than a slow answer: an app-server that exits early and a preparation
// interrupted by stop() end with this same text.
constexpr const char* kTimeout =
    "Codex 연결 준비 시간이 초과됐습니다. Codex를 업데이트한 뒤 다시 시도해 주세요.";
constexpr const char* kUnsafe = "Codex가 안전한 Teskaron 인증 주소를 반환하지 않았습니다.";

// The recorded lines are compared as whole strings, so member order and spacing count here. The
// version is spliced in from base::kVersion so that a version bump needs no edit.
const std::string kInitialize =
    std::string(R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"teskaron_runner","title":"Teskaron Runner","version":")") +
    base::kVersion + R"("}}})";
const std::string kInitialized = R"({"method":"initialized","params":{}})";
// The key path and the "replace" strategy are part of the comparison: the whole teskaron entry is
// replaced by one that holds just the url.
const std::string kConfigWrite =
    R"({"id":2,"method":"config/value/write","params":{"keyPath":"mcp_servers.teskaron","mergeStrategy":"replace","value":{"url":"https://mcp.teskaron.test/mcp"}}})";
const std::string kReload = R"({"id":3,"method":"config/mcpServer/reload"})";
// Ids are tied to the step, not to a running count: sign-in carries 4 even when the configuration
// write (2) and the reload (3) are left out.
const std::string kLogin =
    R"({"id":4,"method":"mcpServer/oauth/login","params":{"name":"teskaron","timeoutSecs":300}})";

using testing::wait_until;

using testing::no_children_left;

// The process exists (a zombie counts): it has not been reaped.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

class CodexOauthTest : public ::testing::Test {
 protected:
  // SIGPIPE is ignored because a write to an app-server that has already exited would otherwise
  // end the whole test process instead of returning an error.
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    fs::create_directories(bin_);
    fs::create_directories(home_);
    // TESKARON_FAKES_DIR has to be set before the test runs, because the path is built straight
    // from what getenv returns.
    const fs::path fakes = std::getenv("TESKARON_FAKES_DIR");
    fs::create_symlink(fakes / "codex", bin_ / "codex");
    fs::create_symlink(fakes / "fake_mcp.sh", bin_ / "fake_mcp.sh");
    // The search settings name nothing outside the temporary folder, which lets a test make codex
    // missing by removing one link.
    tools_.env.path = bin_.string();
    tools_.env.home = home_.string();
    tools_.env.fixed_dirs = {};
    tools_.env.applications_dir = (dir_.path() / "Applications").string();
    tools_.cloud_mcp_url = kCloud;
    // Held without a scheme: the legacy test registers this address with https, and with http plus
    // a trailing slash, and expects both to be replaced.
    tools_.legacy_mcp_address = "api.teskaron.test/mcp";
    options_.authorize_host = kAuthorizeHost;
  }

  // Runs the leak check after each test: stop() comes first so that a watch still open is ended
  // before the running count and the child processes are examined.
  void TearDown() override {
    sign_ins_.stop();
    EXPECT_EQ(sign_ins_.running(), 0u);
    EXPECT_TRUE(no_children_left());
  }

  // Has to be called after home_ is recreated, since the scenario file lives there and is deleted
  // with the folder.
  void scenario(const std::string& text) { testing::write_file(home_ / "codex-scenario", text); }
  void registered(const std::string& url, const std::string& status = "not_logged_in") {
    fs::create_directories(home_ / "fake-mcp");
    testing::write_file(home_ / "fake-mcp/codex.url", url);
    testing::write_file(home_ / "fake-mcp/codex.status", status);
  }

  // Reads tools_ and options_ at the time of the call, so a test adjusts them first and may change
  // them again between two calls.
  base::Result<AgentMcpConnectResult> prepare() {
    return prepare_codex_oauth_for_home(home_.string(), tools_, sign_ins_, options_);
  }

  // Gives an empty list when no app-server has recorded anything. A test that prepares twice in
  // one home removes the file in between so that just the new lines are compared.
  std::vector<std::string> received() const {
    std::vector<std::string> lines;
    if (!fs::exists(home_ / "app-server-received")) return lines;
    std::istringstream in(testing::read_file(home_ / "app-server-received"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Goes by the pid file, so it stays true after the process has ended, until the home folder is
  // cleared.
  bool started_app_server() const { return fs::exists(home_ / "app-server-pid"); }
  pid_t app_server_pid() const {
    return static_cast<pid_t>(std::stol(testing::read_file(home_ / "app-server-pid")));
  }

  // Declaration order matters: bin_ and home_ are computed from dir_, and sign_ins_, declared
  // last, is destroyed before the folder its app-servers work in.
  testing::TempDir dir_;
  fs::path bin_ = dir_.path() / "bin";
  fs::path home_ = dir_.path() / "home";
  AgentTools tools_;
  CodexOauthOptions options_;
  CodexSignIns sign_ins_;
};

TEST_F(CodexOauthTest, AlreadyConnectedStartsNothing) {
  registered(kCloud, "authorized");
  auto result = prepare();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->client, "codex");
  EXPECT_TRUE(result->connected);
  EXPECT_FALSE(result->authorization_url);
  EXPECT_FALSE(started_app_server());
}

TEST_F(CodexOauthTest, CloudUrlConfiguredSendsInitializeAndSignInOnly) {
  registered(kCloud);
  auto result = prepare();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->client, "codex");
  EXPECT_FALSE(result->connected);
  EXPECT_EQ(result->authorization_url,
            "https://app.teskaron.test/oauth/authorize?client_id=codex&state=s");
  // The stand-in sends the completion shortly after; the watcher then ends the app-server.
  ASSERT_TRUE(wait_until([&] { return sign_ins_.running() == 0; }));
  // No configuration write and no reload, because the registered address is already the right one.
  EXPECT_THAT(received(), ElementsAreArray({kInitialize, kInitialized, kLogin}));
  EXPECT_FALSE(alive(app_server_pid()));
  EXPECT_EQ(testing::read_file(home_ / "session-args"), "app-server\n");
}

TEST_F(CodexOauthTest, NothingOrLegacyConfiguredWritesTheConfiguration) {
  for (const std::string legacy : {"", "https://api.teskaron.test/mcp", "http://api.teskaron.test/mcp/"}) {
    SCOPED_TRACE(legacy);
    // Each round starts from an empty home; otherwise the address written by the previous round
    // would already be registered and the configuration steps would be skipped.
    fs::remove_all(home_);
    fs::create_directories(home_);
    if (!legacy.empty()) registered(legacy);
    auto result = prepare();
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(result->connected);
    // The app-server of this round has to be gone before the next round deletes the home folder
    // under it.
    ASSERT_TRUE(wait_until([&] { return sign_ins_.running() == 0; }));
    EXPECT_THAT(received(), ElementsAreArray({kInitialize, kInitialized, kConfigWrite, kReload, kLogin}));
    EXPECT_EQ(testing::read_file(home_ / "fake-mcp/codex.url"), kCloud);
  }
}

TEST_F(CodexOauthTest, ForeignUrlIsLeftAlone) {
  registered("https://elsewhere.example/mcp");
  EXPECT_EQ(prepare().error(),
            "기존 teskaron MCP가 다른 주소(https://elsewhere.example/mcp)를 가리키고 있어 자동으로 "
            "덮어쓰지 않았습니다.");
  EXPECT_FALSE(started_app_server());
}

TEST_F(CodexOauthTest, NotInstalledOrNotStartable) {
  fs::remove(bin_ / "codex");
  EXPECT_EQ(prepare().error(), "codex가 설치되어 있지 않습니다.");
  testing::write_file(bin_ / "codex", "#!/bin/sh\n");
  // Without an execute bit the file is found but cannot be started, which gives the system's error
  // 13 instead of the "not installed" text.
  fs::permissions(bin_ / "codex", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(prepare().error(),
            "Codex 연결 서비스를 시작하지 못했습니다: Permission denied (os error 13)");
}

TEST_F(CodexOauthTest, OutOfOrderResponsesAndNotificationsAreSkipped) {
  // Lines that must not be taken for the awaited answer: notifications, another step's id, the id
  // as a string or as 1.0, text that is not JSON, and a message with both a method and id 2. The
  // early id 4 answer names a foreign host; were it kept for the later sign-in step, the wrong
  // address would be returned.
  scenario(R"({"on":{
      "initialize":["{\"method\":\"mcp/startup\",\"params\":{}}","{\"id\":4,\"result\":{\"authorizationUrl\":\"https://evil.test/\"}}",
                    "{\"id\":\"1\",\"result\":{}}","{\"id\":1.0,\"result\":{}}","not json","{\"id\":1,\"result\":{}}"],
      "config/value/write":["{\"id\":3,\"result\":{}}","{\"method\":\"note\",\"id\":2}",{"result":{}}],
      "mcpServer/oauth/login":["{\"id\":3,\"error\":{\"message\":\"late\"}}",
                               {"result":{"authorizationUrl":"https://app.teskaron.test/oauth/authorize?x=1"}},
                               "{\"method\":\"mcpServer/oauthLogin/completed\",\"params\":{}}"]}})");
  auto result = prepare();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->authorization_url, "https://app.teskaron.test/oauth/authorize?x=1");
  ASSERT_TRUE(wait_until([&] { return sign_ins_.running() == 0; }));
  EXPECT_THAT(received(), ElementsAreArray({kInitialize, kInitialized, kConfigWrite, kReload, kLogin}));
}

// Today's app-server applies a reloaded configuration in the background: a sign-in
// asked for at once may not find the server yet.
TEST_F(CodexOauthTest, SignInIsAskedAgainUntilTheReloadedServerIsKnown) {
  scenario(R"({"on":{"mcpServer/oauth/login":{"sequence":[
      ["{\"error\":{\"code\":-32600,\"message\":\"No MCP server named 'teskaron' found.\"},\"id\":$ID}"],
      ["{\"error\":{\"code\":-32600,\"message\":\"No MCP server named 'teskaron' found.\"},\"id\":$ID}"],
      [{"result":{"authorizationUrl":"https://app.teskaron.test/oauth/authorize?again"}}]]}}})");
  options_.reload_retry = 100ms;
  auto result = prepare();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->authorization_url, "https://app.teskaron.test/oauth/authorize?again");
  // Two refusals and one answer make three sign-in requests, all with id 4; the configuration
  // write and the reload are not repeated.
  EXPECT_THAT(received(),
              ElementsAreArray({kInitialize, kInitialized, kConfigWrite, kReload, kLogin, kLogin, kLogin}));

  // With the cloud address already configured, the answer stands.
  sign_ins_.stop();
  registered(kCloud);
  fs::remove(home_ / "app-server-received");
  // A new object is needed because sign_ins_ was stopped above, and a stopped one refuses further
  // preparations.
  CodexSignIns fresh;
  EXPECT_EQ(prepare_codex_oauth_for_home(home_.string(), tools_, fresh, options_).error(),
            "No MCP server named 'teskaron' found.");
  EXPECT_THAT(received(), ElementsAreArray({kInitialize, kInitialized, kLogin}));
}

TEST_F(CodexOauthTest, StepFailuresKillAndReapTheAppServer) {
  struct Case {
    std::string name, script, error;
    std::size_t lines_received;
  };
  // Each app-server ignores the end of its input: only the kill ends it.
  const std::vector<Case> cases = {
      {"error response with a message",
       R"({"on":{"config/value/write":["{\"error\":{\"message\":\"설정을 쓸 수 없습니다\"},\"id\":2}"]},"eof":[{"sleep":600}]})",
       "설정을 쓸 수 없습니다", 3},
      {"error response without a message",
       R"({"on":{"config/mcpServer/reload":["{\"error\":\"no\",\"id\":3}"]},"eof":[{"sleep":600}]})",
       "Codex가 연결 요청을 거부했습니다.", 4},
      {"response without result",
       R"({"on":{"initialize":["{\"id\":1}"]},"eof":[{"sleep":600}]})", "Codex 연결 응답이 비어 있습니다.", 1},
      {"no answer in time", R"({"on":{"mcpServer/oauth/login":[]},"eof":[{"sleep":600}]})", kTimeout, 5},
  };
  // Shortens the one case that gets no answer to its sign-in request; the other cases fail on an
  // answer they do receive.
  options_.login_limit = 500ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_);
    fs::create_directories(home_);
    scenario(c.script);
    EXPECT_EQ(prepare().error(), c.error);
    EXPECT_EQ(received().size(), c.lines_received);
    EXPECT_FALSE(alive(app_server_pid()));  // killed and reaped before the return
    EXPECT_EQ(sign_ins_.running(), 0u);
  }
}

TEST_F(CodexOauthTest, EarlyExitFailsTheWaitAtOnce) {
  scenario(R"({"on":{"initialize":["{\"method\":\"note\",\"params\":{}}",{"exit":0}]}})");
  // Set far above the 60 seconds allowed below, so the test passes only if the exit itself ends
  // the wait and not the limit.
  options_.response_limit = 120s;
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(prepare().error(), kTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 60s);
  EXPECT_FALSE(alive(app_server_pid()));
}

TEST_F(CodexOauthTest, AuthorizationAddressMustBeTheServicePage) {
  // Near misses of the accepted prefix, host plus "/oauth/authorize?": another host, plain http,
  // the right host continued into a longer one, no question mark, the expected text moved into the
  // query, an upper-case scheme, and values that are not strings.
  const std::vector<std::string> refused = {
      R"("https://evil.test/oauth/authorize?x=1")",
      R"("http://app.teskaron.test/oauth/authorize?x=1")",
      R"("https://app.teskaron.test.evil.test/oauth/authorize?x=1")",
      R"("https://app.teskaron.test/oauth/authorize")",
      R"("https://app.teskaron.test/other?oauth/authorize?")",
      R"("HTTPS://app.teskaron.test/oauth/authorize?x=1")",
      R"(["https://app.teskaron.test/oauth/authorize?x=1"])",
      R"(null)",
  };
  for (const std::string& url : refused) {
    SCOPED_TRACE(url);
    fs::remove_all(home_);
    fs::create_directories(home_);
    // The entry is pasted in as raw JSON, which is why the strings above carry their own quotes
    // and why an array and null fit too.
    scenario(R"({"on":{"mcpServer/oauth/login":[{"result":{"authorizationUrl":)" + url +
             R"(}}]},"eof":[{"sleep":600}]})");
    EXPECT_EQ(prepare().error(), kUnsafe);
    EXPECT_FALSE(alive(app_server_pid()));
  }
  // Missing altogether, and a setting that is not an https address.
  scenario(R"({"on":{"mcpServer/oauth/login":[{"result":{}}]}})");
  EXPECT_EQ(prepare().error(), kUnsafe);
  options_.authorize_host = "http://app.teskaron.test";
  scenario(R"({"on":{"mcpServer/oauth/login":[{"result":{"authorizationUrl":"http://app.teskaron.test/oauth/authorize?x"}}]}})");
  // The address does match the configured host here, so matching the prefix is not enough: plain
  // http is refused as well.
  EXPECT_EQ(prepare().error(), kUnsafe);
  // The prefix alone is enough.
  options_.authorize_host = kAuthorizeHost;
  scenario(R"({"on":{"mcpServer/oauth/login":[{"result":{"authorizationUrl":"https://app.teskaron.test/oauth/authorize?"}}]}})");
  EXPECT_TRUE(prepare());
}

TEST_F(CodexOauthTest, AppServerLivesUntilTheSignInCompletes) {
  // After the address come an unrelated notification and, two seconds later, the completion. The
  // end of input is ignored, so the process does not leave by itself.
  scenario(R"({"on":{"mcpServer/oauth/login":[{"result":{"authorizationUrl":"https://app.teskaron.test/oauth/authorize?a"}},
      "{\"method\":\"mcpServer/startupStatus/updated\",\"params\":{}}",
      {"later":2,"do":["{\"method\":\"mcpServer/oauthLogin/completed\",\"params\":{\"name\":\"teskaron\",\"success\":true}}"]}]},
      "eof":[{"sleep":600}]})");
  options_.watch_slice = 100ms;
  ASSERT_TRUE(prepare());
  const auto returned = std::chrono::steady_clock::now();
  const pid_t pid = app_server_pid();
  EXPECT_TRUE(alive(pid));
  EXPECT_EQ(sign_ins_.running(), 1u);
  ASSERT_TRUE(wait_until([&] { return sign_ins_.running() == 0; }));
  // The completion is due after 2 s, and the clock starts slightly late, after prepare() has
  // returned; 1500 ms leaves room for that, yet fails if the unrelated notification ends the
  // watch.
  EXPECT_GE(std::chrono::steady_clock::now() - returned, 1500ms);
  EXPECT_FALSE(alive(pid));
}

TEST_F(CodexOauthTest, AppServerIsKilledWhenTheWatchTimeIsUp) {
  scenario(R"({"preset":"oauth-no-completion","eof":[{"sleep":600}]})");
  options_.authorize_host = "https://app.teskaron.test";
  options_.watch_limit = 1500ms;
  options_.watch_slice = 200ms;
  ASSERT_TRUE(prepare());
  const auto returned = std::chrono::steady_clock::now();
  const pid_t pid = app_server_pid();
  ASSERT_TRUE(wait_until([&] { return sign_ins_.running() == 0; }));
  // Below the 1500 ms watch limit because measuring starts after prepare() returns, when part of
  // the limit may have passed.
  EXPECT_GE(std::chrono::steady_clock::now() - returned, 1200ms);
  EXPECT_FALSE(alive(pid));
}

TEST_F(CodexOauthTest, StopKillsWatchedAndPreparingAppServersAtOnce) {
  scenario(R"({"preset":"oauth-no-completion","eof":[{"sleep":600}]})");
  ASSERT_TRUE(prepare());  // watched for up to 300 seconds
  const pid_t watched = app_server_pid();

  // A second home whose app-server never answers: the preparation is still waiting.
  const fs::path other = dir_.path() / "other";
  fs::create_directories(other);
  testing::write_file(other / "codex-scenario", R"({"defaults":false,"eof":[{"sleep":600}]})");
  // With a limit of 120 s, the preparation can finish within the 10 s checked below only because
  // stop() interrupts it.
  options_.response_limit = 120s;
  auto pending = std::async(std::launch::async, [&] {
    return prepare_codex_oauth_for_home(other.string(), tools_, sign_ins_, options_);
  });
  // Waiting for the received file as well as for the count makes sure the second app-server is
  // already running and has been written to when stop() is called.
  ASSERT_TRUE(wait_until([&] { return sign_ins_.running() == 2 && fs::exists(other / "app-server-received"); }));

  const auto begin = std::chrono::steady_clock::now();
  sign_ins_.stop();
  const auto preparation = pending.get();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  EXPECT_EQ(preparation.error(), kTimeout);
  EXPECT_EQ(sign_ins_.running(), 0u);
  EXPECT_FALSE(alive(watched));
  EXPECT_FALSE(alive(static_cast<pid_t>(std::stol(testing::read_file(other / "app-server-pid")))));
  // After the stop nothing new is kept running.
  fs::remove_all(home_);
  fs::create_directories(home_);
  // The refusal has its own text, unlike the interrupted preparation above, which reports a
  // timeout.
  EXPECT_EQ(prepare().error(), "프로그램이 종료되고 있어 Codex 연결 준비를 중단했습니다.");
}

TEST_F(CodexOauthTest, ManyPreparationsLeaveNothingBehind) {
  const int threads_before = testing::baseline_thread_count();
  const int fds_before = testing::open_fd_count();
  options_.watch_slice = 100ms;
  for (int i = 0; i < 10; ++i) {
    fs::remove_all(home_);
    fs::create_directories(home_);
    // Rounds 1, 4 and 7 exit during initialize, so failed and successful preparations are mixed:
    // three of one and seven of the other.
    if (i % 3 == 1) scenario(R"({"on":{"initialize":[{"exit":3}]}})");
    auto result = prepare();
    EXPECT_EQ(result.ok(), i % 3 != 1);
  }
  ASSERT_TRUE(wait_until([&] { return sign_ins_.running() == 0; }));
  sign_ins_.stop();
  // Polled, because a thread may take a moment to disappear from the count after its work is done;
  // the descriptors are compared after that.
  EXPECT_TRUE(wait_until([&] { return testing::thread_count() == threads_before; }));
  EXPECT_EQ(testing::open_fd_count(), fds_before);
  EXPECT_TRUE(no_children_left());
}

}  // namespace
}  // namespace app_lib::commands
