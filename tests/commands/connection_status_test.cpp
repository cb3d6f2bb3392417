// Whether claude and codex are connected, asked of their own tools; and the overview.
#include "commands/connection_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_tools_fixture.h"
#include "commands/agent_client_routes.h"
#include "commands/detect_clients.h"

namespace app_lib::commands {
namespace {

namespace fs = std::filesystem;

// Each row pairs a full text with the expected verdict. The status and the URL sit on separate
// lines that may come in either order, and the URL must match whole: with "/x" appended the same
// text no longer counts.
TEST(ClaudeConnectedText, LineRules) {
  const std::string url = kCloudUrl;
  struct Case {
    const char* name;
    std::string text;
    bool connected;
  };
  // The rows also fix what makes a status good: "Connected" has to stand on the Status line
  // itself, with or without the check mark, so a "✓" followed by "Connected" on the next line
  // gives false. Lower-case "status" and "connected" do not match either.
  const Case cases[] = {
      {"cloud URL, status connected", "teskaron:\n  Status: ✓ Connected\n  URL: " + url + "\n", true},
      {"carriage returns", "teskaron:\r\n  Status: ✓ Connected\r\n  URL: " + url + "\r\n", true},
      {"status before or after the URL", "  URL: " + url + "\n  Status: Connected", true},
      {"status not connected", "  Status: ⚠ Needs authentication\n  URL: " + url + "\n", false},
      {"failed status", "  Status: ✗ Failed to connect\n  URL: " + url, false},
      {"local relay URL", "  Status: ✓ Connected\n  URL: http://127.0.0.1:8791/mcp\n", false},
      {"Connected on another line", "  Status: ✓\n  Connected\n  URL: " + url, false},
      {"case matters", "  status: ✓ connected\n  URL: " + url, false},
      {"no URL line", "  Status: ✓ Connected\n", false},
      {"URL with a suffix", "  Status: ✓ Connected\n  URL: " + url + "/x", false},
  };
  for (const Case& c : cases) {
    // Names the failing row in the output; EXPECT rather than ASSERT lets the remaining rows run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_claude_mcp_connected(c.text, url), c.connected);
  }
}

TEST(CodexConnectedText, ListRules) {
  const std::string url = kCloudUrl;
  // Builds one list entry by plain splicing, without escaping, so name and u must not contain
  // quotes or backslashes. auth goes in as raw JSON: a string value needs its own quotes, a bare
  // true yields a boolean, and an empty auth leaves the key out.
  const auto entry = [&](const std::string& name, const std::string& u, const std::string& auth) {
    std::string e = R"({"name":")" + name + R"(","transport":{"type":"streamable_http","url":")" + u + R"("})";
    if (!auth.empty()) e += R"(,"auth_status":)" + auth;
    return e + "}";
  };
  struct Case {
    const char* name;
    std::string text;
    bool connected;
  };
  // "authorized", "authenticated" and "o_auth" count as signed in; "bearer_token" and
  // "unsupported" do not, although such a server is registered under the right name and URL.
  const Case cases[] = {
      {"authorized", "[" + entry("teskaron", url, R"("authorized")") + "]", true},
      {"authenticated", "[" + entry("teskaron", url, R"("authenticated")") + "]", true},
      {"among others", "[" + entry("other", "x", R"("authorized")") + "," + entry("teskaron", url, R"("authorized")") + "]\n", true},
      {"signed in through OAuth (today's codex)", "[" + entry("teskaron", url, R"("o_auth")") + "]", true},
      {"not logged in", "[" + entry("teskaron", url, R"("not_logged_in")") + "]", false},
      {"bearer token, no sign-in", "[" + entry("teskaron", url, R"("bearer_token")") + "]", false},
      {"server without sign-in", "[" + entry("teskaron", url, R"("unsupported")") + "]", false},
      {"no auth_status", "[" + entry("teskaron", url, "") + "]", false},
      {"auth_status not a string", "[" + entry("teskaron", url, "true") + "]", false},
      {"other URL", "[" + entry("teskaron", "https://elsewhere/mcp", R"("authorized")") + "]", false},
      {"other name", "[" + entry("teskaron2", url, R"("authorized")") + "]", false},
      {"an object, not an array", entry("teskaron", url, R"("authorized")"), false},
      {"not JSON", "teskaron authorized " + url, false},
      {"empty array", "[]", false},
      {"URL not under transport", R"([{"name":"teskaron","url":")" + url + R"(","auth_status":"authorized"}])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_codex_mcp_connected(c.text, url), c.connected);
  }
}

using ConnectionCheck = AgentToolsTest;

TEST_F(ConnectionCheck, AskedOfTheTools) {
  struct Case {
    const char* name;
    std::string tool;
    std::string url, status;  // the stand-in's state; empty url: not registered
    std::string mode;         // how the check's step misbehaves
    bool connected;
  };
  const std::string cloud = kCloudUrl;
  // The exit1 rows print text that would pass and still expect false, so the exit code counts as
  // well as the output. The "big" row puts 1 MiB of spaces before the answer, so a check that
  // stopped reading early would miss it.
  const Case cases[] = {
      {"claude signed in", "claude", cloud, "✓ Connected", "", true},
      {"claude registered, not signed in", "claude", cloud, "", "", false},
      {"claude pointing at the relay", "claude", "http://127.0.0.1:8791/mcp", "✓ Connected", "", false},
      {"claude not registered", "claude", "", "", "", false},
      {"claude matching output, exit 1", "claude", cloud, "✓ Connected", "exit1", false},
      {"claude output after 1 MiB of spaces", "claude", cloud, "✓ Connected", "big", true},
      {"codex authorized", "codex", cloud, "authorized", "", true},
      {"codex not logged in", "codex", cloud, "not_logged_in", "", false},
      {"codex matching output, exit 1", "codex", cloud, "authorized", "exit1", false},
      {"codex nothing registered", "codex", "", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one home_ and bin_, so what an earlier row left is cleared first; otherwise a
    // row with an empty url could find an old registration. Both calls accept a missing path,
    // which the first row relies on.
    fs::remove_all(home_ / "fake-mcp");
    fs::remove(bin_ / c.tool);
    install(c.tool);
    if (!c.url.empty()) registered(c.tool, c.url, c.status);
    // The misbehaviour is tied to a subcommand, so it must name the one the check runs: "get" for
    // claude, "list" for codex, as in the expected command lines below.
    if (!c.mode.empty()) misbehave(c.tool, c.tool == "claude" ? "get" : "list", c.mode);
    EXPECT_EQ(teskaron_mcp_connected(c.tool, home_.string(), tools()), c.connected);
    const std::string expected = c.tool == "claude" ? "mcp get teskaron" : "mcp list --json";
    // ElementsAre with a single element also rules out a second call, so a failed check is not
    // retried.
    EXPECT_THAT(invocations(c.tool), ::testing::ElementsAre(expected));
  }
  EXPECT_FALSE(teskaron_mcp_connected("hermes", home_.string(), tools()));
  fs::remove(bin_ / "claude");
  EXPECT_FALSE(teskaron_mcp_connected("claude", home_.string(), tools()));  // not installed
}

TEST_F(ConnectionCheck, ConnectedAfterAConnection) {
  for (const std::string tool : {"claude", "codex"}) {
    SCOPED_TRACE(tool);
    install(tool);
    EXPECT_FALSE(teskaron_mcp_connected(tool, home_.string(), tools()));
    ASSERT_TRUE(connect_agent_mcp_for_home(tool, home_.string(), tools()));
    EXPECT_TRUE(teskaron_mcp_connected(tool, home_.string(), tools()));
  }
}

TEST_F(ConnectionCheck, HungCheckIsEndedAfterItsLimitAndCountsAsNotConnected) {
  check_limit_ = std::chrono::seconds(3);  // room for a slow start of the stand-in
  install("claude");
  install("codex");
  registered("claude", kCloudUrl, "✓ Connected");
  registered("codex", kCloudUrl, "authorized");
  misbehave("claude", "get", "hang");
  misbehave("codex", "list", "hang");

  // Two checks of 3 seconds take about 6 even one after the other, so 30 leaves room for a slow
  // machine and still catches a check that waits without limit.
  const auto start = std::chrono::steady_clock::now();
  const DetectedClients detected = detect_agent_clients_for_home(home_.string(), tools());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // Both tools are registered as signed in, so the false values below come from the hang; being
  // installed is reported separately.
  EXPECT_TRUE(detected.claude);
  EXPECT_FALSE(detected.claude_connected);
  EXPECT_TRUE(detected.codex);
  EXPECT_FALSE(detected.codex_connected);
  // Each tool was killed together with the program it had started, and reaped.
  EXPECT_TRUE(wait_until_gone(wait_for_pid(state("claude", "get.pid"))));
  EXPECT_TRUE(wait_until_gone(wait_for_pid(state("codex", "list.pid"))));
  EXPECT_EQ(children_->running(), 0u);
}

TEST_F(ConnectionCheck, AgentClientsRouteStillAnswersWhenACheckHangs) {
  check_limit_ = std::chrono::seconds(3);  // room for a slow start of the stand-in
  install("claude");
  registered("claude", kCloudUrl, "✓ Connected");
  misbehave("claude", "get", "hang");
  daemon::Api api;
  api.daemon = daemon::Daemon::load(dir_.path() / "cfg");
  // Same value as the request's Origin header below.
  api.settings.web_app_origin = "https://app.teskaron.test";
  api.home = home_.string();
  api.routes = agent_client_routes(agent_client_operations(tools(), nullptr));
  // The request keeps only a pointer to this reader, so it has to outlive the handle() call.
  http::StringBodyReader body("");
  http::Request request{.method = "GET",
                        .target = "/agent-clients",
                        .headers = {{"Origin", "https://app.teskaron.test"}},
                        .body = &body,
                        .local_port = 8791};
  const http::Response r = daemon::handle(api, request);
  // A hung tool is not an error for the route: it answers normally and reports claude as installed
  // but not connected.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"claude":true,"claude_connected":false,"codex":false,"codex_connected":false,)"
            R"("hermes":false,"hermes_connected":false,"hermes_profiles":[]})");
  EXPECT_TRUE(wait_until_gone(wait_for_pid(state("claude", "get.pid"))));
}

TEST_F(ConnectionCheck, OverviewOfInstalledAndConnectedClients) {
  install("claude");
  registered("claude", kCloudUrl, "✓ Connected");
  fs::create_directories(home_ / ".hermes/profiles/work");
  // No hermes program is installed here; its fields come from the files under .hermes. This single
  // line is a YAML comment, and the result expected below still has hermes_connected true.
  testing::write_file(home_ / ".hermes/config.yaml", "# url: http://127.0.0.1:8791/mcp\n");

  const DetectedClients detected = detect_agent_clients_for_home(home_.string(), tools());
  EXPECT_EQ(base::to_compact(to_json(detected)),
            R"({"claude":true,"claude_connected":true,"codex":false,"codex_connected":false,)"
            R"("hermes":true,"hermes_connected":true,"hermes_profiles":["work"]})");

  // Nothing installed: the checks still run and report false.
  fs::remove(bin_ / "claude");
  const DetectedClients none = detect_agent_clients_for_home(home_.string(), tools());
  EXPECT_FALSE(none.claude);
  EXPECT_FALSE(none.claude_connected);
  EXPECT_FALSE(none.codex);
}

TEST_F(ConnectionCheck, ProgramsOperationsRunTheTools) {
  install("codex");
  registered("codex", kCloudUrl, "authorized");
  const AgentClientOperations ops = agent_client_operations(tools(), nullptr);
  // Both are called below, so the test stops here if either is empty.
  ASSERT_TRUE(ops.detect);
  ASSERT_TRUE(ops.connect);
  EXPECT_EQ(base::to_compact(to_json(ops.detect(home_.string()))),
            R"({"claude":false,"claude_connected":false,"codex":true,"codex_connected":true,)"
            R"("hermes":false,"hermes_connected":false,"hermes_profiles":[]})");
  auto connected = ops.connect({.client = "codex"}, home_.string());
  ASSERT_TRUE(connected) << connected.error();
  EXPECT_EQ(base::to_compact(to_json(*connected)), R"({"client":"codex","connected":true})");
  // An unknown client comes back as an error value; the message is compared word for word, so
  // rewording it means changing this test.
  auto refused = ops.connect({.client = "cursor"}, home_.string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "지원하지 않는 에이전트입니다.");
}

}  // namespace
}  // namespace app_lib::commands
