/*
 * Asks the claude or codex executable how it has the "teskaron" server registered and reduces the
 * printed answer to yes or no. Both clients take the same path: find the tool, run it in the home
 * folder under the check limit, turn its output into valid UTF-8, then parse it by that client's
 * rule. A failure at any step ends as false, so a caller cannot tell a missing tool from one that
 * is not signed in.
 */
#include "commands/connection_status.h"

#include "agent_sessions/stream_text.h"
#include "base/json.h"
#include "commands/tool_run.h"

namespace app_lib::commands {

namespace {

// The tool's standard output when the check ran to a successful end in time.
std::optional<std::string> check_output(std::string_view client, const std::string& home,
                                        const std::vector<std::string>& args,
                                        const AgentTools& tools) {
  const auto program = find_agent_tool(client, tools);
  if (!program) return std::nullopt;
  auto outcome = run_tool(*program, home, args,
                          ToolRun{.limit = tools.check_limit, .children = tools.children.get()});
  // A tool killed at its limit may have printed half an answer; success() refuses it, so the
  // parsers only see the output of a finished run.
  if (!outcome || !outcome->success()) return std::nullopt;
  return agent_sessions::utf8_lossy(outcome->out);
}

}  // namespace

bool teskaron_mcp_connected(std::string_view client, const std::string& home,
                            const AgentTools& tools) {
  if (client == "claude") {
    const auto text = check_output(client, home, {"mcp", "get", "teskaron"}, tools);
    return text && parse_claude_mcp_connected(*text, tools.cloud_mcp_url);
  }
  if (client == "codex") {
    const auto text = check_output(client, home, {"mcp", "list", "--json"}, tools);
    return text && parse_codex_mcp_connected(*text, tools.cloud_mcp_url);
  }
  return false;
}

bool parse_claude_mcp_connected(std::string_view text, std::string_view cloud_mcp_url) {
  const auto url = parse_configured_mcp_url("claude", text);
  if (!url || *url != cloud_mcp_url) return false;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    const std::string_view line = text.substr(0, lf);
    // On a last line without a line break `lf` is npos, and npos + 1 wraps to 0: nothing would be
    // removed and the loop would never end.
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (line.find("Status:") != std::string_view::npos &&
        line.find("Connected") != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

bool parse_codex_mcp_connected(std::string_view text, std::string_view cloud_mcp_url) {
  const auto parsed = base::parse_json(text);
  if (!parsed || !parsed->is_array()) return false;
  for (const auto& server : *parsed) {
    if (base::string_at(server, {"name"}) != "teskaron") continue;
    // A missing member compares unequal too, and a mismatch only skips this element, so a later
    // one can still match.
    if (base::string_at(server, {"transport", "url"}) != cloud_mcp_url) continue;
    const auto auth = base::string_at(server, {"auth_status"});
    if (!auth) continue;
    // Today's codex reports a stored OAuth sign-in as "o_auth".
    if (*auth == "authorized" || *auth == "authenticated" || *auth == "o_auth") return true;
  }
  return false;
}

}  // namespace app_lib::commands
