#include "daemon/folder_enablement.h"

#include "enable/detect.h"

namespace app_lib::daemon {

base::Result<enable::EnableFolderResult> enable_folder(Daemon& daemon, const FolderEnablement& request,
                                                       const std::string& home) {
  if (request.workspace_id && !daemon.snapshot().tokens.contains(*request.workspace_id)) {
    return base::fail(FolderEnablementError::workspace_not_paired,
                      "workspace " + *request.workspace_id + " is not paired on this device");
  }
  const std::vector<std::string> clients =
      request.clients ? *request.clients : enable::detect_home_clients(home);
  auto result = enable::enable_folder_at(request.folder, clients, request.workspace_id, home);
  if (!result) return result;
  if (request.agent_choice) {
    // The choice waits for the web interface; a failure to write it is not the folder's.
    (void)daemon.update(AgentChoiceChange{result->connection_key, *request.agent_choice});
  }
  return result;
}

}  // namespace app_lib::daemon
