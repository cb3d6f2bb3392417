// Enabling a folder for the device's workspaces: the one operation behind the loopback
// API's /enable and the window's enable_folder command, which only decode their own
// requests and word their own answers.
// May be called from any thread; takes the configuration lock only to read the workspaces
// and to record an agent choice, never across the file writes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "daemon/daemon.h"
#include "enable/enable.h"

namespace app_lib::daemon {

// The failures each front door words in its own way; every other failure is the
// enablement's own text.
enum class FolderEnablementError {
  workspace_not_paired,  // the request names a workspace without a stored token
};

struct FolderEnablement {
  std::string folder;
  // The clients to configure; nothing: the clients detected in the home folder.
  std::optional<std::vector<std::string>> clients = {};
  // The workspace the folder is pinned to; it must be paired on this device.
  std::optional<std::string> workspace_id = {};
  // Recorded under the folder's connection key for the web interface ({"agent_node_id"}
  // or {"new_agent_name"}); a failure to record it does not undo the enablement.
  std::optional<base::Json> agent_choice = {};
};

// Checks the workspace, then writes the entries (enable::enable_folder_at) in `home`.
base::Result<enable::EnableFolderResult> enable_folder(Daemon& daemon, const FolderEnablement& request,
                                                       const std::string& home);

}  // namespace app_lib::daemon
