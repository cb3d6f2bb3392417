// The agent-client operations of the loopback API (the overview and the connection),
// filled into the daemon's `Api`, which cannot reach this module itself.
//
// Thread contract: installing happens before the server starts; the installed functions
// may be called from any number of request threads at once (they share only the
// immutable tools and the thread-safe registry).
#pragma once

#include <functional>
#include <string>

#include "base/result.h"
#include "commands/agent_mcp.h"
#include "daemon/routes.h"

namespace app_lib::commands {

// Prepares the Codex sign-in in the browser for a home folder.
using PrepareCodexOauth =
    std::function<base::Result<AgentMcpConnectResult>(const std::string& home)>;

// The preparation this program offers; null while it has none.
PrepareCodexOauth builtin_prepare_codex_oauth(const AgentTools& tools);

// The answer of a Codex browser hand-off when there is no preparation.
inline constexpr const char* kCodexHandoffUnavailable =
    "이 버전의 Teskaron 데스크탑에서는 브라우저로 Codex를 연결할 수 없습니다. 앱을 업데이트하거나 "
    "Teskaron 데스크탑 설정에서 Codex를 연결하세요.";

// What `/connect-agent` does: the Codex browser hand-off when asked for with "codex",
// otherwise the connection through the client's own tool.
base::Result<AgentMcpConnectResult> connect_agent_for_browser(const std::string& client,
                                                              bool browser_handoff,
                                                              const std::string& home,
                                                              const AgentTools& tools,
                                                              const PrepareCodexOauth& prepare);

// Sets `api.detect_agent_clients` and `api.connect_agent`.
void install_agent_client_operations(daemon::Api& api, AgentTools tools,
                                     PrepareCodexOauth prepare_codex_oauth);

}  // namespace app_lib::commands
