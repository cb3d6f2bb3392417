// Local agent sessions: the registry of running agent children, their start, the three
// threads of each session (output reader, standard-error reader, exit monitor), and the
// runner's requests (start, snapshot, cancel, release).
//
// Thread contract: every function here may be called from any thread. Locks are taken
// only in these orders: registry then run; run then stderr; run then pending-login; run
// then the Codex client's id lock; child, released before the client's input lock,
// released before run. No lock is held across a pipe read, the spawn of a child or a wait
// for one, except the client's input lock, which is held while one message is written so
// that messages never interleave.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent_sessions/codex_app_server.h"
#include "agent_sessions/discovery.h"
#include "base/json.h"
#include "base/result.h"
#include "base/subprocess.h"
#include "base/task_group.h"
#include "base/weak_list.h"

namespace app_lib::agent_sessions {

inline constexpr std::string_view kClaudeCode = "claude_code";
inline constexpr std::string_view kCodexApp = "codex_app";

inline constexpr std::string_view kStatusStarting = "starting";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusWaitingForApproval = "waiting_for_approval";
inline constexpr std::string_view kStatusSucceeded = "succeeded";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusCancelled = "cancelled";

// "succeeded", "failed" or "cancelled".
bool is_terminal_status(std::string_view status);

// The observable state of one agent session. Plain data; copies are snapshots.
struct LocalAgentRun {
  std::string kind;    // "claude_code" or "codex_app"
  std::string status;  // see the kStatus constants
  std::optional<std::string> external_session_id;
  std::optional<std::string> external_turn_id;
  std::optional<std::string> final_message;
  std::optional<std::string> auth_url;
  std::optional<std::string> auth_user_code;
  std::optional<std::string> error_code;
  std::optional<std::string> error;
  std::optional<std::string> surface_kind;
  std::optional<std::string> surface_session_id;
  std::optional<std::string> surface_handoff_status;
  std::optional<std::string> surface_handoff_error;

  bool operator==(const LocalAgentRun&) const = default;
};

// Told of every line of the agent's output as it is read (a Claude job's stream events, a
// Codex job's app-server messages), on the session's reader thread, before the line is
// applied; `is_json` when it parsed. It must not call back into the session.
using OutputObserver = std::function<void(std::string_view line, bool is_json)>;

// The bytes of standard error kept per session.
inline constexpr std::size_t kStderrTailLimit = 16384;

// The shared record of one started session, owned by reference counting between the
// registry, the session's threads and callers working on it. Each field has its own
// lock (named after it); `work_dir` is fixed at creation.
struct LocalAgentProcess {
  LocalAgentProcess(std::string work_dir, LocalAgentRun run, base::TaskGroup* tasks = nullptr)
      : work_dir(std::move(work_dir)), run(std::move(run)), tasks(tasks) {}

  const std::string work_dir;  // canonical work folder

  std::mutex run_mutex;
  LocalAgentRun run;

  // The child, until the monitor has reaped it.
  std::mutex child_mutex;
  std::optional<base::Subprocess> child;

  // The connection to the child's standard input: open in Codex sessions only, until it
  // is closed.
  CodexAppServerClient codex{kCodexSessionTexts, kCodexSessionIds};

  // A Codex device-code sign-in waiting for completion.
  std::mutex pending_login_mutex;
  std::optional<std::string> pending_login_id;

  // The most recent standard-error output, at most kStderrTailLimit bytes, valid UTF-8.
  std::mutex stderr_mutex;
  std::string stderr_tail;

  // Output readers still running; the monitor lets them drain the pipes before it
  // decides the outcome of an exited child. Never held together with another lock.
  std::mutex readers_mutex;
  std::condition_variable readers_done;
  int open_readers = 0;

  // Set before the session's threads start; read by its output reader only.
  OutputObserver on_output;
  // When the agent last wrote a line of its output (the count of steady_clock's
  // duration since its epoch); 0 until the first. The runner's limit on silent time reads it.
  std::atomic<std::int64_t> last_output{0};

  // The task group of the registry that started the session: its threads run there. Used
  // while the session starts only; null for a record no registry started.
  base::TaskGroup* const tasks;

  // The child as the system knows it (process id and start mark), for telling it apart
  // from a later process with the same id. Set before the session is registered, fixed
  // afterwards; absent for a record no registry started.
  std::optional<base::ProcessIdentity> identity;

  // Told when the run's status changes (see RunLock, watch_agent_session). Taken alone,
  // never with another lock of the session.
  std::mutex watcher_mutex;
  std::function<void()> watcher;
};

using LocalAgentProcessPtr = std::shared_ptr<LocalAgentProcess>;

// The run lock of a session for a change of its run: when the change leaves the status
// other than it found it, the session's watcher is told after the lock is released.
// Every writer of `run` takes it this way.
class RunLock {
 public:
  explicit RunLock(LocalAgentProcess& process);
  ~RunLock();
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  LocalAgentRun& run() { return process_.run; }

 private:
  LocalAgentProcess& process_;
  std::unique_lock<std::mutex> lock_;
  const std::string status_before_;
};

// A watch on one session's run: until it goes, `changed` is called after every change
// of the run's status, on the thread that made it, with no lock of the session held.
// Its destruction waits for a call in progress, so that what `changed` uses may go
// right after it.
class RunWatch {
 public:
  RunWatch() = default;
  explicit RunWatch(LocalAgentProcessPtr process, std::function<void()> changed);
  ~RunWatch();
  RunWatch(RunWatch&& other) noexcept = default;
  RunWatch& operator=(RunWatch&& other) noexcept;
  RunWatch(const RunWatch&) = delete;
  RunWatch& operator=(const RunWatch&) = delete;

 private:
  void reset();
  LocalAgentProcessPtr process_;
};

// The session registry: session id (byte for byte) to its process record. Created empty
// at start-up and shared with the runner; use it through the functions below.
class SessionRegistry {
 public:
  // Reads PATH and HOME from the process environment at every start.
  SessionRegistry();
  // Uses `env` for every start (tests).
  explicit SessionRegistry(AgentEnvironment env);
  SessionRegistry(const SessionRegistry&) = delete;
  SessionRegistry& operator=(const SessionRegistry&) = delete;

  AgentEnvironment environment() const;

  // The record registered under `session_id`, or null. Takes the registry lock alone.
  LocalAgentProcessPtr find(const std::string& session_id);

  // stop() with two seconds, then waits for the session threads without a limit.
  ~SessionRegistry();

  // Program stop: refuses new sessions, kills every child this registry started (with
  // what it started) and waits until `deadline` for every thread of its sessions to end.
  // True when they all ended.
  bool stop(std::chrono::steady_clock::time_point deadline);

  // Threads of this registry's sessions that are still running (diagnostics, tests).
  std::size_t running_threads() const { return tasks_.running(); }

 private:
  friend base::Result<LocalAgentRun> start_agent_session(SessionRegistry&, std::string, std::string,
                                                         std::string, std::string, OutputObserver);
  friend base::Result<LocalAgentRun> agent_session_snapshot(SessionRegistry&, std::string);
  friend void release_agent_session(SessionRegistry&, std::string);

  const std::optional<AgentEnvironment> fixed_env_;
  std::mutex mutex_;
  std::condition_variable start_done_;
  std::map<std::string, LocalAgentProcessPtr> sessions_;
  std::set<std::string> starting_;  // ids whose start is in progress
  bool stopping_ = false;
  // Every session started, released or not, for stop.
  base::WeakList<LocalAgentProcess> started_;
  // Starts the agents: they end with it (and with the program), not with the thread
  // that started their session.
  base::ChildSpawner spawner_;
  // The readers and monitors of every session started here, released or not. Last: the
  // destructor waits for them before anything else goes.
  base::TaskGroup tasks_;
};

using SessionRegistryPtr = std::shared_ptr<SessionRegistry>;

// --- The runner's requests -------------------------------------------------------

// Validates and starts a session, or returns the current run of an already registered
// id (nothing else happens then). Errors are the Korean texts for the user. `on_output`,
// when given, is told of each line of the new session's output.
base::Result<LocalAgentRun> start_agent_session(SessionRegistry& registry, std::string session_id,
                                                std::string kind, std::string prompt,
                                                std::string work_dir, OutputObserver on_output = {});

// A copy of the session's run, or "로컬 에이전트 세션을 찾지 못했습니다.".
base::Result<LocalAgentRun> agent_session_snapshot(SessionRegistry& registry,
                                                   std::string session_id);

// Stops a session that has not finished (its status becomes "cancelled") and returns its
// run afterwards; a finished run is returned unchanged.
base::Result<LocalAgentRun> cancel_agent_session(SessionRegistry& registry, std::string session_id);

// Forgets the session. A running child keeps running; its threads end with it.
void release_agent_session(SessionRegistry& registry, std::string session_id);

// Watches the session's run (see RunWatch); a session has one watcher at a time, the
// newest. Fails with "로컬 에이전트 세션을 찾지 못했습니다." for an unknown id.
base::Result<RunWatch> watch_agent_session(SessionRegistry& registry, const std::string& session_id,
                                           std::function<void()> changed);

// The session's child as the system knows it; nothing for an unknown id (or when the
// system offers no start mark).
std::optional<base::ProcessIdentity> agent_session_process(SessionRegistry& registry,
                                                           const std::string& session_id);

// --- Operations on one session (used by the protocol readers and the hand-off) ---

// A copy of the run, under the run lock.
LocalAgentRun snapshot(LocalAgentProcess& process);

// Marks the run failed with `error`; sets error_code "codex_app_server_failed" unless a
// code is already set. The caller holds the run lock.
void fail_snapshot(LocalAgentRun& run, std::string error);

// Closes the child's standard input, if still open.
void close_process_connection(LocalAgentProcess& process);

// close_process_connection, then SIGKILL to the child if it has not been reaped (child
// lock). The monitor still reaps it.
void kill_process(LocalAgentProcess& process);

// Appends standard-error text, keeping the last kStderrTailLimit bytes, cut forward to
// a character boundary (stderr lock).
void append_stderr(LocalAgentProcess& process, std::string_view text);

// Notes that the agent wrote a line of output now (see LocalAgentProcess::last_output).
void note_output(LocalAgentProcess& process);

// Starts the standard-error reader thread.
void start_stderr_reader(const LocalAgentProcessPtr& process, base::UniqueFd stderr_pipe);

// Starts the monitor thread: waits for the child to end, reaps it and, when the run is
// not finished yet, decides its outcome from the exit status and standard error.
void start_process_monitor(const LocalAgentProcessPtr& process);

// --- Thread plumbing shared with the protocol readers ----------------------------

// Runs `body` for `process` on a thread of the task group of its registry (see
// LocalAgentProcess::tasks). It is counted as an output
// reader when `output_reader` is set (the monitor waits for those to drain). When the
// thread cannot be created, the run fails and the child is killed; returns false.
bool start_session_thread(const LocalAgentProcessPtr& process, bool output_reader,
                          std::function<void()> body);

}  // namespace app_lib::agent_sessions
