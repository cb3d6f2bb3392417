// Which agent clients are present in a home folder, judged from the file system only.
// May be called from any thread; takes no lock.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/json.h"

namespace app_lib::enable {

// The clients a folder enablement defaults to, in the order "claude", "codex", "hermes":
// "claude" when home has a ".claude" folder or a ".claude.json" file, "codex" when it has a
// ".codex" folder, "hermes" when it has a ".hermes" folder (symbolic links followed).
std::vector<std::string> detect_home_clients(const std::string& home);

// Whether "~/.hermes/config.yaml" mentions the local MCP address anywhere (a comment
// included). False when the file cannot be read.
bool hermes_registered(const std::string& home);

// Names of the folders in "~/.hermes/profiles" other than "default", in listing order.
// Entries that cannot be read, are not folders or whose names are not valid UTF-8 are left
// out; an unreadable profiles folder gives an empty list.
std::vector<std::string> hermes_profiles(const std::string& home);

// The agent-client overview for the web interface.
struct DetectedClients {
  bool claude = false;
  bool claude_connected = false;
  bool codex = false;
  bool codex_connected = false;
  bool hermes = false;
  bool hermes_connected = false;
  std::vector<std::string> hermes_profiles;
};

// The members in declared order.
base::OrderedJson to_json(const DetectedClients& clients);

// What the overview asks of the agent programs: whether each executable is found and
// whether each client is already connected (the connection checks run the clients' own
// command-line tools, so these may block). Unset members count as false.
struct AgentClientChecks {
  std::function<bool()> claude_found;
  std::function<bool(const std::string& home)> claude_connected;
  std::function<bool()> codex_found;
  std::function<bool(const std::string& home)> codex_connected;
};

// The overview for `home`: the Hermes profiles first, then the checks in the order
// claude, claude_connected, codex, codex_connected, then the Hermes folder and
// registration. Never fails. May take as long as the checks do.
DetectedClients detect_agent_clients_for_home(const std::string& home,
                                              const AgentClientChecks& checks);

}  // namespace app_lib::enable
