#include "enable/detect.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "base/text.h"
#include "enable/enable.h"
#include "base/files.h"
#include "base/text.h"

namespace app_lib::enable {

namespace {

bool stat_is(const std::string& path, mode_t kind) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

}  // namespace

std::vector<std::string> detect_home_clients(const std::string& home) {
  std::vector<std::string> found;
  if (stat_is(base::join_path(home, ".claude"), S_IFDIR) ||
      stat_is(base::join_path(home, ".claude.json"), S_IFREG)) {
    found.emplace_back(kClaude);
  }
  if (stat_is(base::join_path(home, ".codex"), S_IFDIR)) found.emplace_back(kCodex);
  if (stat_is(base::join_path(home, ".hermes"), S_IFDIR)) found.emplace_back(kHermes);
  return found;
}

bool hermes_registered(const std::string& home) {
  const auto file = base::read_file_bytes(base::join_path(home, ".hermes/config.yaml"));
  if (!file.ok() || !base::is_valid_utf8(*file)) return false;
  return file->find(kLocalMcpUrl) != std::string::npos;
}

std::vector<std::string> hermes_profiles(const std::string& home) {
  std::vector<std::string> names;
  const std::string folder = base::join_path(home, ".hermes/profiles");
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name == "default" || !base::is_valid_utf8(name)) continue;
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, 0) != 0 || !S_ISDIR(st.st_mode)) continue;
    names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

base::OrderedJson to_json(const DetectedClients& clients) {
  base::OrderedJson out = base::OrderedJson::object();
  out["claude"] = clients.claude;
  out["claude_connected"] = clients.claude_connected;
  out["codex"] = clients.codex;
  out["codex_connected"] = clients.codex_connected;
  out["hermes"] = clients.hermes;
  out["hermes_connected"] = clients.hermes_connected;
  out["hermes_profiles"] = clients.hermes_profiles;
  return out;
}

DetectedClients detect_agent_clients_for_home(const std::string& home,
                                              const AgentClientChecks& checks) {
  DetectedClients out;
  out.hermes_profiles = hermes_profiles(home);
  out.claude = checks.claude_found && checks.claude_found();
  out.claude_connected = checks.claude_connected && checks.claude_connected(home);
  out.codex = checks.codex_found && checks.codex_found();
  out.codex_connected = checks.codex_connected && checks.codex_connected(home);
  out.hermes = stat_is(base::join_path(home, ".hermes"), S_IFDIR);
  out.hermes_connected = hermes_registered(home);
  return out;
}

}  // namespace app_lib::enable
