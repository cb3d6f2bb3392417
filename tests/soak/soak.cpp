// A day of use in a few minutes: drives the real program (headless, a temporary home
// folder) against the stand-in cloud and gateway, mixing jobs, relayed MCP requests,
// pairings, folder enablements and faults at random from a seed, and checks that nothing
// leaks and nothing is lost.
//
//   teskaron_soak --bin <teskaron> --fakes <tests/fakes> [--seconds S | --minutes M] [--seed N]
//
// Exit status 0 when every check held, 1 when one failed (each failure is printed), 2 on
// a usage error. The seed is printed first; the same seed gives the same choices step by
// step (what a step finds, and the timing, follow the machine).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_test_client.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_gateway.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using app_lib::fakes::FakeCloud;
using app_lib::fakes::FakeGateway;
using app_lib::fakes::FakeGatewayOptions;
using app_lib::testing::TestConnection;

constexpr std::uint16_t kDaemonPort = 8791;
constexpr std::string_view kStarted = "teskaron daemon started (headless)";
constexpr const char* kOrigin = "Origin: http://localhost:3000";
// The soak runs at most four relayed requests at once; the relay's connection cache keeps
// what it opened for them (and one more for a request that was just ending).
constexpr int kMaxCloudConnections = 6;
// The loopback server keeps up to eight for its account checks.
constexpr int kMaxLookupSockets = 8;

// SIGINT or SIGTERM: the soak ends early, through its last checks and clean-up.
volatile std::sig_atomic_t g_stop_requested = 0;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// ---------------------------------------------------------------------------------------
// Failures and counts

struct Report {
  std::mutex mutex;
  std::vector<std::string> failures;
  std::map<std::string, int> actions;
  std::map<std::string, int> faults;

  void fail(const std::string& what) {
    std::lock_guard lock(mutex);
    failures.push_back(what);
    std::cout << "FAIL: " << what << std::endl;
  }
  void action(const std::string& name) {
    std::lock_guard lock(mutex);
    ++actions[name];
  }
  void fault(const std::string& name) {
    std::lock_guard lock(mutex);
    ++faults[name];
  }
};

// ---------------------------------------------------------------------------------------
// A TCP relay between the program and the gateway that can stop passing bytes (a gateway
// that stops answering) and cut every connection.

class StallProxy {
 public:
  explicit StallProxy(std::uint16_t upstream) : upstream_(upstream) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 64) != 0) {
      std::perror("soak proxy");
      std::exit(2);
    }
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~StallProxy() {
    stop_ = true;
    acceptor_.join();
    ::close(listen_);
    std::list<Pump> pumps;
    {
      std::lock_guard lock(mutex_);
      pumps.swap(pumps_);
    }
    for (auto& p : pumps) p.thread.join();
  }
  std::uint16_t port() const { return port_; }
  void stall(bool on) { stalled_ = on; }
  bool stalled() const { return stalled_; }
  // Ends every relayed connection (both sides see a reset or end of stream).
  void cut_all() { ++cut_generation_; }
  // Whether no connection is waiting to be accepted, being set up or relayed: once the
  // program is gone, everything it sent has reached the gateway and been answered.
  bool idle() const {
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) return false;  // checked in this order: see accept_loop
    if (in_flight_ > 0) return false;
    std::lock_guard lock(mutex_);
    return std::all_of(pumps_.begin(), pumps_.end(), [](const Pump& pump) { return pump.done->load(); });
  }
  // Joins the relays that have ended.
  void reap() {
    std::list<Pump> done;
    {
      std::lock_guard lock(mutex_);
      for (auto it = pumps_.begin(); it != pumps_.end();) {
        if (it->done->load()) {
          done.splice(done.end(), pumps_, it++);
        } else {
          ++it;
        }
      }
    }
    for (auto& p : done) p.thread.join();
  }

 private:
  struct Pump {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      // Counted before the connection leaves the queue and until its pump is listed, so that
      // idle() sees it in one of the three places.
      ++in_flight_;
      accept_one();
      --in_flight_;
    }
  }

  void accept_one() {
    const int down = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (down < 0) return;
    const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(upstream_);
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(up);
      ::close(down);
      return;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mutex_);
    pumps_.push_back(Pump{std::thread([this, up, down, done] {
                            pump(up, down);
                            done->store(true);
                          }),
                          done});
  }

  void pump(int up, int down) {
    const unsigned generation = cut_generation_;
    char buf[16384];
    bool open = true;
    bool program_ended = false;
    while (open && !stop_ && cut_generation_ == generation) {
      if (stalled_) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      pollfd p[2] = {{up, POLLIN, 0}, {down, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2 && open; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const int from = i == 0 ? up : down;
        const int to = i == 0 ? down : up;
        const ssize_t n = ::read(from, buf, sizeof buf);
        if (n <= 0) {
          open = false;
          program_ended = from == down;
          break;
        }
        ssize_t off = 0;
        while (off < n) {
          const ssize_t w = ::send(to, buf + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
          if (w <= 0) {
            open = false;
            break;
          }
          off += w;
        }
      }
    }
    if (program_ended && !stop_ && cut_generation_ == generation) {
      // As over a network, the gateway reads to the end what the program sent before it
      // went, and answers it, before the relay ends.
      ::shutdown(up, SHUT_WR);
      const auto until = Clock::now() + 2s;
      while (!stop_ && Clock::now() < until) {
        pollfd p{up, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        if (::read(up, buf, sizeof buf) <= 0) break;
      }
    }
    ::close(up);
    ::close(down);
  }

  std::uint16_t upstream_;
  std::uint16_t port_ = 0;
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stalled_{false};
  std::atomic<unsigned> cut_generation_{0};
  std::atomic<int> in_flight_{0};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::list<Pump> pumps_;
};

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
  for (fs::directory_iterator it(proc / "fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code lec;
    std::string target = fs::read_symlink(it->path(), lec).string();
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

// ---------------------------------------------------------------------------------------
// Loopback requests

struct Answer {
  int status = 0;  // 0: no answer
  std::string body;
};

Answer request(const std::string& bytes, std::chrono::milliseconds limit = 10s) {
  try {
    TestConnection c(kDaemonPort);
    c.send(bytes);
    auto reply = c.read_reply(limit);
    if (!reply) return {};
    return {reply->status, reply->body};
  } catch (const std::exception&) {
    return {};
  }
}

// ---------------------------------------------------------------------------------------
// Statistics

struct Line {
  double slope = 0;   // per minute
  double stderr_ = 0;  // of the slope
  int points = 0;
};

Line fit(const std::vector<std::pair<double, double>>& pts) {  // (seconds, value)
  Line l;
  l.points = static_cast<int>(pts.size());
  if (pts.size() < 3) return l;
  double mx = 0, my = 0;
  for (auto [x, y] : pts) {
    mx += x;
    my += y;
  }
  mx /= pts.size();
  my /= pts.size();
  double sxx = 0, sxy = 0;
  for (auto [x, y] : pts) {
    sxx += (x - mx) * (x - mx);
    sxy += (x - mx) * (y - my);
  }
  if (sxx <= 0) return l;
  const double b = sxy / sxx;
  double sse = 0;
  for (auto [x, y] : pts) {
    const double r = y - (my + b * (x - mx));
    sse += r * r;
  }
  l.slope = b * 60.0;
  l.stderr_ = std::sqrt(sse / (pts.size() - 2) / sxx) * 60.0;
  return l;
}

std::string uuid_from(std::mt19937_64& rng) {
  unsigned char b[16];
  for (auto& x : b) x = static_cast<unsigned char>(rng());
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

// ---------------------------------------------------------------------------------------
// The soak

struct Options {
  double seconds = 600;
  std::uint64_t seed = 0;
  std::string bin;
  std::string fakes;
  bool keep = false;  // keep the temporary folder (and the program's log) after a pass
};

struct Job {
  std::string id;
  std::string workspace;
  std::string token;
  std::string kind;      // claude_code | codex_app
  std::string scenario;  // what the stand-in acts out
  fs::path folder;
  bool long_running = false;  // runs until cancelled or killed
  bool release_file = false;  // ends when the soak creates release-<id>
  bool released = false;
  std::string interrupted;  // why it may end without a terminal event ("" none)
  int terminals = 0;
  std::string last_status;
  bool event_after_terminal = false;
  bool child_killed = false;
};

struct Workspace {
  std::string id;
  std::string token;
  std::string name;
  // Tokens that a pairing answered with an error may have reached the file as well.
  std::set<std::string> maybe_tokens;
  std::size_t accepted_at_fault = 0;  // handshakes accepted for the token before the last fault
};

struct QuietSample {
  double at = 0;  // seconds since the soak started
  int life = 0;
  double life_at = 0;  // seconds since this life's first quiet sample
  int workspaces = 0;
  ProcessFigures f;
};

class Soak {
 public:
  explicit Soak(Options o) : o_(std::move(o)), rng_(o_.seed) {}
  int run();

 private:
  // -- set-up and the program's lives
  void start_program();
  void kill_program(bool offline_removal);
  void wait_connected(std::chrono::seconds limit);
  std::size_t accepted_for(const std::string& token) const;
  bool token_ready(const Workspace& w) const;

  // -- actions
  void act();
  void send_job();
  void pair(bool rename_only);
  void enable_folder();
  void relay(int kind);
  void gateway_fault(int kind);
  void kill_agent_child();
  void read_only_begin();
  void read_only_end();
  void end_timed_faults(bool all);

  // -- checks
  void update_events();
  void quiet_moment(const std::string& why);
  void check_config_file(const std::string& when);
  void check_no_temporaries(const std::string& when);
  void health_loop();
  void final_checks();
  void print_report();

  int random(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  fs::path config_dir() const { return home_ / ".config/app.teskaron.desktop"; }
  std::vector<Workspace*> live_workspaces() {
    std::vector<Workspace*> out;
    for (auto& w : workspaces_) out.push_back(&w);
    return out;
  }
  void mark_interrupted(const std::string& token, const std::string& why);
  int in_flight(const std::string& token) const;

  Options o_;
  std::mt19937_64 rng_;
  Report report_;
  Clock::time_point t0_ = Clock::now();
  fs::path root_, home_;
  std::unique_ptr<FakeCloud> cloud_;
  std::unique_ptr<FakeGateway> gateway_;
  std::unique_ptr<StallProxy> proxy_;
  std::unique_ptr<Program> program_;
  int life_ = 0;
  int jobs_made_ = 0;
  std::string device_name_ = "soak-device";
  std::vector<Workspace> workspaces_;
  std::optional<std::string> default_workspace_;  // as last acknowledged
  std::optional<std::string> memory_default_;     // as the program holds it
  std::map<std::string, Job> jobs_;
  std::size_t events_seen_ = 0;
  int unknown_session_events_ = 0;
  std::vector<std::string> folders_enabled_;
  std::vector<std::string> connection_keys_;
  // What a write that was answered with an error may have stored all the same (the
  // program keeps the change in memory, and a later write stores it).
  std::vector<Workspace> pending_workspaces_;
  std::set<std::string> maybe_device_names_;
  std::set<std::string> maybe_defaults_;
  // Removed credentials, with the number of handshakes made with each before its removal.
  std::vector<std::string> removed_tokens_;
  std::map<std::string, std::size_t> handshakes_at_removal_;
  void relay_body(int kind, const std::vector<std::string>& headers, int events, int abandon_after, int pause_ms,
                  int gen);
  void adopt_config_file();

  // timed faults
  std::optional<Clock::time_point> read_only_until_;
  std::optional<Clock::time_point> stall_until_;
  bool stall_ends_with_cut_ = false;
  std::map<std::string, Clock::time_point> refused_until_;  // by token

  // relays run on their own threads, joined by the soak
  struct RelayThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<RelayThread> relays_;
  void reap_relays(bool all);
  std::atomic<int> relay_failures_{0};
  std::atomic<int> relays_abandoned_{0};
  std::atomic<int> relays_completed_{0};

  // /health, polled throughout
  std::thread health_;
  std::atomic<bool> health_stop_{false};
  std::atomic<bool> up_{false};
  std::atomic<int> generation_{0};
  std::atomic<bool> health_paused_{false};
  std::atomic<bool> health_idle_{true};
  std::mutex health_mutex_;
  std::vector<double> health_ms_;
  int health_failures_ = 0;

  std::vector<QuietSample> samples_;
  std::map<int, ProcessFigures> baseline_by_workspaces_;
  std::map<int, double> life_first_sample_;
  int restarts_ = 0;
  std::string install_id_;
  int read_only_pair_errors_ = 0;
};

void Soak::mark_interrupted(const std::string& token, const std::string& why) {
  for (auto& [id, j] : jobs_) {
    if ((token.empty() || j.token == token) && j.terminals == 0 && j.interrupted.empty()) j.interrupted = why;
  }
}

int Soak::in_flight(const std::string& token) const {
  int n = 0;
  for (const auto& [id, j] : jobs_)
    if (j.token == token && j.terminals == 0 && j.interrupted.empty()) ++n;
  return n;
}

std::size_t Soak::accepted_for(const std::string& token) const {
  std::size_t n = 0;
  for (const auto& h : gateway_->handshakes())
    if (h.accepted && h.bearer == token) ++n;
  return n;
}

bool Soak::token_ready(const Workspace& w) const {
  if (refused_until_.contains(w.token) || proxy_->stalled()) return false;
  return accepted_for(w.token) > w.accepted_at_fault && gateway_->open_connections(w.token) == 1;
}

// Whether 127.0.0.1:<port> can be bound now.
bool port_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

void Soak::start_program() {
  // Another checkout's tests may hold the daemon's port for a while: wait for it.
  if (!port_free(kDaemonPort)) {
    std::printf("  port %u is in use; waiting for it\n", kDaemonPort);
    std::fflush(stdout);
    const auto deadline = Clock::now() + 180s;
    while (!port_free(kDaemonPort) && Clock::now() < deadline) std::this_thread::sleep_for(500ms);
  }
  for (auto& w : workspaces_) w.accepted_at_fault = accepted_for(w.token);
  if (!program_->start()) {
    report_.fail("the program did not start (life " + std::to_string(life_ + 1) + ")\n" + program_->tail(30));
    throw std::runtime_error("no program");
  }
  ++life_;
  // The answer must come from this program, not from another one on the port.
  const Answer health = request(app_lib::testing::http_request("GET", "/health", kDaemonPort, {}));
  if (health.body.find("\"install_id\":\"" + install_id_ + "\"") == std::string::npos) {
    report_.fail("port " + std::to_string(kDaemonPort) + " is not served by the program under test (" +
                 std::to_string(health.status) + " " + health.body.substr(0, 200) + ")\n" + program_->tail(10));
    throw std::runtime_error("daemon port taken");
  }
  up_ = true;
  check_no_temporaries("after start " + std::to_string(life_));
  wait_connected(30s);
}

void Soak::wait_connected(std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    bool all = true;
    for (const auto& w : workspaces_) {
      if (refused_until_.contains(w.token)) continue;
      all = all && accepted_for(w.token) > w.accepted_at_fault && gateway_->open_connections(w.token) == 1;
    }
    if (all) return;
    std::this_thread::sleep_for(50ms);
  }
  std::string which;
  for (const auto& w : workspaces_)
    which += " " + w.id.substr(0, 8) + "=" + std::to_string(gateway_->open_connections(w.token));
  report_.fail("the runner did not connect every workspace within " + std::to_string(limit.count()) + " s:" + which +
               "\n" + program_->tail(20));
}

void Soak::kill_program(bool offline_removal) {
  up_ = false;
  ++generation_;
  mark_interrupted("", "program killed");
  const int status = program_->stop(SIGKILL);
  if (status != -SIGKILL) report_.fail("the program ended with " + std::to_string(status) + " before its SIGKILL");
  report_.fault("program SIGKILL");
  // Its agents are orphans now (this process is their subreaper): they end with it.
  int orphans = 0;
  for (const pid_t child : children_of(::getpid())) {
    // Only the orphans of the program: the soak starts no other process.
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ++orphans;
  }
  if (orphans > 0) report_.fault("orphaned agents ended after the kill");
  // The gateway sees every connection go before the next life starts.
  const auto deadline = Clock::now() + 10s;
  while (gateway_->open_connections() > 0 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  if (gateway_->open_connections() > 0) report_.fail("gateway connections stayed open after the program was killed");
  // A handshake the program sent just before it went may still be on its way: the count
  // of a credential's handshakes at its removal below includes it.
  while (!proxy_->idle() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  if (!proxy_->idle()) report_.fail("relayed gateway connections stayed open after the program was killed");
  check_config_file("after SIGKILL " + std::to_string(restarts_ + 1));
  adopt_config_file();
  if (offline_removal && workspaces_.size() > 1) {
    // The credential goes while the program is down, as it would from the window of an
    // earlier session: the next life must neither know nor connect it.
    const std::size_t i = static_cast<std::size_t>(random(0, static_cast<int>(workspaces_.size()) - 1));
    const Workspace gone = workspaces_[i];
    workspaces_.erase(workspaces_.begin() + static_cast<long>(i));
    std::ifstream in(config_dir() / "daemon.json");
    Json j = Json::parse(in);
    j["tokens"].erase(gone.id);
    if (j.contains("workspace_names")) j["workspace_names"].erase(gone.id);
    if (j.value("default_workspace_id", std::string()) == gone.id) {
      j["default_workspace_id"] = workspaces_.front().id;
      default_workspace_ = workspaces_.front().id;
      memory_default_ = default_workspace_;
    }
    std::ofstream(config_dir() / "daemon.json", std::ios::trunc) << j.dump(2);
    removed_tokens_.push_back(gone.token);
    std::size_t n = 0;
    for (const auto& h : gateway_->handshakes())
      if (h.bearer == gone.token) ++n;
    handshakes_at_removal_[gone.token] = n;
    gateway_->refuse_token(gone.token);
    report_.action("workspace removed (between lives)");
  }
  ++restarts_;
  start_program();
}

// ---- events

void Soak::update_events() {
  const auto events = gateway_->events();
  for (; events_seen_ < events.size(); ++events_seen_) {
    const auto& e = events[events_seen_];
    Json j;
    try {
      j = Json::parse(e.text);
    } catch (const std::exception&) {
      report_.fail("an event that is not JSON: " + e.text.substr(0, 200));
      continue;
    }
    const std::string id = j.value("session_id", std::string());
    const std::string status = j.value("status", std::string());
    auto it = jobs_.find(id);
    if (it == jobs_.end()) {
      ++unknown_session_events_;
      report_.fail("an event for a session that was not sent: " + e.text.substr(0, 200));
      continue;
    }
    Job& job = it->second;
    if (e.token != job.token) report_.fail("an event for " + id + " came on another workspace's connection");
    if (job.terminals > 0) job.event_after_terminal = true;
    job.last_status = status;
    if (status == "succeeded" || status == "failed" || status == "cancelled") ++job.terminals;
  }
}

// ---- actions

void Soak::send_job() {
  std::vector<Workspace*> ready;
  for (auto* w : live_workspaces())
    if (token_ready(*w) && in_flight(w->token) < 2) ready.push_back(w);
  if (ready.empty()) return;
  Workspace& w = *ready[static_cast<std::size_t>(random(0, static_cast<int>(ready.size()) - 1))];
  Job job;
  job.id = uuid_from(rng_);
  job.workspace = w.id;
  job.token = w.token;
  job.folder = root_ / "jobs" / std::to_string(++jobs_made_);
  fs::create_directories(job.folder);
  std::string prompt;
  if (chance(0.6)) {
    job.kind = "claude_code";
    const int r = random(0, 99);
    if (r < 45) {
      job.scenario = "success";
    } else if (r < 60) {
      job.scenario = "is-error";
    } else if (r < 68) {
      job.scenario = "silent-exit-3";
    } else if (r < 85) {
      job.scenario = "wait-file";
      job.release_file = true;
    } else {
      job.scenario = "sleep";
      job.long_running = true;
    }
    prompt = job.scenario + "\n하루치 작업 " + std::to_string(jobs_made_);
  } else {
    job.kind = "codex_app";
    const int r = random(0, 99);
    if (r < 50) {
      job.scenario = "signed-in";
    } else if (r < 65) {
      job.scenario = "exit-before-turn-completes";
    } else if (r < 85) {
      // A turn that completes a few seconds later.
      const double later = random(10, 40) / 10.0;
      Json script = {
          {"defaults", true},
          {"on",
           {{"turn/start",
             Json::array({Json{{"result", {{"turn", {{"id", "turn-1"}, {"status", "inProgress"}}}}}},
                          R"({"method":"turn/started","params":{"turn":{"id":"turn-1"}}})",
                          Json{{"later", later},
                               {"do", Json::array({R"({"method":"item/completed","params":{"item":{"text":"끝","type":"agentMessage"}}})",
                                                   R"({"method":"turn/completed","params":{"turn":{"id":"turn-1","status":"completed"}}})"})}}})}}}};
      job.scenario = script.dump();
    } else {
      job.scenario = "long-turn";
      job.long_running = true;
    }
    std::ofstream(job.folder / "codex-scenario") << job.scenario;
    prompt = "코덱스 작업 " + std::to_string(jobs_made_);
  }
  const std::string message =
      app_lib::fakes::job_message(job.id, job.kind, "lease-" + job.id.substr(0, 8), prompt, job.folder.string());
  if (!gateway_->send_text(w.token, message)) return;
  report_.action(job.kind == "claude_code" ? "job claude_code" : "job codex_app");
  if (job.long_running) report_.action("job long-running");
  jobs_.emplace(job.id, std::move(job));
}

void Soak::pair(bool rename_only) {
  Workspace* target = nullptr;
  Workspace fresh;
  if (rename_only || workspaces_.size() >= 4) {
    if (workspaces_.empty()) return;
    target = &workspaces_[static_cast<std::size_t>(random(0, static_cast<int>(workspaces_.size()) - 1))];
  } else {
    fresh.id = uuid_from(rng_);
    fresh.token = "tsk_soak_" + fresh.id.substr(0, 8);
    fresh.name = "워크스페이스 " + fresh.id.substr(0, 4);
    target = &fresh;
  }
  const std::string device = "soak-기기-" + std::to_string(random(1, 999));
  const bool make_default = chance(0.3);
  const Json body = {{"workspace_id", target->id}, {"workspace_name", target->name}, {"token", target->token},
                     {"device_name", device},      {"make_default", make_default}};
  if (target == &fresh) gateway_->allow_token(fresh.token);
  const Answer a = request(app_lib::testing::http_request("POST", "/pair", kDaemonPort,
                                                          {kOrigin, "Content-Type: application/json"}, body.dump()));
  const bool read_only = read_only_until_.has_value();
  // The program changes its memory first and then writes the file; a change whose write
  // failed stays in memory and goes to the file with the next write that succeeds.
  if (make_default || !memory_default_) memory_default_ = target->id;
  if (a.status == 200) {
    if (read_only) report_.fail("a pairing was acknowledged while the configuration folder was read-only");
    device_name_ = device;
    maybe_device_names_.clear();
    default_workspace_ = memory_default_;
    maybe_defaults_.clear();
    for (auto& w : pending_workspaces_) {
      w.maybe_tokens.clear();
      workspaces_.push_back(w);
      report_.action("pairing refused while read-only, stored by a later one");
    }
    pending_workspaces_.clear();
    if (target == &fresh) {
      workspaces_.push_back(fresh);
      report_.action("pairing (new workspace)");
    } else {
      target->maybe_tokens.clear();
      report_.action("pairing (device rename)");
    }
  } else if (read_only && a.status == 500) {
    ++read_only_pair_errors_;
    report_.action("pairing refused while read-only");
    maybe_device_names_.insert(device);
    if (memory_default_) maybe_defaults_.insert(*memory_default_);
    if (target == &fresh) {
      fresh.maybe_tokens.insert(fresh.token);
      pending_workspaces_.push_back(fresh);
    }
  } else {
    report_.fail("pairing answered " + std::to_string(a.status) + ": " + a.body);
  }
}

void Soak::enable_folder() {
  const fs::path folder = root_ / "projects" / std::to_string(folders_enabled_.size() + 1);
  fs::create_directories(folder);
  Json body = {{"folder", folder.string()}, {"clients", Json::array({"claude", "codex"})}};
  if (!workspaces_.empty() && chance(0.5)) body["workspace_id"] = workspaces_.front().id;
  const Answer a =
      request(app_lib::testing::http_request("POST", "/enable", kDaemonPort, {"Content-Type: application/json"},
                                             body.dump()));
  if (a.status != 200) {
    report_.fail("enabling a folder answered " + std::to_string(a.status) + ": " + a.body);
    return;
  }
  try {
    connection_keys_.push_back(Json::parse(a.body).at("connection_key").get<std::string>());
  } catch (const std::exception&) {
    report_.fail("enabling a folder gave no connection key: " + a.body);
  }
  folders_enabled_.push_back(folder.string());
  report_.action("folder enabled");
}

void Soak::reap_relays(bool all) {
  for (auto it = relays_.begin(); it != relays_.end();) {
    if (all || it->done->load()) {
      it->thread.join();
      it = relays_.erase(it);
    } else {
      ++it;
    }
  }
}

// kind: 0 a small request, 1 an event stream read to its end, 2 an event stream
// abandoned mid-way, 3 a slow upload, 4 the agents list.
void Soak::relay(int kind) {
  reap_relays(false);
  if (relays_.size() >= 4 || workspaces_.empty()) return;
  std::vector<std::string> headers = {"Content-Type: application/json", "Accept: application/json, text/event-stream"};
  const int route = random(0, 2);
  if (route == 0) headers.push_back("x-teskaron-workspace: " + workspaces_[0].id);
  if (route == 1 && !connection_keys_.empty())
    headers.push_back("x-teskaron-connection: " + connection_keys_[static_cast<std::size_t>(
                                                      random(0, static_cast<int>(connection_keys_.size()) - 1))]);
  const int events = random(5, 30);
  const int abandon_after = random(1, std::max(1, events - 2));
  const int pause_ms = random(100, 400);
  static const char* names[] = {"relay request", "relay event stream", "relay event stream abandoned",
                                "relay slow upload", "relay agents list"};
  report_.action(names[kind]);
  auto done = std::make_shared<std::atomic<bool>>(false);
  const int gen = generation_.load();
  relays_.push_back(RelayThread{std::thread([this, kind, headers, events, abandon_after, pause_ms, gen, done] {
                                  relay_body(kind, headers, events, abandon_after, pause_ms, gen);
                                  done->store(true);
                                }),
                                done});
}

void Soak::relay_body(int kind, const std::vector<std::string>& headers, int events, int abandon_after, int pause_ms,
                      int gen) {
  auto failed = [&](const std::string& what) {
    // A request cut by a kill of the program is expected to fail.
    if (generation_.load() != gen || !up_) return;
    ++relay_failures_;
    report_.fail("relay: " + what);
  };
  try {
    TestConnection c(kDaemonPort);
    if (kind == 4) {
      c.send(app_lib::testing::http_request("GET", "/agents", kDaemonPort, {}));
      auto r = c.read_reply(10s);
      if (!r || r->status != 200) return failed("the agents list answered " + std::to_string(r ? r->status : 0));
      ++relays_completed_;
      return;
    }
    if (kind == 3) {
      // The body arrives in four pieces with pauses between them.
      const std::string body = R"({"id":7,"jsonrpc":"2.0","method":"tools/list","params":{"pad":")" +
                               std::string(64 * 1024, 'x') + "\"}}";
      std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:8791\r\n";
      for (const auto& h : headers) head += h + "\r\n";
      head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      c.send(head);
      const std::size_t piece = body.size() / 4 + 1;
      for (std::size_t off = 0; off < body.size(); off += piece) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        c.send(std::string_view(body).substr(off, piece));
      }
      auto r = c.read_reply(15s);
      if (!r || r->status != 200) return failed("a slow upload answered " + std::to_string(r ? r->status : 0));
      ++relays_completed_;
      return;
    }
    const Json rpc = kind == 0 ? Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}}
                               : Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"}, {"stream", events}};
    c.send(app_lib::testing::http_request("POST", "/mcp", kDaemonPort, headers, rpc.dump()));
    if (kind == 0) {
      auto r = c.read_reply(10s);
      if (!r || r->status != 200) return failed("a request answered " + std::to_string(r ? r->status : 0));
      ++relays_completed_;
      return;
    }
    auto head = c.read_head(10s);
    if (!head || head->status != 200) return failed("a stream answered " + std::to_string(head ? head->status : 0));
    std::string body = head->body;
    const int want = kind == 1 ? events : abandon_after;
    auto count = [&] {
      int n = 0;
      for (std::size_t p = body.find("data: "); p != std::string::npos; p = body.find("data: ", p + 1)) ++n;
      return n;
    };
    const auto deadline = Clock::now() + 30s;
    while (count() < want && Clock::now() < deadline) {
      const std::string more = c.read_some(5s);
      if (more.empty()) break;
      body += more;
    }
    if (count() < want) return failed("a stream gave " + std::to_string(count()) + " of " + std::to_string(want) +
                                      " events");
    if (kind == 2) {
      c.close();  // abandoned mid-stream
      ++relays_abandoned_;
    } else {
      ++relays_completed_;
    }
  } catch (const std::exception& e) {
    failed(std::string("no connection: ") + e.what());
  }
}

// kind: 0 drop, 1 close frame, 2 refusal for a while, 3 stall of every connection
void Soak::gateway_fault(int kind) {
  if (workspaces_.empty()) return;
  if (kind == 3) {
    if (stall_until_) return;
    proxy_->stall(true);
    stall_until_ = Clock::now() + std::chrono::milliseconds(random(3000, 9000));
    stall_ends_with_cut_ = chance(0.4);
    report_.fault("gateway stalled");
    return;
  }
  Workspace& w = workspaces_[static_cast<std::size_t>(random(0, static_cast<int>(workspaces_.size()) - 1))];
  if (refused_until_.contains(w.token)) return;
  w.accepted_at_fault = accepted_for(w.token);
  if (kind == 0) {
    mark_interrupted(w.token, "gateway dropped");
    gateway_->drop(w.token);
    report_.fault("gateway drop");
  } else if (kind == 1) {
    // Cancels a running job from the gateway's side.
    mark_interrupted(w.token, "gateway closed");
    gateway_->close(w.token);
    report_.fault("gateway close");
  } else {
    mark_interrupted(w.token, "gateway refused");
    gateway_->refuse_token(w.token);
    gateway_->drop(w.token);
    refused_until_[w.token] = Clock::now() + std::chrono::milliseconds(random(4000, 10000));
    report_.fault("gateway refusal");
  }
}

void Soak::kill_agent_child() {
  // A long job's agent: the stand-ins write their process id in the job's folder.
  for (auto& [id, j] : jobs_) {
    if (!j.long_running || j.terminals > 0 || !j.interrupted.empty() || j.child_killed) continue;
    const fs::path pid_file = j.folder / (j.kind == "claude_code" ? "pid-" + id : "app-server-pid");
    std::ifstream in(pid_file);
    pid_t pid = 0;
    if (!(in >> pid) || pid <= 0) continue;
    // Only a child of the program, never anything else with a reused id.
    const auto kids = children_of(program_->pid());
    if (std::find(kids.begin(), kids.end(), pid) == kids.end()) continue;
    ::kill(pid, SIGKILL);
    j.child_killed = true;
    report_.fault("agent child SIGKILL");
    return;
  }
}

void Soak::read_only_begin() {
  if (read_only_until_) return;
  ::chmod(config_dir().c_str(), 0555);
  read_only_until_ = Clock::now() + std::chrono::milliseconds(random(4000, 12000));
  report_.fault("configuration folder read-only");
}

void Soak::read_only_end() {
  ::chmod(config_dir().c_str(), 0700);
  read_only_until_.reset();
}

void Soak::end_timed_faults(bool all) {
  const auto now = Clock::now();
  if (read_only_until_ && (all || now >= *read_only_until_)) read_only_end();
  if (stall_until_ && (all || now >= *stall_until_)) {
    if (stall_ends_with_cut_) {
      for (auto& w : workspaces_) w.accepted_at_fault = accepted_for(w.token);
      mark_interrupted("", "gateway stalled, then cut");
      proxy_->cut_all();
      report_.fault("gateway stall ended by a cut");
    }
    proxy_->stall(false);
    stall_until_.reset();
  }
  for (auto it = refused_until_.begin(); it != refused_until_.end();) {
    if (all || now >= it->second) {
      gateway_->allow_token(it->first);
      it = refused_until_.erase(it);
    } else {
      ++it;
    }
  }
}

void Soak::act() {
  const int r = random(0, 99);
  if (r < 30) {
    send_job();
  } else if (r < 40) {
    relay(0);
  } else if (r < 46) {
    relay(1);
  } else if (r < 51) {
    relay(2);
  } else if (r < 54) {
    relay(3);
  } else if (r < 57) {
    relay(4);
  } else if (r < 61) {
    pair(false);
  } else if (r < 65) {
    pair(true);
  } else if (r < 69) {
    enable_folder();
  } else if (r < 72) {
    gateway_fault(0);
  } else if (r < 75) {
    gateway_fault(1);
  } else if (r < 77) {
    gateway_fault(2);
  } else if (r < 79) {
    gateway_fault(3);
  } else if (r < 83) {
    kill_agent_child();
  } else if (r < 85) {
    read_only_begin();
  } else {
    // Releases a waiting job now and then.
    for (auto& [id, j] : jobs_) {
      if (j.release_file && !j.released && chance(0.5)) {
        std::ofstream(j.folder / ("release-" + id)) << "";
        j.released = true;
      }
    }
  }
}

// ---- checks

void Soak::check_no_temporaries(const std::string& when) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(config_dir(), ec)) {
    const std::string name = e.path().filename().string();
    // The store, the instance socket and its lock, the jobs journal and the pause switch.
    if (name == "daemon.json" || name == "instance.sock" || name == "instance.lock" || name == "activity.jsonl" ||
        name == "activity.1.jsonl" || name == "runner.json")
      continue;
    // The jobs' records: one <session id>.jsonl each, nothing half-written beside them.
    if (name == "jobs" && e.is_directory(ec)) {
      for (const auto& r : fs::directory_iterator(e.path(), ec)) {
        const std::string file = r.path().filename().string();
        const std::string stem = r.path().stem().string();
        const bool id_like = stem.size() == 36 && stem.find_first_not_of("0123456789abcdef-") == std::string::npos;
        if (r.path().extension() != ".jsonl" || !id_like)
          report_.fail(when + ": a file left in the jobs' records: " + file);
      }
      continue;
    }
    report_.fail(when + ": a file left in the configuration folder: " + name);
  }
}

void Soak::check_config_file(const std::string& when) {
  std::ifstream in(config_dir() / "daemon.json");
  Json j;
  try {
    j = Json::parse(in);
  } catch (const std::exception& e) {
    report_.fail(when + ": daemon.json does not decode: " + e.what());
    return;
  }
  const Json tokens = j.value("tokens", Json::object());
  std::set<std::string> expected;
  for (const auto& w : workspaces_) {
    expected.insert(w.id);
    const std::string stored = tokens.contains(w.id) ? tokens[w.id].get<std::string>() : std::string("<none>");
    if (stored != w.token && !w.maybe_tokens.contains(stored))
      report_.fail(when + ": workspace " + w.id + " holds " + stored + " instead of its acknowledged token");
  }
  for (const auto& w : pending_workspaces_) expected.insert(w.id);
  for (const auto& [id, token] : tokens.items()) {
    if (!expected.contains(id)) report_.fail(when + ": daemon.json holds a workspace it should not: " + id);
    if (std::find(removed_tokens_.begin(), removed_tokens_.end(), token.get<std::string>()) != removed_tokens_.end())
      report_.fail(when + ": a removed credential came back: " + id);
  }
  const std::string device = j.value("device_name", std::string());
  if (!workspaces_.empty() && device != device_name_ && !maybe_device_names_.contains(device))
    report_.fail(when + ": daemon.json names the device " + device + " instead of " + device_name_);
  if (default_workspace_) {
    const std::string stored = j.value("default_workspace_id", std::string());
    if (stored != *default_workspace_ && !maybe_defaults_.contains(stored))
      report_.fail(when + ": the default workspace is " + stored + " instead of " + *default_workspace_);
  }
}

// After a check: what the file holds is what the next life starts from. Changes answered
// with an error either made it into the file or are gone.
void Soak::adopt_config_file() {
  Json j;
  try {
    std::ifstream in(config_dir() / "daemon.json");
    j = Json::parse(in);
  } catch (const std::exception&) {
    return;
  }
  const Json tokens = j.value("tokens", Json::object());
  for (auto& w : pending_workspaces_) {
    if (tokens.contains(w.id) && tokens[w.id] == w.token) {
      w.maybe_tokens.clear();
      workspaces_.push_back(w);
      report_.action("pairing refused while read-only, stored by a later write");
    }
  }
  pending_workspaces_.clear();
  for (auto& w : workspaces_) {
    if (tokens.contains(w.id)) w.token = tokens[w.id].get<std::string>();
    w.maybe_tokens.clear();
  }
  device_name_ = j.value("device_name", device_name_);
  maybe_device_names_.clear();
  if (j.contains("default_workspace_id") && j["default_workspace_id"].is_string())
    default_workspace_ = j["default_workspace_id"].get<std::string>();
  memory_default_ = default_workspace_;
  maybe_defaults_.clear();
}

void Soak::health_loop() {
  while (!health_stop_) {
    if (health_paused_ || !up_) {
      health_idle_ = true;
      std::this_thread::sleep_for(20ms);
      continue;
    }
    health_idle_ = false;
    const int gen = generation_.load();
    const auto t = Clock::now();
    const Answer a = request(app_lib::testing::http_request("GET", "/health", kDaemonPort, {}), 5s);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    if (up_ && generation_.load() == gen) {
      std::lock_guard lock(health_mutex_);
      if (a.status == 200 && a.body.find("\"ok\":true") != std::string::npos) {
        health_ms_.push_back(ms);
      } else {
        ++health_failures_;
        report_.fail("/health answered " + std::to_string(a.status) + " after " + std::to_string(ms) + " ms");
      }
    }
    health_idle_ = true;
    std::this_thread::sleep_for(200ms);
  }
}

void Soak::quiet_moment(const std::string& why) {
  report_.action("quiet moment");
  reap_relays(true);
  end_timed_faults(true);
  // Waiting jobs are released, long ones cancelled by closing their connection.
  for (auto& [id, j] : jobs_) {
    if (j.release_file && !j.released) {
      std::ofstream(j.folder / ("release-" + id)) << "";
      j.released = true;
    }
  }
  std::set<std::string> close_tokens;
  for (auto& [id, j] : jobs_)
    if (j.long_running && j.terminals == 0) close_tokens.insert(j.token);
  for (auto& w : workspaces_) {
    if (!close_tokens.contains(w.token)) continue;
    w.accepted_at_fault = accepted_for(w.token);
    mark_interrupted(w.token, "gateway closed");
    gateway_->close(w.token);
    report_.fault("gateway close");
  }
  const auto deadline = Clock::now() + 45s;
  bool settled = false;
  while (Clock::now() < deadline) {
    update_events();
    if (!program_->running()) {
      report_.fail(why + ": the program ended by itself (" + program_->exit_text() + ")\n" + program_->tail(40));
      throw std::runtime_error("program gone");
    }
    bool jobs_done = true;
    for (const auto& [id, j] : jobs_)
      if (j.terminals == 0 && j.interrupted.empty()) jobs_done = false;
    bool connected = true;
    for (const auto& w : workspaces_) connected = connected && token_ready(w);
    if (jobs_done && connected && figures_of(program_->pid(), cloud_->port()).children == 0) {
      settled = true;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  if (!settled) {
    std::string open;
    for (const auto& [id, j] : jobs_)
      if (j.terminals == 0 && j.interrupted.empty()) open += " " + id.substr(0, 8) + "(" + j.scenario.substr(0, 20) + ")";
    std::string jobs_of_children;
    for (const auto& [id, j] : jobs_) {
      for (const pid_t child : children_of(program_->pid())) {
        std::error_code ec;
        if (fs::read_symlink("/proc/" + std::to_string(child) + "/cwd", ec) == j.folder)
          jobs_of_children += "    job " + id + " " + j.kind + " " + j.scenario.substr(0, 40) + ": terminals " +
                              std::to_string(j.terminals) + ", last \"" + j.last_status + "\", interrupted \"" +
                              j.interrupted + "\"" + (j.child_killed ? ", child killed" : "") + "\n";
      }
    }
    report_.fail(why + ": did not settle within 45 s; jobs without an end:" + open + "; children " +
                 std::to_string(figures_of(program_->pid(), cloud_->port()).children) + "\n" + describe_children(program_->pid()) +
                 jobs_of_children + program_->tail(15));
  }
  // The supervisor's next pass joins ended workers; requests in progress end.
  health_paused_ = true;
  while (!health_idle_) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(2500ms);
  QuietSample s;
  s.at = seconds_since(t0_);
  s.life = life_;
  s.f = figures_of(program_->pid(), cloud_->port());
  // The workers follow the credentials the program holds, in memory included.
  s.workspaces = -1;
  const Answer health = request(app_lib::testing::http_request("GET", "/health", kDaemonPort, {}));
  try {
    s.workspaces = static_cast<int>(Json::parse(health.body).at("workspaces").size());
  } catch (const std::exception&) {
    report_.fail(why + ": /health answered " + std::to_string(health.status));
  }
  // Above the baseline: a thread or descriptor may be on its way out (a request thread
  // finishing, a worker between two connections). A leak stays; a passer-by does not.
  auto above_baseline = [&] {
    const auto b = baseline_by_workspaces_.find(s.workspaces);
    return b != baseline_by_workspaces_.end() &&
           (s.f.threads > b->second.threads || s.f.fds - s.f.pooled() > b->second.fds - b->second.pooled());
  };
  for (int look = 0; look < 5 && above_baseline(); ++look) {
    report_.action("quiet moment measured again");
    std::this_thread::sleep_for(2s);
    s.f = figures_of(program_->pid(), cloud_->port());
  }
  health_paused_ = false;
  if (!life_first_sample_.contains(life_)) life_first_sample_[life_] = s.at;
  s.life_at = s.at - life_first_sample_[life_];
  samples_.push_back(s);
  std::printf(
      "  quiet %6.1fs life %d workspaces %d: threads %d fds %d (pooled: %d to the cloud, %d netlink, %d wake-up) "
      "children %d rss %ld KiB (anonymous %ld)\n",
      s.at, s.life, s.workspaces, s.f.threads, s.f.fds, s.f.cloud_connections, s.f.lookup_sockets,
      s.f.wakeup_sockets, s.f.children,
      s.f.rss_kib, s.f.rss_anon_kib);
  std::fflush(stdout);
  if (s.f.children != 0) report_.fail(why + ": " + std::to_string(s.f.children) + " children at a quiet moment");
  auto [it, first] = baseline_by_workspaces_.emplace(s.workspaces, s.f);
  if (!first) {
    if (s.f.threads > it->second.threads)
      report_.fail(why + ": " + std::to_string(s.f.threads) + " threads, baseline " +
                   std::to_string(it->second.threads) + " with " + std::to_string(s.workspaces) + " workspaces");
    if (s.f.cloud_connections > kMaxCloudConnections)
      report_.fail(why + ": " + std::to_string(s.f.cloud_connections) + " idle connections to the cloud");
    if (s.f.lookup_sockets > kMaxLookupSockets)
      report_.fail(why + ": " + std::to_string(s.f.lookup_sockets) + " account lookup sockets");
    if (s.f.wakeup_sockets > 2 * s.f.threads)
      report_.fail(why + ": " + std::to_string(s.f.wakeup_sockets) + " unnamed unix sockets with " +
                   std::to_string(s.f.threads) + " threads");
    if (s.f.fds - s.f.pooled() > it->second.fds - it->second.pooled()) {
      std::string extra;
      auto rest = it->second.fd_targets;
      const std::string cloud = "tcp to :" + std::to_string(cloud_->port()) + " ";
      for (const auto& t : s.f.fd_targets) {
        if (t.starts_with(cloud) || t == "netlink socket" || t == "unnamed unix socket") continue;
        if (auto found = rest.find(t); found != rest.end()) {
          rest.erase(found);
        } else {
          extra += "    + " + t + "\n";
        }
      }
      for (const auto& t : rest)
        if (!t.starts_with(cloud) && t != "netlink socket" && t != "unnamed unix socket") extra += "    - " + t + "\n";
      report_.fail(why + ": " + std::to_string(s.f.fds - s.f.pooled()) +
                   " descriptors besides the pooled ones, baseline " + std::to_string(it->second.fds - it->second.pooled()) +
                   " with " +
                   std::to_string(s.workspaces) + " workspaces\n" + extra);
    }
  }
  // The baseline is the lowest seen: the first measurement may have met a passer-by.
  if (!first) {
    if (s.f.threads < it->second.threads) it->second.threads = s.f.threads;
    if (s.f.fds - s.f.pooled() < it->second.fds - it->second.pooled()) {
      const auto threads = it->second.threads;
      it->second = s.f;
      it->second.threads = threads;
    }
  }
  check_no_temporaries(why);
}

void Soak::final_checks() {
  update_events();
  int lost = 0;
  for (const auto& [id, j] : jobs_) {
    if (j.terminals > 1) report_.fail("job " + id + " got " + std::to_string(j.terminals) + " terminal events");
    if (j.event_after_terminal) report_.fail("job " + id + " got an event after its terminal event");
    if (j.terminals == 0 && j.interrupted.empty()) {
      ++lost;
      report_.fail("job " + id + " (" + j.kind + ", " + j.scenario.substr(0, 30) + ") never ended (last status \"" +
                   j.last_status + "\")");
    }
    if (j.child_killed && j.terminals == 1 && j.last_status != "failed")
      report_.fail("job " + id + " whose agent was killed ended \"" + j.last_status + "\"");
  }
  // No connection attempt with a removed credential after its removal.
  for (const auto& token : removed_tokens_) {
    std::size_t n = 0;
    for (const auto& h : gateway_->handshakes())
      if (h.bearer == token) ++n;
    if (n > handshakes_at_removal_[token])
      report_.fail("the runner tried to connect a removed credential (" + std::to_string(n - handshakes_at_removal_[token]) +
                   " handshakes)");
  }
}

Line slope_of(const std::vector<QuietSample>& samples, const std::function<double(const QuietSample&)>& value) {
  // Pooled over the program's lives: each value against its own life's first sample.
  std::map<int, double> first;
  std::vector<std::pair<double, double>> pts;
  for (const auto& s : samples) {
    if (!first.contains(s.life)) first[s.life] = value(s);
    pts.emplace_back(s.life_at, value(s) - first[s.life]);
  }
  return fit(pts);
}


int Soak::run() {
  std::printf("soak: seed %llu, %.0f s (reproduce with --seed %llu)\n", static_cast<unsigned long long>(o_.seed),
              o_.seconds, static_cast<unsigned long long>(o_.seed));
  std::fflush(stdout);
  char tmpl[] = "/tmp/teskaron-soak-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  root_ = tmpl;
  home_ = root_ / "home";
  fs::create_directories(config_dir());
  ::chmod(config_dir().c_str(), 0700);

  cloud_ = std::make_unique<FakeCloud>();
  cloud_->route("/mcp", [](const app_lib::fakes::RecordedRequest& r) {
    Json body;
    try {
      body = Json::parse(r.body);
    } catch (const std::exception&) {
      return app_lib::fakes::json_reply(400, R"({"error":"bad json"})");
    }
    if (body.contains("stream")) {
      return app_lib::fakes::event_stream_reply(body["stream"].get<int>(), 100ms, [](int i) {
        return R"({"id":2,"jsonrpc":"2.0","result":{"i":)" + std::to_string(i) + "}}";
      });
    }
    return app_lib::fakes::json_reply(200, R"({"id":1,"jsonrpc":"2.0","result":{"tools":[]}})");
  });
  FakeGatewayOptions gopts;
  // A device busy with a job reads no close frame: the gateway gives up on it after a
  // while and ends the connection, which cancels the job.
  gopts.close_timeout = 5s;
  gateway_ = std::make_unique<FakeGateway>(gopts);
  proxy_ = std::make_unique<StallProxy>(gateway_->port());
  std::printf("  stand-in cloud on :%u, gateway (through the stalling relay) on :%u\n", cloud_->port(), proxy_->port());

  // The first workspace is paired before the program starts.
  Workspace first;
  first.id = uuid_from(rng_);
  install_id_ = "soak-" + first.id;
  first.token = "tsk_soak_" + first.id.substr(0, 8);
  first.name = "첫 워크스페이스";
  gateway_->allow_token(first.token);
  {
    Json config = {{"default_workspace_id", first.id},
                   {"device_name", device_name_},
                   {"install_id", install_id_},
                   {"tokens", {{first.id, first.token}}},
                   {"workspace_names", {{first.id, first.name}}}};
    std::ofstream(config_dir() / "daemon.json") << config.dump(2);
    ::chmod((config_dir() / "daemon.json").c_str(), 0600);
  }
  workspaces_.push_back(first);
  default_workspace_ = first.id;
  memory_default_ = first.id;

  const std::string path = o_.fakes + ":/usr/bin:/bin";
  program_ = std::make_unique<Program>(
      o_.bin,
      std::vector<std::string>{"HOME=" + home_.string(), "PATH=" + path, "TESKARON_LOG=info",
                               "TESKARON_MCP_REMOTE=" + cloud_->mcp_url(),
                               "TESKARON_RUNNER_REMOTE=ws://127.0.0.1:" + std::to_string(proxy_->port()) + "/runner"},
      root_ / "program.log");

  health_ = std::thread([this] { health_loop(); });
  int exit_code = 0;
  try {
    start_program();
    // A first quiet moment gives the baseline.
    quiet_moment("baseline");

    const double total = o_.seconds;
    const int kills = std::max(1, static_cast<int>(total / 150));
    std::vector<double> kill_at;
    // The kills come in the first 40 % of the run; the last life is the long one whose
    // resident memory is fitted.
    for (int i = 1; i <= kills; ++i) kill_at.push_back(total * 0.4 * i / kills - random(0, 5));
    const double quiet_every = total >= 300 ? 40 : 25;
    double next_quiet = seconds_since(t0_) + quiet_every;
    std::size_t next_kill = 0;
    std::uint64_t step = 0;
    while (seconds_since(t0_) < total - 10 && !g_stop_requested) {
      std::this_thread::sleep_for(std::chrono::milliseconds(random(100, 500)));
      update_events();
      end_timed_faults(false);
      proxy_->reap();
      if (!program_->running()) {
        report_.fail("the program ended by itself (" + program_->exit_text() + ")\n" + program_->tail(40));
        throw std::runtime_error("program gone");
      }
      const double now = seconds_since(t0_);
      if (next_kill < kill_at.size() && now >= kill_at[next_kill] && !read_only_until_) {
        ++next_kill;
        reap_relays(true);
        end_timed_faults(true);
        kill_program(chance(0.6));
        continue;
      }
      if (now >= next_quiet) {
        quiet_moment("quiet moment at " + std::to_string(static_cast<int>(now)) + " s");
        next_quiet = seconds_since(t0_) + quiet_every;
        continue;
      }
      // Each step draws from its own stream of the seed: the same seed gives the same
      // choices step by step, however the steps before it went.
      rng_.seed(o_.seed + 0x9E3779B97F4A7C15ULL * ++step);
      act();
    }
    if (g_stop_requested) report_.fail("stopped early by a signal");
    quiet_moment("the last quiet moment");
    final_checks();
    // The end: SIGTERM, within 2 seconds, exit status 0; the file as acknowledged.
    up_ = false;
    ++generation_;
    const auto t = Clock::now();
    const int status = program_->stop(SIGTERM);
    const double took = seconds_since(t);
    if (status != 0) report_.fail("the program ended with " + std::to_string(status) + " on SIGTERM");
    // It ends within 2 seconds; a loaded machine gets some slack.
    if (took > 4) report_.fail("the program took " + std::to_string(took) + " s to end on SIGTERM");
    std::printf("  SIGTERM: ended in %.2f s\n", took);
    check_config_file("at the end");
    check_no_temporaries("at the end");
  } catch (const std::exception& e) {
    std::printf("soak stopped early: %s\n", e.what());
    if (report_.failures.empty()) report_.fail(e.what());
  }
  up_ = false;
  health_stop_ = true;
  health_.join();
  reap_relays(true);
  program_->stop(SIGKILL);
  for (const pid_t child : children_of(::getpid())) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  print_report();
  exit_code = report_.failures.empty() ? 0 : 1;
  if (exit_code == 0 && !o_.keep) {
    ::chmod(config_dir().c_str(), 0700);
    fs::remove_all(root_);
  } else {
    std::printf("kept for inspection: %s (program.log)\n", root_.c_str());
  }
  proxy_.reset();
  gateway_.reset();
  cloud_.reset();
  return exit_code;
}

void Soak::print_report() {
  std::printf("\n==== soak report\n");
  std::printf("seed %llu, %.0f s, %d lives (%d SIGKILL restarts)\n", static_cast<unsigned long long>(o_.seed),
              seconds_since(t0_), life_, restarts_);
  std::printf("actions:\n");
  for (const auto& [name, n] : report_.actions) std::printf("  %-45s %5d\n", name.c_str(), n);
  std::printf("faults:\n");
  for (const auto& [name, n] : report_.faults) std::printf("  %-45s %5d\n", name.c_str(), n);

  std::map<std::string, int> ends;
  std::map<std::string, int> accounted;
  int sent = 0;
  for (const auto& [id, j] : jobs_) {
    ++sent;
    if (j.terminals > 0) ++ends[j.kind + " " + j.last_status];
    else ++accounted[j.interrupted.empty() ? "unaccounted" : j.interrupted];
  }
  std::printf("jobs: %d sent\n", sent);
  for (const auto& [name, n] : ends) std::printf("  ended %-38s %5d\n", name.c_str(), n);
  for (const auto& [name, n] : accounted) std::printf("  no terminal event, %-25s %5d\n", name.c_str(), n);
  std::printf("  events %zu, for unsent sessions %d\n", events_seen_, unknown_session_events_);
  std::printf("relays: %d completed, %d abandoned mid-stream, %d failed; cloud saw %zu streams abandoned\n",
              relays_completed_.load(), relays_abandoned_.load(), relay_failures_.load(),
              cloud_ ? cloud_->streams_abandoned() : 0);
  std::printf("pairings answered 500 while read-only: %d\n", read_only_pair_errors_);
  {
    std::lock_guard lock(health_mutex_);
    std::vector<double> v = health_ms_;
    std::sort(v.begin(), v.end());
    auto pct = [&](double p) { return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))]; };
    std::printf("/health: %zu answers, %d failures, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", v.size(),
                health_failures_, pct(0.5), pct(0.99), v.empty() ? 0.0 : v.back());
  }
  std::printf("quiet moments: %zu\n", samples_.size());
  if (!samples_.empty()) {
    const auto& a = samples_.front().f;
    const auto& b = samples_.back().f;
    std::printf("  first: threads %d fds %d children %d rss %ld KiB (%d workspaces)\n", a.threads, a.fds, a.children,
                a.rss_kib, samples_.front().workspaces);
    std::printf("  last:  threads %d fds %d children %d rss %ld KiB (%d workspaces)\n", b.threads, b.fds, b.children,
                b.rss_kib, samples_.back().workspaces);
  }
  // Counts against the baseline for the same number of workspaces, and resident memory
  // against its life's first quiet moment.
  auto above = [this](auto member) {
    return [this, member](const QuietSample& s) {
      return static_cast<double>(s.f.*member - baseline_by_workspaces_.at(s.workspaces).*member);
    };
  };
  const Line threads = slope_of(samples_, above(&ProcessFigures::threads));
  const Line fds = slope_of(samples_, [this](const QuietSample& s) {
    const auto& b = baseline_by_workspaces_.at(s.workspaces);
    return static_cast<double>((s.f.fds - s.f.pooled()) - (b.fds - b.pooled()));
  });
  const Line children = slope_of(samples_, [](const QuietSample& s) { return static_cast<double>(s.f.children); });
  const Line rss = slope_of(samples_, [](const QuietSample& s) { return static_cast<double>(s.f.rss_kib); });
  std::printf("slopes per minute (against each life's first quiet moment, %d points):\n", rss.points);
  std::printf("  threads   %+8.3f ± %.3f\n", threads.slope, threads.stderr_);
  std::printf("  fds       %+8.3f ± %.3f (besides pooled sockets)\n", fds.slope, fds.stderr_);
  std::printf("  children  %+8.3f ± %.3f\n", children.slope, children.stderr_);
  std::printf("  rss KiB   %+8.1f ± %.1f\n", rss.slope, rss.stderr_);
  const Line anon = slope_of(samples_, [](const QuietSample& s) { return static_cast<double>(s.f.rss_anon_kib); });
  std::printf("  rss anon  %+8.1f ± %.1f\n", anon.slope, anon.stderr_);
  // The last life is the long one: its anonymous resident memory after the warm-up (its
  // first two quiet moments: allocator arenas, connection caches) must not grow beyond the
  // noise, that is by more than three standard errors and more than a floor.
  auto last_life = [this](long ProcessFigures::*member) {
    std::vector<std::pair<double, double>> pts;
    int seen = 0;
    for (const auto& q : samples_)
      if (q.life == life_ && ++seen > 2) pts.emplace_back(q.life_at, static_cast<double>(q.f.*member));
    return fit(pts);
  };
  const Line settled = last_life(&ProcessFigures::rss_kib);
  const Line settled_anon = last_life(&ProcessFigures::rss_anon_kib);
  std::printf("  in the last life after its warm-up (%d points): rss %+.1f ± %.1f, anonymous %+.1f ± %.1f\n",
              settled.points, settled.slope, settled.stderr_, settled_anon.slope, settled_anon.stderr_);
  if (settled_anon.points >= 4 && settled_anon.slope > 3 * settled_anon.stderr_ && settled_anon.slope > 64)
    report_.fail("anonymous resident memory grows by " + std::to_string(settled_anon.slope) +
                 " KiB a minute in the last life");
  std::printf("program warnings: %d; log in %s\n", program_ ? program_->warnings() : 0,
              (root_ / "program.log").c_str());
  std::printf("result: %s (%zu failures)\n", report_.failures.empty() ? "PASS" : "FAIL", report_.failures.size());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  bool seeded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--seconds") {
      o.seconds = std::atof(next().c_str());
    } else if (a == "--minutes") {
      o.seconds = std::atof(next().c_str()) * 60;
    } else if (a == "--seed") {
      o.seed = std::strtoull(next().c_str(), nullptr, 10);
      seeded = true;
    } else if (a == "--bin") {
      o.bin = next();
    } else if (a == "--fakes") {
      o.fakes = next();
    } else if (a == "--keep") {
      o.keep = true;
    } else {
      std::fprintf(stderr,
                   "usage: teskaron_soak --bin <teskaron> --fakes <dir> [--seconds S | --minutes M] [--seed N] [--keep]\n");
      return 2;
    }
  }
  if (o.bin.empty() || o.fakes.empty() || o.seconds < 30) {
    std::fprintf(stderr, "teskaron_soak: --bin and --fakes are needed, and at least 30 seconds\n");
    return 2;
  }
  if (!seeded) o.seed = std::random_device{}() ^ (static_cast<std::uint64_t>(std::random_device{}()) << 32);
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGINT, [](int) { g_stop_requested = 1; });
  std::signal(SIGTERM, [](int) { g_stop_requested = 1; });
  // Agents orphaned by a kill of the program come to this process, which ends them.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  Soak soak(o);
  return soak.run();
}
