// Runs the agent-tool operations against whatever claude and codex are on PATH, for the
// opt-in interop checks (scripts/interop). The home folder is $HOME.
//
//   agent_tools_interop --cloud-url URL --legacy-url URL OP [ARG...]
//     connect CLIENT      the connection; prints its record, or "error: " and the message
//     connected CLIENT    the connection check: true or false
//     configured CLIENT   the registered URL, or "(none)"
//     detect              the overview record
//     route METHOD PATH [BODY]
//                         one request to the loopback API of a paired device, from the
//                         page http://localhost:3000; prints the status and the body
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "base/json.h"
#include "commands/agent_client_routes.h"
#include "commands/connection_status.h"
#include "commands/detect_clients.h"
#include "daemon/routes.h"
#include "support/test_support.h"

using namespace app_lib;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  base::ServiceSettings settings = base::ServiceSettings::builtin();
  while (args.size() >= 2 && args[0].starts_with("--")) {
    if (args[0] == "--cloud-url") settings.cloud_mcp_url = args[1];
    else if (args[0] == "--legacy-url") settings.legacy_mcp_url = args[1];
    else break;
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) {
    std::cerr << "usage: agent_tools_interop --cloud-url URL --legacy-url URL OP [ARG...]\n";
    return 64;
  }
  const char* home_env = std::getenv("HOME");
  const std::string home = home_env != nullptr ? home_env : "/";
  auto children = std::make_shared<commands::ChildRegistry>();
  const commands::AgentTools tools = commands::AgentTools::from_process(settings, children);
  const std::string op = args[0];
  const std::string client = args.size() > 1 ? args[1] : "";

  if (op == "connect") {
    auto result = commands::connect_agent_mcp_for_home(client, home, tools);
    if (!result) {
      std::cout << "error: " << result.error() << "\n";
      return 1;
    }
    std::cout << base::to_compact(commands::to_json(*result)) << "\n";
    return 0;
  }
  if (op == "connected") {
    std::cout << (commands::teskaron_mcp_connected(client, home, tools) ? "true" : "false") << "\n";
    return 0;
  }
  if (op == "configured") {
    std::cout << commands::configured_mcp_url(client, home, tools).value_or("(none)") << "\n";
    return 0;
  }
  if (op == "detect") {
    std::cout << base::to_compact(commands::to_json(commands::detect_agent_clients_for_home(home, tools)))
              << "\n";
    return 0;
  }
  if (op == "route" && args.size() >= 3) {
    testing::TempDir dir;
    daemon::Api api;
    api.daemon = daemon::Daemon::load(dir.path());
    (void)api.daemon->update(daemon::PairingChange{"6f1c2b8e-4a1d-4c2e-9b7a-1234567890ab", "tsk_interop",
                                                   "Interop", "Interop", true});
    api.settings = settings;
    api.settings.allow_loopback_origins = true;
    api.home = home;
    api.routes = commands::agent_client_routes(
        commands::agent_client_operations(tools, commands::builtin_prepare_codex_oauth(tools)));
    http::StringBodyReader body(args.size() > 3 ? args[3] : "");
    http::Request request{.method = args[1],
                          .target = args[2],
                          .headers = {{"Origin", "http://localhost:3000"}},
                          .body = &body,
                          .local_port = base::kDaemonPort};
    const http::Response r = daemon::handle(api, request);
    std::cout << r.status << " " << r.body << "\n";
    return 0;
  }
  std::cerr << "unknown operation: " << op << "\n";
  return 64;
}
