// The program's stop ends an agent tool that a request of the loopback API waits for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "commands/agent_tools_fixture.h"
#include "app/services.h"
#include "support/http_test_client.h"

namespace app_lib::commands {
namespace {

using ServicesStop = AgentToolsTest;

TEST_F(ServicesStop, EndsASignInThatARequestWaitsFor) {
  install("codex");
  registered("codex", kCloudUrl);
  misbehave("codex", "login", "hang");
  // The application looks the tools up on its own PATH.
  testing::ScopedEnv path("PATH", bin_.string() + ":/usr/bin:/bin");

  auto daemon = daemon::Daemon::load(dir_.path() / "cfg");
  ASSERT_TRUE(daemon->update(daemon::PairingChange{"6f1c2b8e-4a1d-4c2e-9b7a-1234567890ab", "tsk_a", "A",
                                                   "Mac", true}));
  ServicesOptions options;
  options.settings.cloud_mcp_url = kCloudUrl;
  options.settings.legacy_mcp_url = kLegacyUrl;
  options.settings.web_app_origin = "https://app.teskaron.test";
  options.port = 0;
  options.home = home_;
  auto services = Services::start(daemon, options);
  ASSERT_TRUE(services->http());
  const auto port = services->http()->port();

  std::optional<testing::HttpReply> reply;
  std::thread page([&] {
    testing::TestConnection connection(port);
    const std::string body = R"({"client":"codex"})";
    connection.send("POST /connect-agent HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nOrigin: https://app.teskaron.test\r\nContent-Type: application/json\r\n"
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    reply = connection.read_reply(std::chrono::seconds(120));
  });
  const pid_t sleeper = wait_for_pid(state("codex", "login.pid"));
  EXPECT_EQ(services->agent_tools()->running(), 1u);

  const auto start = std::chrono::steady_clock::now();
  services->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  page.join();
  // The page hears that the connection was cut short (unless its connection was closed
  // first), and nothing the tool started is left.
  if (reply) {
    EXPECT_EQ(reply->status, 422);
    EXPECT_THAT(reply->body, ::testing::HasSubstr("프로그램이 종료되고 있어"));
  }
  EXPECT_TRUE(wait_until_gone(sleeper));
  EXPECT_EQ(services->agent_tools()->running(), 0u);
}

}  // namespace
}  // namespace app_lib::commands
