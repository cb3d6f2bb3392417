// Connecting Claude Code and Codex to the cloud MCP endpoint for the whole user account
// through their own command-line tools: the "teskaron" server is looked up, registered
// when missing, replaced when it still points at the former address, left alone (with
// an error) when it points anywhere else, and finally signed in.
//
// Thread contract: every function may be called from any thread and takes no lock; the
// ones that run tools block until the tools have ended (the sign-in as long as the user
// needs), so callers keep them off the user-interface thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_sessions/discovery.h"
#include "base/json.h"
#include "base/result.h"
#include "base/service_settings.h"
#include "commands/child_registry.h"

namespace app_lib::commands {

// What the agent-tool operations depend on; production code uses `from_process`.
struct AgentTools {
  // Where the executables are looked for.
  agent_sessions::AgentEnvironment env;
  // The built-in cloud MCP address that registrations use (never the relay's override).
  std::string cloud_mcp_url;
  // The former MCP address without its scheme: host and "/mcp". A registration whose URL
  // contains it anywhere is replaced.
  std::string legacy_mcp_address;
  // Limit of each status check ("mcp get", "mcp list"); a check that takes longer is
  // killed. The lookup before a registration then fails the connection (nothing is
  // added); the check after it counts as "not connected". Registration and sign-in steps
  // have no limit.
  std::chrono::milliseconds check_limit{30'000};
  // Counts the running tools; its stop kills them. May be null.
  std::shared_ptr<ChildRegistry> children;

  // The process's PATH and home, the build's service addresses.
  static AgentTools from_process(const base::ServiceSettings& settings,
                                 std::shared_ptr<ChildRegistry> children);
};

// A service address without its "scheme://" prefix (unchanged when it has none).
std::string address_without_scheme(std::string_view url);

// The outcome of a connection.
struct AgentMcpConnectResult {
  std::string client;  // "claude" or "codex"
  bool connected = false;  // false while a sign-in in the browser is still pending
  std::optional<std::string> authorization_url;  // the page the user must open to sign in
};

// The members in declared order; `authorization_url` is left out when unset.
base::OrderedJson to_json(const AgentMcpConnectResult& result);

// The tool's executable for "claude" or "codex"; nothing for any other name or when it
// is not installed.
std::optional<std::filesystem::path> find_agent_tool(std::string_view client,
                                                     const AgentTools& tools);

// Runs the tool at `program` in `home` with `args` (three to eight of them), without a
// time limit. Gives the trimmed standard output on success; otherwise the trimmed
// standard error, or the trimmed standard output when the error is empty.
base::Result<std::string> run_mcp_command(const std::filesystem::path& program,
                                          const std::string& home,
                                          const std::vector<std::string>& args,
                                          const AgentTools& tools);

// The URL of the registered "teskaron" server ("mcp get"), or nothing when the client is
// not supported, not installed, the lookup fails or its output names no URL.
std::optional<std::string> configured_mcp_url(std::string_view client, const std::string& home,
                                              const AgentTools& tools);

// The URL in the output of "mcp get": for "codex" its JSON's "transport"."url", for any
// other name the rest of the first line that begins with "URL:" (lines trimmed).
std::optional<std::string> parse_configured_mcp_url(std::string_view client, std::string_view text);

// Registers (or replaces) and signs in the "teskaron" server for `client` in `home`. The
// sign-in is skipped when the status check after the registration already reports the
// server connected (always asked of claude; of codex only after an add).
base::Result<AgentMcpConnectResult> connect_agent_mcp_for_home(std::string_view client,
                                                               const std::string& home,
                                                               const AgentTools& tools);

}  // namespace app_lib::commands
