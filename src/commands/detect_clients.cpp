/*
 * Supplies the tool-based checks from which the enable module builds its overview of the agent
 * clients.
 */
#include "commands/detect_clients.h"

#include "commands/connection_status.h"

namespace app_lib::commands {

DetectedClients detect_agent_clients_for_home(const std::string& home, const AgentTools& tools) {
  // The lambdas hold `tools` by reference, so these checks must not be kept beyond this call.
  const enable::AgentClientChecks checks{
      .claude_found = [&] { return find_agent_tool("claude", tools).has_value(); },
      .claude_connected = [&](const std::string& h) { return teskaron_mcp_connected("claude", h, tools); },
      .codex_found = [&] { return find_agent_tool("codex", tools).has_value(); },
      .codex_connected = [&](const std::string& h) { return teskaron_mcp_connected("codex", h, tools); },
  };
  return enable::detect_agent_clients_for_home(home, checks);
}

}  // namespace app_lib::commands
