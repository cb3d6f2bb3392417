// The agent-client overview for the web interface: which of Claude Code, Codex and
// Hermes are installed, whether each is connected, and the Hermes profiles.
//
// Thread contract: may be called from any thread; takes no lock; blocks while the two
// connection checks run (each at most `AgentTools::check_limit`).
#pragma once

#include <string>

#include "commands/agent_mcp.h"
#include "enable/detect.h"

namespace app_lib::commands {

using enable::DetectedClients;
using enable::to_json;

// Claude Code and Codex count as installed when their executables are found, Hermes
// when "~/.hermes" is a folder; the connection checks always run. Never fails.
DetectedClients detect_agent_clients_for_home(const std::string& home, const AgentTools& tools);

}  // namespace app_lib::commands
