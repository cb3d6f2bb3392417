#include "commands/agent_client_api.h"

#include <memory>

#include "commands/detect_clients.h"

namespace app_lib::commands {

PrepareCodexOauth builtin_prepare_codex_oauth(const AgentTools& /*tools*/) { return nullptr; }

base::Result<AgentMcpConnectResult> connect_agent_for_browser(const std::string& client,
                                                              bool browser_handoff,
                                                              const std::string& home,
                                                              const AgentTools& tools,
                                                              const PrepareCodexOauth& prepare) {
  if (client == "codex" && browser_handoff) {
    if (!prepare) return base::fail(kCodexHandoffUnavailable);
    return prepare(home);
  }
  return connect_agent_mcp_for_home(client, home, tools);
}

void install_agent_client_operations(daemon::Api& api, AgentTools tools,
                                     PrepareCodexOauth prepare_codex_oauth) {
  auto shared = std::make_shared<const AgentTools>(std::move(tools));
  api.detect_agent_clients = [shared](const std::string& home) {
    return to_json(detect_agent_clients_for_home(home, *shared));
  };
  api.connect_agent = [shared, prepare = std::move(prepare_codex_oauth)](
                          const std::string& client, bool browser_handoff,
                          const std::string& home) -> base::Result<base::OrderedJson> {
    auto result = connect_agent_for_browser(client, browser_handoff, home, *shared, prepare);
    if (!result) return base::fail(result.error());
    return to_json(*result);
  };
}

}  // namespace app_lib::commands
