// The owner of the services: program stop ends what is running within its bound.
#include "app/services.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/http_test_client.h"
#include "fakes/fake_cloud.h"
#include "support/test_support.h"

namespace app_lib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kWorkspace = "6f1c2b8e-4a1d-4c2e-9b7a-1234567890ab";

using testing::no_children_left;

TEST(ServicesStop, EndsStreamingRelaysAndRunningSessionsWithinTwoSeconds) {
  ::signal(SIGPIPE, SIG_IGN);
  const int threads_before = testing::baseline_thread_count();

  testing::TempDir dir;
  const fs::path bin = dir.path() / "bin", work = dir.path() / "work", home = dir.path() / "home";
  fs::create_directories(bin);
  fs::create_directories(work);
  fs::create_directories(home);
  fs::create_symlink(fs::path(std::getenv("TESKARON_FAKES_DIR")) / "claude", bin / "claude");
  testing::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  testing::ScopedEnv home_env("HOME", home.string());
  testing::ScopedEnv no_remote("TESKARON_MCP_REMOTE", std::nullopt);

  fakes::FakeCloud cloud;
  cloud.route("/mcp", [](const fakes::RecordedRequest&) {
    fakes::Reply r;
    r.headers = {{"Content-Type", "text/event-stream"}};
    r.stream = [](fakes::StreamWriter& w) { (void)w.wait(60s); };
    return r;
  });
  auto daemon = daemon::Daemon::load(dir.path() / "cfg");
  ASSERT_TRUE(daemon->update(daemon::PairingChange{kWorkspace, "tsk_a", "A", "Mac", true}));
  ServicesOptions options;
  options.port = 0;
  options.settings.cloud_mcp_url = cloud.mcp_url();
  options.home = home;
  auto services = Services::start(daemon, options);
  ASSERT_TRUE(services->http());
  const auto port = services->http()->port();

  std::vector<std::unique_ptr<testing::TestConnection>> streams;
  for (int i = 0; i < 20; ++i) {
    streams.push_back(std::make_unique<testing::TestConnection>(port));
    streams.back()->send(testing::http_request("GET", "/mcp", port, {"Accept: text/event-stream"}));
    ASSERT_TRUE(streams.back()->read_head().has_value());
  }
  for (int i = 0; i < 5; ++i) {
    const std::string id = "00000000-0000-4000-8000-00000000000" + std::to_string(i);
    auto run = agent_sessions::start_agent_session(*services->sessions(), id, "claude_code",
                                                   "sleep", work.string());
    ASSERT_TRUE(run) << run.error();
  }

  const auto start = std::chrono::steady_clock::now();
  services->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  services->stop();  // a second stop does nothing
  EXPECT_TRUE(no_children_left());
  EXPECT_EQ(services->sessions()->running_threads(), 0u);
  EXPECT_TRUE(cloud.wait_streams_abandoned(20, 2s));
  streams.clear();
  services.reset();
  // What is left are the stand-in cloud's own threads, which end with it. The threads the
  // stop joined may stay listed in /proc/self/task for a moment after their join.
  EXPECT_TRUE(testing::wait_until([&] { return testing::thread_count() <= threads_before + 2; }, 2s))
      << testing::thread_count() << " threads, " << threads_before << " before";
}

// Every account of the machine reaches 127.0.0.1; only the program's own is served.
TEST(ServicesLoopback, AnotherAccountGetsNothingOnAnyRoute) {
  if (!testing::running_as_root()) GTEST_SKIP() << "switching accounts needs root";
  ::signal(SIGPIPE, SIG_IGN);
  testing::TempDir dir;
  const fs::path home = dir.path() / "home", folder = dir.path() / "project";
  fs::create_directories(home);
  fs::create_directories(folder);
  testing::ScopedEnv home_env("HOME", home.string());
  testing::ScopedEnv no_remote("TESKARON_MCP_REMOTE", std::nullopt);
  fakes::FakeCloud cloud;
  cloud.route("/mcp", [](const fakes::RecordedRequest&) {
    fakes::Reply r;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = R"({"jsonrpc":"2.0","id":1,"result":{}})";
    return r;
  });

  auto daemon = daemon::Daemon::load(dir.path() / "cfg");
  ASSERT_TRUE(daemon->update(daemon::PairingChange{kWorkspace, "tsk_a", "A", "Mac", true}));
  {
    auto guard = daemon->lock();
    guard.config().folder_tokens["tsc_AAAAAAAAAAAA"] = "tsk_a";
    ASSERT_TRUE(guard.persist());
  }
  const fs::path config_file = dir.path() / "cfg" / "daemon.json";
  const std::string stored = testing::read_file(config_file);

  ServicesOptions options;
  options.port = 0;
  options.settings.cloud_mcp_url = cloud.mcp_url();
  options.settings.web_app_origin = "https://app.teskaron.test";
  options.settings.main_site_origin = "https://teskaron.test";
  options.home = home;
  auto services = Services::start(daemon, options);
  ASSERT_TRUE(services->http());
  const auto port = services->http()->port();

  const std::string origin = "Origin: https://app.teskaron.test";
  const std::string json = "Content-Type: application/json";
  const std::string pairing = R"({"workspace_id":"00000000-0000-4000-8000-000000000009",)"
                              R"("workspace_name":"Other","token":"tsk_other","device_name":"Evil"})";
  const std::string enable = R"({"path":")" + folder.string() + R"(","agents":["claude"]})";
  const std::string mcp = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  struct Case {
    const char* method;
    const char* target;
    std::vector<std::string> headers;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/health", {}, ""},
      {"GET", "/workspaces", {}, ""},
      {"POST", "/pair", {origin, json}, pairing},
      {"OPTIONS", "/pair", {origin, "Access-Control-Request-Method: POST"}, ""},
      {"POST", "/mcp", {"X-Teskaron-Connection: tsc_AAAAAAAAAAAA", json}, mcp},
      {"POST", "/mcp", {json}, mcp},
      {"GET", "/agents", {}, ""},
      {"POST", "/enable", {origin, json}, enable},
      {"GET", "/agent-clients", {origin}, ""},
      {"POST", "/connect-agent", {origin, json}, R"({"client":"claude"})"},
  };
  const std::string refused = R"({"error":"이 기기의 다른 사용자 계정에서 온 요청은 받지 않습니다."})";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const std::string answer = testing::exchange_as_account(
        testing::kNobody, port, testing::http_request(c.method, c.target, port, c.headers, c.body));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 ")) << answer;
    EXPECT_TRUE(answer.ends_with(refused)) << answer;
  }
  EXPECT_EQ(testing::read_file(config_file), stored);  // nothing recorded, nothing written
  // No upstream contacted (the runner's own attempts at /runner aside).
  const auto relayed = [&cloud] {
    std::size_t n = 0;
    for (const auto& r : cloud.requests()) n += !r.target.starts_with("/runner");
    return n;
  };
  EXPECT_EQ(relayed(), 0u);
  EXPECT_FALSE(fs::exists(folder / ".mcp.json"));

  // The program's own account is served as before.
  for (const Case& c : {cases[0], cases[4]}) {
    SCOPED_TRACE(std::string("own account: ") + c.target);
    testing::TestConnection conn(port);
    conn.send(testing::http_request(c.method, c.target, port, c.headers, c.body));
    auto reply = conn.read_reply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200) << reply->body;
  }
  EXPECT_EQ(relayed(), 1u);
  services->stop();
}

}  // namespace
}  // namespace app_lib
