// The route through which local agents enable a folder for Teskaron: decodes the request
// and words the answers of the one folder enablement (folder_enablement.h).
// Runs on a worker thread of the server (it may block); may be called from any thread.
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

}  // namespace app_lib::daemon
