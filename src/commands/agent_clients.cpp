#include "commands/agent_clients.h"

#include <memory>

#include "commands/detect_clients.h"

namespace app_lib::commands {

PrepareCodexOauth builtin_prepare_codex_oauth(const AgentTools& tools,
                                              std::shared_ptr<CodexSignIns> sign_ins,
                                              const base::ServiceSettings& settings) {
  if (!sign_ins) return nullptr;
  CodexOauthOptions options;
  options.authorize_host = settings.authorize_host;
  return [tools, sign_ins = std::move(sign_ins), options](const std::string& home) {
    return prepare_codex_oauth_for_home(home, tools, *sign_ins, options);
  };
}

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

AgentClientOperations agent_client_operations(AgentTools tools, PrepareCodexOauth prepare_codex_oauth) {
  auto shared = std::make_shared<const AgentTools>(std::move(tools));
  return AgentClientOperations{
      .detect = [shared](const std::string& home) { return detect_agent_clients_for_home(home, *shared); },
      .connect =
          [shared, prepare = std::move(prepare_codex_oauth)](const ConnectAgentRequest& request,
                                                             const std::string& home) {
            return connect_agent_for_browser(request.client, request.browser_handoff, home, *shared, prepare);
          },
  };
}

}  // namespace app_lib::commands
