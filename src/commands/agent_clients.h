// The agent-client operations behind both front doors, the window's commands and the
// loopback API's browser routes: the overview of the installed clients and the connection
// of one client to the cloud MCP endpoint (through its own tool, or for Codex by a sign-in
// in the browser).
//
// Thread contract: the operations may be called from any number of threads at once (they
// share only the immutable tools and the thread-safe registries); they run agent tools and
// block for long (a sign-in as long as the user needs), so callers keep them off the
// user-interface thread and the server's event loop.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "commands/agent_mcp.h"
#include "commands/codex_oauth.h"
#include "enable/detect.h"

namespace app_lib::commands {

// Prepares the Codex sign-in in the browser for a home folder.
using PrepareCodexOauth =
    std::function<base::Result<AgentMcpConnectResult>(const std::string& home)>;

// The preparation this program offers, its app-servers kept by `sign_ins`; null without
// `sign_ins`.
PrepareCodexOauth builtin_prepare_codex_oauth(const AgentTools& tools,
                                              std::shared_ptr<CodexSignIns> sign_ins = nullptr,
                                              const base::ServiceSettings& settings =
                                                  base::ServiceSettings::builtin());

// The answer of a Codex browser hand-off when there is no preparation.
inline constexpr const char* kCodexHandoffUnavailable =
    "이 버전의 Teskaron 데스크탑에서는 브라우저로 Codex를 연결할 수 없습니다. 앱을 업데이트하거나 "
    "Teskaron 데스크탑 설정에서 Codex를 연결하세요.";

// One connection asked for.
struct ConnectAgentRequest {
  std::string client;  // "claude" or "codex"; any other name is the operation's error
  // With "codex": prepare the sign-in in the browser instead of running the tool's own.
  bool browser_handoff = false;
};

// The Codex browser hand-off when asked for with "codex", otherwise the connection through
// the client's own tool (connect_agent_mcp_for_home).
base::Result<AgentMcpConnectResult> connect_agent_for_browser(const std::string& client,
                                                              bool browser_handoff,
                                                              const std::string& home,
                                                              const AgentTools& tools,
                                                              const PrepareCodexOauth& prepare);

// The operations, each given the home folder it works in. Tests put stand-ins in.
struct AgentClientOperations {
  std::function<enable::DetectedClients(const std::string& home)> detect;
  std::function<base::Result<AgentMcpConnectResult>(const ConnectAgentRequest& request,
                                                    const std::string& home)>
      connect;
};

// The program's operations: detect_agent_clients_for_home and connect_agent_for_browser
// with `tools` and `prepare_codex_oauth` (may be null: no hand-off).
AgentClientOperations agent_client_operations(AgentTools tools, PrepareCodexOauth prepare_codex_oauth);

}  // namespace app_lib::commands
