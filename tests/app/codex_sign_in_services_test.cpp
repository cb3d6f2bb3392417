// The Codex sign-in through the application: the page's /connect-agent with the browser
// hand-off prepares the sign-in (against the stand-in app-server,
// tests/fakes/codex_app_server.py), and the program's stop kills the app-server that waits
// for it at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "app/services.h"
#include "support/http_test_client.h"
#include "support/test_support.h"

namespace app_lib {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCloud = "https://mcp.teskaron.test/mcp";
constexpr const char* kAuthorizeHost = "https://app.teskaron.test";

// The process exists (a zombie counts): it has not been reaped.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(CodexSignInServices, BrowserHandOffAndStop) {
  ::signal(SIGPIPE, SIG_IGN);
  testing::TempDir dir;
  const fs::path bin = dir.path() / "bin", home = dir.path() / "home";
  fs::create_directories(bin);
  fs::create_directories(home);
  const fs::path fakes = std::getenv("TESKARON_FAKES_DIR");
  fs::create_symlink(fakes / "codex", bin / "codex");
  fs::create_symlink(fakes / "fake_mcp.sh", bin / "fake_mcp.sh");
  testing::write_file(home / "codex-scenario", "oauth-no-completion");
  // The application looks the tools up on its own PATH.
  testing::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");

  auto daemon = daemon::Daemon::load(dir.path() / "cfg");
  ASSERT_TRUE(daemon->update(daemon::PairingChange{"6f1c2b8e-4a1d-4c2e-9b7a-1234567890ab", "tsk_a", "A",
                                                   "Mac", true}));
  ServicesOptions options;
  options.settings.cloud_mcp_url = kCloud;
  options.settings.legacy_mcp_url = "https://api.teskaron.test/mcp";
  options.settings.web_app_origin = "https://app.teskaron.test";
  options.settings.authorize_host = kAuthorizeHost;
  options.port = 0;
  options.home = home;
  auto services = Services::start(daemon, options);
  ASSERT_TRUE(services->http());
  const auto port = services->http()->port();

  testing::TestConnection connection(port);
  const std::string body = R"({"browser_handoff":true,"client":"codex"})";
  connection.send("POST /connect-agent HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nOrigin: https://app.teskaron.test\r\nContent-Type: application/json\r\n"
                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  const auto reply = connection.read_reply(std::chrono::seconds(120));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body,
            R"({"client":"codex","connected":false,"authorization_url":"https://app.teskaron.test/oauth/authorize?client_id=codex&state=s"})");
  const pid_t app_server = static_cast<pid_t>(std::stol(testing::read_file(home / "app-server-pid")));
  EXPECT_TRUE(alive(app_server));  // kept for the sign-in in the browser

  const auto begin = std::chrono::steady_clock::now();
  services->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
  EXPECT_FALSE(alive(app_server));
}

}  // namespace
}  // namespace app_lib
