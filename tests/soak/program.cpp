#include "program.h"

namespace app_lib::soak {

// Whether a socket inode is listed in /proc/net/<table> (its inode in column `column`).
bool listed_in(const std::string& table, const std::string& inode, int column) {
  std::ifstream in("/proc/net/" + table);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string field;
    for (int i = 0; i <= column && (f >> field); ++i) {
    }
    if (field == inode) return true;
  }
  return false;
}

// What a socket inode is: "tcp to :<remote port> state <hex>" for TCP over IPv4 (the local
// port changes with every connection), else its family.
std::string describe_socket(const std::string& inode) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, state, queues, tr, retr, uid, timeout, ino;
    f >> sl >> local >> remote >> state >> queues >> tr >> retr >> uid >> timeout >> ino;
    if (ino != inode) continue;
    auto port = [](const std::string& a) { return std::to_string(std::stoul(a.substr(a.find(':') + 1), nullptr, 16)); };
    // The local port changes with every connection: the remote end and the state say
    // what it is.
    (void)port(local);
    return "tcp to :" + port(remote) + " state " + state;
  }
  if (listed_in("netlink", inode, 9)) return "netlink socket";
  if (std::ifstream unix_table("/proc/net/unix"); unix_table) {
    std::getline(unix_table, line);
    while (std::getline(unix_table, line)) {
      std::istringstream f(line);
      std::string num, refs, protocol, flags, type, state, ino, path;
      f >> num >> refs >> protocol >> flags >> type >> state >> ino >> path;
      if (ino != inode) continue;
      return state == "03" && path.empty() ? "unnamed unix socket" : "unix socket";
    }
  }
  if (listed_in("tcp6", inode, 9)) return "tcp6 socket";
  return "socket";
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != 'Z') out.push_back(std::atoi(name.c_str()));
  }
  return out;
}

int count_entries(const fs::path& dir) {
  std::error_code ec;
  int n = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// "<pid> <command line> (in <folder>)" for each child of `parent`.
std::string describe_children(pid_t parent) {
  std::string out;
  for (const pid_t child : children_of(parent)) {
    std::ifstream in("/proc/" + std::to_string(child) + "/cmdline");
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    std::error_code ec;
    const auto cwd = fs::read_symlink("/proc/" + std::to_string(child) + "/cwd", ec);
    out += "    child " + std::to_string(child) + ": " + cmd.substr(0, 200) + " (in " + cwd.string() + ")\n";
  }
  return out;
}

ProcessFigures figures_of(pid_t pid, std::uint16_t cloud_port) {
  ProcessFigures f;
  const fs::path proc = "/proc/" + std::to_string(pid);
  f.threads = count_entries(proc / "task");
  f.fds = count_entries(proc / "fd");
  f.cloud_connections = 0;
  std::error_code ec;
  // Started with a life's first job and kept for the rest of it: the sessions' spawner
  // thread and the job records' folder. One of each is left out of the counts, so that a
  // life whose first quiet moment came before its first job is not taken for a leak;
  // a second of either still counts.
  for (fs::directory_iterator it(proc / "task", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "child spawner") {
      --f.threads;
      break;
    }
  }
  bool records_folder_seen = false;
  for (fs::directory_iterator it(proc / "fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code lec;
    std::string target = fs::read_symlink(it->path(), lec).string();
    if (!records_folder_seen && target.ends_with("/app.teskaron.desktop/jobs")) {
      records_folder_seen = true;
      --f.fds;
      continue;
    }
    if (target.starts_with("socket:[")) {
      target = describe_socket(target.substr(8, target.size() - 9));
    } else if (target.starts_with("pipe:[")) {
      target = "pipe";
    }
    if (target.starts_with("tcp to :" + std::to_string(cloud_port) + " ")) ++f.cloud_connections;
    if (target == "netlink socket") ++f.lookup_sockets;
    if (target == "unnamed unix socket") ++f.wakeup_sockets;
    f.fd_targets.insert(target);
  }
  f.children = static_cast<int>(children_of(pid).size());
  std::ifstream status(proc / "status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) f.rss_kib = std::atol(line.c_str() + 6);
    if (line.starts_with("RssAnon:")) f.rss_anon_kib = std::atol(line.c_str() + 8);
  }
  return f;
}

}  // namespace app_lib::soak
