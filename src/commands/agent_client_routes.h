// The loopback API's routes of the agent clients for browser pages: /agent-clients (the
// overview) and /connect-agent (the connection). They decode the page's requests and word
// the answers of the agent-client operations (agent_clients.h), which the window's commands
// use as well; the application adds them to the daemon's routes.
//
// Thread contract: the routes run on a worker thread of the server (they block while the
// agent tools run) and may run on any number of threads at once.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "commands/agent_clients.h"
#include "daemon/routes.h"

namespace app_lib::commands {

// Of a /connect-agent body, the first bytes that are decoded.
inline constexpr std::size_t kConnectAgentBodyLimit = 16384;

// Decodes the body of `/connect-agent`; unknown members are ignored. Every failure is
// "invalid request": the page is told no more.
base::Result<ConnectAgentRequest> decode_connect_agent_request(std::string_view text);

// The two routes, working with `operations` in the Api's home folder (the user's when it
// is empty).
std::vector<daemon::Route> agent_client_routes(AgentClientOperations operations);

}  // namespace app_lib::commands
