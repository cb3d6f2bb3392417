#pragma once

#include "soak_common.h"

namespace app_lib::soak {

// ---------------------------------------------------------------------------------------
// The program under test

struct ProcessFigures {
  int threads = 0;
  int fds = 0;
  int children = 0;
  long rss_kib = 0;
  // The anonymous part (heap, stacks): what a leak makes grow. The rest are pages of the
  // program and its libraries, read in as code paths are first taken.
  long rss_anon_kib = 0;
  std::multiset<std::string> fd_targets;  // what each descriptor refers to
  // Idle connections to the cloud kept for reuse by the relay's connection cache, and
  // the netlink sockets the loopback server keeps for its account checks: counted in
  // `fds`, bounded by the requests that ran at once.
  int cloud_connections = 0;
  int lookup_sockets = 0;
  // The client library's wake-up socket pairs (two connected, unnamed unix sockets per
  // multi handle): one handle per event loop, made with its first relay, and one per
  // thread that has run a blocking transfer, gone with the thread.
  int wakeup_sockets = 0;
  int pooled() const { return cloud_connections + lookup_sockets + wakeup_sockets; }
};
// Whether a socket inode is listed in /proc/net/<table> (its inode in column `column`).
bool listed_in(const std::string& table, const std::string& inode, int column);
// What a socket inode is: "tcp to :<remote port> state <hex>" for TCP over IPv4 (the local
// port changes with every connection), else its family.
std::string describe_socket(const std::string& inode);
std::vector<pid_t> children_of(pid_t parent);
int count_entries(const fs::path& dir);
// "<pid> <command line> (in <folder>)" for each child of `parent`.
std::string describe_children(pid_t parent);
ProcessFigures figures_of(pid_t pid, std::uint16_t cloud_port);

class Program {
 public:
  Program(std::string bin, std::vector<std::string> env, fs::path log_path)
      : bin_(std::move(bin)), env_(std::move(env)), log_path_(std::move(log_path)) {}
  ~Program() { stop(SIGKILL); }

  bool start() {
    // The program dies with the soak (a soak ended by a time-out must not leave it holding
    // the daemon's port); setpriv execs it, so its process id is the program's.
    std::vector<std::string> args = {"/usr/bin/setpriv", "--pdeathsig", "KILL"};
    if (::geteuid() == 0) {
      // The super-user writes into a read-only folder; without these capabilities the
      // program meets the folder's permissions like anybody else.
      args.push_back("--bounding-set=-dac_override,-dac_read_search");
    }
    args.push_back(bin_);
    args.push_back("--headless");
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      return false;
    }
    pid_ = pid;
    {
      std::lock_guard lock(mutex_);
      started_ = false;
    }
    reader_ = std::thread([this, fd = fds[0]] { read_output(fd); });
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 30s, [this] { return started_; });
  }

  // Sends `signal` and waits for the end; the exit status (or -signal).
  int stop(int signal, std::chrono::seconds limit = 10s) {
    if (pid_ <= 0) return 0;
    ::kill(pid_, signal);
    int status = 0;
    const auto deadline = Clock::now() + limit;
    int result = -1000;
    while (Clock::now() < deadline) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        result = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    if (result == -1000) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
    return result;
  }

  pid_t pid() const { return pid_; }
  // Whether it still runs; an end on its own is kept for `exit_text`.
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
    exit_text_ = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                   : "signal " + std::to_string(WTERMSIG(status));
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
    return false;
  }
  const std::string& exit_text() const { return exit_text_; }
  std::string tail(std::size_t lines) {
    std::lock_guard lock(mutex_);
    std::string out;
    const std::size_t from = recent_.size() > lines ? recent_.size() - lines : 0;
    for (std::size_t i = from; i < recent_.size(); ++i) out += "    | " + recent_[i] + "\n";
    return out;
  }
  int warnings() const { return warnings_; }

 private:
  void read_output(int fd) {
    std::ofstream log(log_path_, std::ios::app);
    log << "---- start " << pid_ << "\n";
    std::string pending;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        log << line << "\n";
        if (line.find("[warn") != std::string::npos || line.find("warning") != std::string::npos) ++warnings_;
        std::lock_guard lock(mutex_);
        if (line.find(kStarted) != std::string::npos) {
          started_ = true;
          cv_.notify_all();
        }
        recent_.push_back(std::move(line));
        if (recent_.size() > 200) recent_.erase(recent_.begin());
      }
    }
    log.flush();
    ::close(fd);
  }

  std::string bin_;
  std::vector<std::string> env_;
  fs::path log_path_;
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool started_ = false;
  std::vector<std::string> recent_;
  std::atomic<int> warnings_{0};
  std::string exit_text_;
};

}  // namespace app_lib::soak
