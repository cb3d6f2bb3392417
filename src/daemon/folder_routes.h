// The routes through which local agents enable a folder for Teskaron.
// Run on a worker thread of the server (they may block); may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "daemon/routes.h"

namespace app_lib::daemon {

struct EnableRequest {
  std::string folder;
  std::vector<std::string> clients;  // empty: the clients detected in the home folder
  std::optional<std::string> workspace_id;
  std::optional<std::string> agent_node_id;
  std::optional<std::string> new_agent_name;
};

// Decodes the body of `/enable`; unknown members are ignored, null counts as absent for
// the optional strings.
base::Result<EnableRequest> decode_enable_request(std::string_view text);

Response route_enable(RouteCall& call);

struct ConnectAgentRequest {
  std::string client;
  bool browser_handoff = false;
};

// Decodes the body of `/connect-agent`; unknown members are ignored.
base::Result<ConnectAgentRequest> decode_connect_agent_request(std::string_view text);

// The agent-client routes for browser pages: the overview and the connection.
Response route_agent_clients(RouteCall& call);
Response route_connect_agent(RouteCall& call);

}  // namespace app_lib::daemon
