// Drives the real Codex app-server (not part of the test suite; run by scripts/interop):
//   codex_interop <folder holding codex> <home> <work folder> <check>
// with HOME set to <home>. Checks:
//   session  a Codex session ends; offline it fails with "codex_auth_failed" (the
//            device-code sign-in is refused) after initialize and the account read
//   sign-in  the sign-in preparation gets through initialize and the configuration
//            write: the user configuration then names the cloud MCP address
// Prints what it saw and exits 0 when the check holds.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "agent_sessions/sessions.h"
#include "commands/codex_oauth.h"

namespace {

using namespace app_lib;
using namespace std::chrono_literals;

std::string text(const std::optional<std::string>& value) { return value.value_or("(none)"); }

int session_check(agent_sessions::AgentEnvironment env, const std::string& work) {
  agent_sessions::SessionRegistry registry(env);
  const std::string id = "6f1d2b9e-3c4a-4e5f-9a8b-7c6d5e4f3a2b";
  auto started = agent_sessions::start_agent_session(registry, id, "codex_app", "Say hello.", work);
  if (!started) {
    std::printf("session: start failed: %s\n", started.error().c_str());
    return 1;
  }
  agent_sessions::LocalAgentRun run = *started;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!agent_sessions::is_terminal_status(run.status) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    run = *agent_sessions::agent_session_snapshot(registry, id);
  }
  std::printf("session: status=%s error_code=%s error=%s auth_url=%s\n", run.status.c_str(),
              text(run.error_code).c_str(), text(run.error).c_str(), text(run.auth_url).c_str());
  if (!agent_sessions::is_terminal_status(run.status)) (void)agent_sessions::cancel_agent_session(registry, id);
  agent_sessions::release_agent_session(registry, id);
  while (registry.running_threads() > 0) std::this_thread::sleep_for(50ms);
  // Offline the device-code sign-in is refused; online an unsigned account waits for it.
  return run.error_code == "codex_auth_failed" || run.status == "waiting_for_approval" ? 0 : 1;
}

int sign_in_check(agent_sessions::AgentEnvironment env, const std::string& home) {
  commands::AgentTools tools;
  tools.env = std::move(env);
  tools.cloud_mcp_url = base::ServiceSettings::builtin().cloud_mcp_url;
  tools.legacy_mcp_address = commands::address_without_scheme(base::ServiceSettings::builtin().legacy_mcp_url);
  commands::CodexSignIns sign_ins;
  auto result = commands::prepare_codex_oauth_for_home(home, tools, sign_ins);
  if (result) {
    std::printf("sign-in: connected=%d authorization_url=%s\n", result->connected,
                text(result->authorization_url).c_str());
  } else {
    std::printf("sign-in: error: %s\n", result.error().c_str());
  }
  sign_ins.stop();
  const auto configured = commands::configured_mcp_url("codex", home, tools);
  std::printf("sign-in: configured url afterwards: %s\n", text(configured).c_str());
  const bool timed_out = !result && result.error() == agent_sessions::kAppServerTimeout;
  return !timed_out && configured == tools.cloud_mcp_url ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc != 5) {
    std::fprintf(stderr, "usage: codex_interop <codex folder> <home> <work folder> session|sign-in\n");
    return 2;
  }
  agent_sessions::AgentEnvironment env;
  env.path = argv[1];
  env.home = argv[2];
  env.fixed_dirs = {};
  env.applications_dir = "/nonexistent";
  const std::string check = argv[4];
  if (check == "session") return session_check(env, argv[3]);
  if (check == "sign-in") return sign_in_check(env, argv[2]);
  std::fprintf(stderr, "unknown check: %s\n", check.c_str());
  return 2;
}
