// Whether Claude Code or Codex is connected to the cloud MCP endpoint at user level:
// registered with the cloud address through its own tool and signed in. Asked of the
// tools themselves every time; nothing is cached.
//
// Thread contract: may be called from any thread; takes no lock; the checks block while
// the tool runs (at most `AgentTools::check_limit`).
#pragma once

#include <string>
#include <string_view>

#include "commands/agent_mcp.h"

namespace app_lib::commands {

// "claude": "mcp get teskaron" succeeds, names the cloud MCP URL and has a line with
// both "Status:" and "Connected". "codex": "mcp list --json" succeeds and
// `parse_codex_mcp_connected` holds. Any other name, and every failure (not installed,
// not startable, unsuccessful, over its time limit, unexpected output): false.
bool teskaron_mcp_connected(std::string_view client, const std::string& home,
                            const AgentTools& tools);

// The Claude rule on the text of "mcp get": its URL equals `cloud_mcp_url` and one line
// contains both "Status:" and "Connected".
bool parse_claude_mcp_connected(std::string_view text, std::string_view cloud_mcp_url);

// The text is a JSON array with an element named "teskaron" whose "/transport/url" is
// `cloud_mcp_url` and whose "auth_status" is "authorized", "authenticated" or "o_auth"
// (what codex reports for a stored OAuth sign-in).
bool parse_codex_mcp_connected(std::string_view text, std::string_view cloud_mcp_url);

}  // namespace app_lib::commands
