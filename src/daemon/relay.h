// The routes that carry local agents' traffic to the cloud: `/mcp`, a transparent relay
// that attaches the credential chosen by connection key or workspace and streams the
// answer back as it arrives, and `/agents`, the workspace's agent list.
// `/mcp` answers at once with an http::Relay, which the server performs on its event loop;
// `/agents` blocks for its request (http::fetch) and runs on a worker thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "daemon/routes.h"

namespace app_lib::daemon {

Response route_mcp(RouteCall& call);
Response route_agents(RouteCall& call);

// The `workspace_id` query parameter: the first "&"-separated piece after the first "?"
// that begins with "workspace_id=", not percent-decoded.
std::optional<std::string> agents_workspace_id(std::string_view target);

// The agents-list address: every "/mcp" of the MCP address replaced by "/agents".
std::string agents_url(std::string_view mcp_url);

}  // namespace app_lib::daemon
