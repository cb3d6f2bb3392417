#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/platform.h"
#include "base/program_module.h"
#include "base/subprocess.h"

extern char** environ;

namespace app_lib::base {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);  // the descriptor is gone even when close reports an error
  fd_ = fd;
}

Result<std::size_t> UniqueFd::read_some(void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return os_error(errno);
  }
}

Status UniqueFd::write_all(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<PipePair> make_pipe(bool nonblocking) {
  int fds[2];
  if (pipe_cloexec(fds) != 0) return os_error(errno);
  PipePair pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  if (nonblocking && (set_nonblocking(fds[0]) != 0 || set_nonblocking(fds[1]) != 0)) return os_error(errno);
  return pipe;
}

bool ExitStatus::success() const {
  return WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
}

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(status_)) return WTERMSIG(status_);
  return std::nullopt;
}

std::string ExitStatus::to_string() const {
  if (WIFEXITED(status_)) return "exit status: " + std::to_string(WEXITSTATUS(status_));
  if (WIFSIGNALED(status_)) {
    const int sig = WTERMSIG(status_);
    std::string text = "signal: " + std::to_string(sig);
    if (const auto name = signal_abbrev(sig); !name.empty()) text += " (SIG" + name + ")";
    if (WCOREDUMP(status_)) text += " (core dumped)";
    return text;
  }
  if (WIFSTOPPED(status_)) {
    const int sig = WSTOPSIG(status_);
    std::string text = "stopped (not terminated) by signal: " + std::to_string(sig);
    if (const auto name = signal_abbrev(sig); !name.empty()) text += " (SIG" + name + ")";
    return text;
  }
  return "unrecognised wait status: " + std::to_string(status_);
}

namespace {

// posix_spawn's helper objects, destroyed on every path.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ok = false;
  bool attr_ok = false;
  ~SpawnActions() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

std::vector<std::string>& withheld_names() {
  static std::vector<std::string> names;
  return names;
}

// The environment for the child: the parent's without the withheld names, with `added`
// set (replacing same names).
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& added) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool left_out = false;
    for (const auto& [key, value] : added) left_out = left_out || key == name;
    for (const auto& withheld : withheld_names()) left_out = left_out || withheld == name;
    if (!left_out) env.emplace_back(entry);
  }
  for (const auto& [key, value] : added) env.push_back(key + "=" + value);
  return env;
}

}  // namespace

void withhold_from_children(std::string name) {
  auto& names = withheld_names();
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
}

const std::vector<std::string>& withheld_from_children() { return withheld_names(); }

std::vector<std::string> environment_for_children() { return child_environment({}); }

namespace {

// The helper of Command::end_with_parent, where the program's modules are.
Result<std::filesystem::path> exec_with_parent_helper() {
  std::string looked;
  for (const auto& candidate : program_module_paths(kExecWithParentHelper)) {
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    looked += (looked.empty() ? "" : ", ") + candidate.string();
  }
  return fail("no " + std::string(kExecWithParentHelper) + " (looked for " + looked + ")");
}

// What posix_spawn would say of a program it cannot run, said before the helper runs it.
Status check_runnable(const std::filesystem::path& program) {
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode) || ::access(program.c_str(), X_OK) != 0) return os_error(EACCES);
  return {};
}

}  // namespace

Result<Subprocess> Subprocess::spawn(const Command& command) {
  // The system would read each of these only up to a NUL and run something else.
  auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  bool nul = has_nul(command.program.native()) || has_nul(command.work_dir.native());
  for (const auto& a : command.args) nul = nul || has_nul(a);
  for (const auto& [k, v] : command.env) nul = nul || has_nul(k) || has_nul(v);
  if (nul) return fail("a program path, argument or environment value contains a NUL character");

  SpawnActions sa;
  if (int rc = posix_spawn_file_actions_init(&sa.actions); rc != 0) return os_error(rc);
  sa.actions_ok = true;
  if (int rc = posix_spawnattr_init(&sa.attr); rc != 0) return os_error(rc);
  sa.attr_ok = true;

  // The child starts with no blocked signal and with the default action for every
  // signal: ignored dispositions (SIGPIPE) and blocked masks (the start-up blocks
  // SIGINT and SIGTERM) would otherwise be inherited through exec.
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&sa.attr, &empty);
  posix_spawnattr_setsigdefault(&sa.attr, &all);

  // The child's ends are kept here until the spawn is done, then closed in the parent.
  UniqueFd child_ends[3];
  UniqueFd parent_ends[3];
  const Stdio modes[3] = {command.stdin_mode, command.stdout_mode, command.stderr_mode};
  for (int fd = 0; fd < 3; ++fd) {
    int rc = 0;
    if (command.stdio_fd >= 0) {
      rc = posix_spawn_file_actions_adddup2(&sa.actions, command.stdio_fd, fd);
      if (rc != 0) return os_error(rc);
      continue;
    }
    switch (modes[fd]) {
      case Stdio::inherit:
        break;
      case Stdio::null:
        rc = posix_spawn_file_actions_addopen(&sa.actions, fd, "/dev/null",
                                              fd == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::piped: {
        auto pipe = make_pipe();
        if (!pipe) return fail(pipe.error());
        if (fd == 0) {
          child_ends[fd] = std::move(pipe->read_end);
          parent_ends[fd] = std::move(pipe->write_end);
        } else {
          child_ends[fd] = std::move(pipe->write_end);
          parent_ends[fd] = std::move(pipe->read_end);
        }
        // dup2 clears close-on-exec on the target only; the originals close at exec.
        rc = posix_spawn_file_actions_adddup2(&sa.actions, child_ends[fd].get(), fd);
        break;
      }
    }
    if (rc != 0) return os_error(rc);
  }

  std::filesystem::path program = command.program;
  if (!command.work_dir.empty()) {
    // exec happens after the change of directory; keep a relative program relative to
    // the parent's directory, where it was found.
    if (program.is_relative()) {
      std::error_code ec;
      auto absolute = std::filesystem::absolute(program, ec);
      if (ec) return fail(ec.message());
      program = absolute;
    }
    if (int rc = posix_spawn_file_actions_addchdir_np(&sa.actions, command.work_dir.c_str());
        rc != 0) {
      return os_error(rc);
    }
  }

  std::vector<std::string> argv_storage;
  argv_storage.reserve(command.args.size() + 3);
#if defined(__linux__)
  if (command.end_with_parent) {
    if (auto runnable = check_runnable(program); !runnable) return fail(runnable.error());
    auto helper = exec_with_parent_helper();
    if (!helper) return fail(helper.error());
    argv_storage.push_back(helper->string());
    argv_storage.push_back(std::to_string(::getpid()));
  }
#endif
  argv_storage.push_back(program.string());
  for (const auto& a : command.args) argv_storage.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_storage = child_environment(command.env);
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The child receives descriptors 0-2 only, whatever else this process has open:
  // libraries create sockets without close-on-exec. This comes after the actions that
  // put the pipes in place.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (int rc = spawn_close_inherited(&sa.actions, &sa.attr, &flags); rc != 0) {
    return os_error(rc);
  }
  if (command.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&sa.attr, 0);
  }
  posix_spawnattr_setflags(&sa.attr, flags);

  pid_t pid = -1;
  const int rc =
      ::posix_spawn(&pid, argv_storage.front().c_str(), &sa.actions, &sa.attr, argv.data(), envp.data());
  if (rc != 0) return os_error(rc);

  Subprocess child;
  child.pid_ = pid;
  child.group_ = command.own_process_group;
  child.stdin_ = std::move(parent_ends[0]);
  child.stdout_ = std::move(parent_ends[1]);
  child.stderr_ = std::move(parent_ends[2]);
  return child;  // child_ends close here, leaving the child the only holder
}

Subprocess::Subprocess(Subprocess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      group_(other.group_),
      status_(std::exchange(other.status_, std::nullopt)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Subprocess& Subprocess::operator=(Subprocess&& other) noexcept {
  if (this != &other) {
    destroy();
    pid_ = std::exchange(other.pid_, -1);
    group_ = other.group_;
    status_ = std::exchange(other.status_, std::nullopt);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Subprocess::~Subprocess() {
  destroy();
}

void Subprocess::destroy() {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
}

Result<std::optional<ExitStatus>> Subprocess::try_wait() {
  if (status_) return std::optional<ExitStatus>(status_);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return os_error(errno);
  if (r == 0) return std::optional<ExitStatus>();
  status_ = ExitStatus::from_wait_status(status);
  return std::optional<ExitStatus>(status_);
}

Result<std::optional<ExitStatus>> Subprocess::wait_for(std::chrono::milliseconds limit) {
  auto status = try_wait();
  if (!status || *status || limit <= std::chrono::milliseconds(0)) return status;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const UniqueFd watch = open_exit_watch(pid_);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return try_wait();
    if (watch.valid()) {
      pollfd exit{watch.get(), POLLIN, 0};
      if (::poll(&exit, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return os_error(errno);
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
    }
    status = try_wait();
    if (!status || *status) return status;
  }
}

Result<ExitStatus> Subprocess::wait() {
  stdin_.reset();
  if (status_) return *status_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return os_error(errno);
  status_ = ExitStatus::from_wait_status(status);
  return *status_;
}

Status Subprocess::kill() {
  if (status_ || pid_ <= 0) return {};
  // The child leads its group until it is reaped, so the group id is still its own.
  if (group_ && ::kill(-pid_, SIGKILL) == 0) return {};
  if (::kill(pid_, SIGKILL) != 0) return os_error(errno);
  return {};
}

UniqueFd open_exit_watch(pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open) && !defined(TESKARON_PORTABLE)
  if (pid > 0) {
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
      (void)set_cloexec(static_cast<int>(fd));  // a pidfd is close-on-exec already
      return UniqueFd(static_cast<int>(fd));
    }
  }
#else
  (void)pid;
#endif
  return UniqueFd();
}

ChildSpawner::ChildSpawner(std::string log_target) : tasks_(std::move(log_target)) {}

ChildSpawner::~ChildSpawner() { stop(); }

Result<Subprocess> ChildSpawner::spawn(const Command& command) {
  Request request;
  request.command = &command;
  std::unique_lock lock(mutex_);
  if (stopping_) return fail("the program is stopping: no child is started");
  if (!started_) {
    if (auto started = tasks_.spawn("child spawner", [this] { serve(); }); !started) {
      return fail("the thread that starts children could not start: " + started.error());
    }
    started_ = true;
  }
  queue_.push_back(&request);
  wake_.notify_one();
  done_.wait(lock, [&] { return request.result.has_value(); });
  return std::move(*request.result);
}

void ChildSpawner::serve() {
  for (;;) {
    Request* request = nullptr;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // A stop ends the thread only once every spawn asked for has its answer.
      if (queue_.empty()) return;
      request = queue_.front();
      queue_.pop_front();
    }
    auto result = Subprocess::spawn(*request->command);  // no lock held while spawning
    {
      std::lock_guard lock(mutex_);
      request->result.emplace(std::move(result));
    }
    done_.notify_all();
  }
}

void ChildSpawner::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  tasks_.request_stop();
  (void)tasks_.wait(TaskGroup::Clock::time_point::max());
}

namespace {

#if defined(__linux__)
// A /proc file read whole (they are small, and report no size).
std::optional<std::string> read_proc_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      if (n < 0) return std::nullopt;
      return text;
    }
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > 65536) {
      ::close(fd);
      return std::nullopt;
    }
  }
}

const std::string& boot_id() {
  static const std::string id = [] {
    auto text = read_proc_file("/proc/sys/kernel/random/boot_id");
    if (!text) return std::string();
    while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
    return *text;
  }();
  return id;
}
#endif

}  // namespace

std::optional<std::string> process_start_mark(pid_t pid) {
#if defined(__linux__)
  if (pid <= 0) return std::nullopt;
  const auto stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // "pid (name) state ppid ...": the name may hold anything, parentheses included, so
  // the fields are counted from its last closing parenthesis. The state is field 3, the
  // start time (clock ticks after boot) field 22.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  while (!rest.empty() && fields.size() < 20) {
    const auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  if (fields.size() < 20) return std::nullopt;
  if (fields[0] == "Z" || fields[0] == "X" || fields[0] == "x") return std::nullopt;
  const std::string_view start_ticks = fields[19];
  if (start_ticks.empty() || start_ticks.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return boot_id() + "/" + std::string(start_ticks);
#else
  (void)pid;
  return std::nullopt;
#endif
}

bool kill_process_if_same(const ProcessIdentity& identity) {
  if (identity.pid <= 1 || identity.start.empty()) return false;
  // Held from before the check, the descriptor names that one process: should the id
  // go to another process after the check, the signal below still reaches no one else.
  UniqueFd pidfd = open_exit_watch(identity.pid);
  const auto mark = process_start_mark(identity.pid);
  if (!mark || *mark != identity.start) return false;
  // Its group first (what the process started), while the leader is still there to keep
  // the group's id from being handed out again.
  if (::getpgid(identity.pid) == identity.pid) (void)::kill(-identity.pid, SIGKILL);
#if defined(__linux__) && defined(SYS_pidfd_send_signal) && !defined(TESKARON_PORTABLE)
  if (pidfd.valid()) {
    return ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) == 0 || errno == ESRCH;
  }
#endif
  return ::kill(identity.pid, SIGKILL) == 0 || errno == ESRCH;
}

Status wait_until_ended(pid_t pid) {
  if (pid <= 0) return fail("no child to wait for");
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return fail(errno_text(errno));
  }
  return {};
}

}  // namespace app_lib::base
