// Child processes started with posix_spawn, with piped, null or inherited standard
// streams, and owned file descriptors.
//
// A child receives descriptors 0-2 only: the spawn itself closes every other descriptor
// of the process, close-on-exec or not (libraries open sockets without the flag). Every
// descriptor this file creates is close-on-exec as well, as a second line. The child
// gets an empty signal mask and the default action for every signal that the parent
// ignores (SIGPIPE in particular).
//
// Thread contract: a `UniqueFd` or a `Subprocess` may be used from any thread, one
// thread at a time (guard shared objects with a lock); `Subprocess::spawn` may be called
// from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/result.h"
#include "base/task_group.h"

namespace app_lib::base {

// An owned file descriptor, closed when the object goes away.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  bool valid() const { return fd_ >= 0; }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  // Closes the current descriptor (if any) and takes `fd`.
  void reset(int fd = -1);

  // Reads at most `size` bytes; 0 means end of file. Retries on EINTR.
  Result<std::size_t> read_some(void* buffer, std::size_t size);
  // Writes all of `data`, retrying on EINTR and short writes. The error is the system's
  // text (a closed pipe gives "Broken pipe": SIGPIPE must be ignored).
  Status write_all(std::string_view data);

 private:
  int fd_ = -1;
};

// A pair of connected pipe ends, both close-on-exec; with `nonblocking` both are
// O_NONBLOCK too (a wake-up pipe that a full buffer or an empty one must not hold up).
struct PipePair {
  UniqueFd read_end;
  UniqueFd write_end;
};
Result<PipePair> make_pipe(bool nonblocking = false);

// How the child's standard stream is connected.
enum class Stdio {
  inherit,  // the parent's own stream
  null,     // the null device
  piped,    // a new pipe; the parent keeps the other end
};

// What to start.
struct Command {
  std::filesystem::path program;  // a path; it is not searched on PATH
  std::vector<std::string> args;  // without the program itself
  // Working directory of the child; empty means the parent's. A relative `program` is
  // resolved against the parent's working directory, not this one.
  std::filesystem::path work_dir;
  // Added to (or replacing in) the parent's environment, which is otherwise inherited.
  std::vector<std::pair<std::string, std::string>> env;
  Stdio stdin_mode = Stdio::inherit;
  Stdio stdout_mode = Stdio::inherit;
  Stdio stderr_mode = Stdio::inherit;
  // The child leads a process group of its own, and `kill` ends the whole group: what the
  // child started is not left behind.
  bool own_process_group = false;
  // Linux: the child is killed (SIGKILL) when the thread that started it ends, and so
  // whenever this program ends, killed or not (a ChildSpawner gives the children a
  // starting thread that lasts). The death signal is asked for in the
  // child before the program runs, by the program's small helper
  // teskaron-exec-with-parent (kExecWithParentHelper, found as the program's modules
  // are): posix_spawn runs no code of ours in the child. A helper that cannot be found
  // fails the spawn. Elsewhere nothing is asked for.
  bool end_with_parent = false;
  // When set, this descriptor (the child side of a pseudo-terminal, say) becomes the
  // child's standard input, output and error, and the three modes are not used. The
  // caller keeps and closes it.
  int stdio_fd = -1;
};

// How a child ended.
class ExitStatus {
 public:
  static ExitStatus from_wait_status(int status) { return ExitStatus(status); }

  // A normal exit with code 0.
  bool success() const;
  // The exit code of a normal exit.
  std::optional<int> code() const;
  // The signal that ended the child.
  std::optional<int> signal() const;
  // The platform's text: "exit status: 1", "signal: 9 (SIGKILL)", with " (core dumped)"
  // appended when a core was written.
  std::string to_string() const;

  bool operator==(const ExitStatus&) const = default;

 private:
  explicit ExitStatus(int status) : status_(status) {}
  int status_ = 0;
};

// Keeps the variable `name` out of every child's environment from now on (unless the
// child's Command sets it): for a setting this program made in its own environment for a
// library it uses, which the programs it starts for the user must not take on. Call before
// the program starts its threads (spawn reads the list without a lock).
void withhold_from_children(std::string name);
// The names withheld so far, in the order they were.
const std::vector<std::string>& withheld_from_children();
// The environment ("NAME=value" entries) a child starts with when its Command adds
// nothing: this process's without the withheld names. Also what the program passes on when
// it starts itself again with exec.
std::vector<std::string> environment_for_children();

// A started child process. The object owns the child: once it has been waited for its
// status is remembered (later queries return it, and `kill` does nothing, so a recycled
// process id is never signalled); destroying the object before that kills the child
// and waits for it, so no zombie is left behind.
class Subprocess {
 public:
  // Starts the command. The error is the system's text ("No such file or directory").
  static Result<Subprocess> spawn(const Command& command);

  Subprocess(Subprocess&& other) noexcept;
  Subprocess& operator=(Subprocess&& other) noexcept;
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;
  ~Subprocess();

  pid_t pid() const { return pid_; }

  // The parent's ends of the piped streams; each can be taken once (then invalid).
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // Without blocking: the exit status if the child has ended, else nullopt.
  Result<std::optional<ExitStatus>> try_wait();
  // Waits up to `limit` for the child to end, on its exit watch (open_exit_watch) where
  // the system offers one, else looking every few milliseconds: its exit status (it is
  // reaped then), or nullopt when it still runs.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);
  // Blocks until the child has ended. The parent's end of a piped standard input is
  // closed first, so that a child reading it is not kept waiting.
  Result<ExitStatus> wait();
  // Sends SIGKILL (to the child's group when it has its own), unless the child has
  // already been waited for.
  Status kill();

 private:
  Subprocess() = default;
  void destroy();

  pid_t pid_ = -1;
  bool group_ = false;
  std::optional<ExitStatus> status_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

// Starts children on a thread of its own, which lasts as long as the spawner: the death
// signal of a child started with Command::end_with_parent then comes when the spawner
// stops or the program ends, not when the thread that asked for the child ends.
// Thread contract: `spawn` from any thread; `stop` and the destructor from the owner,
// never while a spawn of its own is waited for.
class ChildSpawner {
 public:
  // `log_target`: the module whose records tell of a failure of its thread.
  explicit ChildSpawner(std::string log_target);
  // stop().
  ~ChildSpawner();
  ChildSpawner(const ChildSpawner&) = delete;
  ChildSpawner& operator=(const ChildSpawner&) = delete;

  // Subprocess::spawn on the spawner's thread (started with the first call). Fails once
  // the spawner stops.
  Result<Subprocess> spawn(const Command& command);

  // Refuses further spawns and ends the thread once the spawns asked for are done.
  void stop();

 private:
  struct Request {
    const Command* command = nullptr;
    std::optional<Result<Subprocess>> result;
  };
  void serve();

  std::mutex mutex_;
  std::condition_variable wake_;   // a request, or the stop
  std::condition_variable done_;   // a result
  std::deque<Request*> queue_;
  bool started_ = false;
  bool stopping_ = false;
  // Last: waited for before anything it uses goes.
  TaskGroup tasks_;
};

// Blocks until the child `pid` of this process has ended, without reaping it (waitid
// with WNOWAIT): its process id stays its own, so another thread may still signal it
// through its Subprocess meanwhile, and reaps it afterwards with try_wait. Fails at once
// when there is no such child (it was reaped already).
Status wait_until_ended(pid_t pid);

// The helper that asks for the death signal and runs the program: its arguments are the
// process id of the parent that must still be alive, the program and the program's
// arguments. It exits with 125 without running the program when its parent is no longer
// that process (it ended before the signal was set), and with 127 when the program
// cannot be run.
inline constexpr std::string_view kExecWithParentHelper = "teskaron-exec-with-parent";

// A process as the system knows it: its id, and a mark of its start that a later
// process with the same id does not share.
struct ProcessIdentity {
  pid_t pid = -1;
  std::string start;

  bool operator==(const ProcessIdentity&) const = default;
};

// The start mark of the live process `pid` (Linux: the boot's id and the start time in
// clock ticks from /proc); nothing when there is no such process, it has ended (a
// zombie), or the system offers no mark here.
std::optional<std::string> process_start_mark(pid_t pid);

// Kills (SIGKILL) the process `identity` names, and the process group it leads, when a
// process with that id and start mark still lives; another process that got the same id
// is never signalled. True when it was found and signalled.
bool kill_process_if_same(const ProcessIdentity& identity);

// A descriptor that becomes readable when the child `pid` ends (a pidfd on Linux), to be
// watched with poll() beside the child's pipes; invalid where the system offers none (the
// caller then looks with try_wait at its own pace).
UniqueFd open_exit_watch(pid_t pid);

}  // namespace app_lib::base
