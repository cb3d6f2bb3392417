#include "agent_sessions/sessions.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include "agent_sessions/cli_events.h"
#include "agent_sessions/codex_app_server.h"
#include "agent_sessions/codex_session.h"
#include "agent_sessions/stream_text.h"
#include "base/log.h"
#include "base/panic.h"
#include "base/text.h"

namespace app_lib::agent_sessions {

// Sessions run the runner's jobs; their records carry its target.
constexpr std::string_view kLogTarget = "app_lib::agent_sessions";

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kNotFound = "로컬 에이전트 세션을 찾지 못했습니다.";
constexpr std::size_t kMaxPromptBytes = 100000;
// How long the monitor waits before it looks again when the child could not be waited
// for (a failure of the system call; normally the monitor blocks until the child ends).
constexpr auto kMonitorRetry = 120ms;
// How long the destructor of a registry lets its stop take.
constexpr auto kRegistryStopWait = 2s;
// How long the monitor lets the output readers drain the pipes of an exited child
// before it decides the outcome. A pipe stays open beyond the child only when the
// child left a process of its own holding it.
constexpr auto kReaderDrainTimeout = 2s;

void stderr_reader_body(LocalAgentProcess& process, base::UniqueFd stderr_pipe) {
  Utf8ChunkDecoder decoder;
  char buffer[1024];
  for (;;) {
    auto n = stderr_pipe.read_some(buffer, sizeof buffer);
    if (!n || *n == 0) break;
    const std::string text = decoder.push(std::string_view(buffer, *n));
    if (!text.empty()) append_stderr(process, text);
  }
  const std::string rest = decoder.finish();
  if (!rest.empty()) append_stderr(process, rest);
}

void monitor_body(LocalAgentProcess& process) {
  std::optional<base::ExitStatus> exit_status;
  for (;;) {
    std::optional<base::Subprocess> reaped;
    pid_t pid = -1;
    {
      std::lock_guard lock(process.child_mutex);
      // An absent child has nothing left to watch.
      if (!process.child) return;
      auto exited = process.child->try_wait();
      if (exited && *exited) {
        exit_status = **exited;
        reaped = std::move(process.child);
        process.child.reset();
      } else {
        pid = process.child->pid();
      }
    }
    if (exit_status) break;  // `reaped` closes whatever pipe ends the handle still held
    // Until the child ends (by itself or killed), unlocked: the child stays unreaped, so
    // a kill meanwhile reaches it and nothing else.
    if (!base::wait_until_ended(pid)) std::this_thread::sleep_for(kMonitorRetry);
  }

  close_process_connection(process);

  {
    // Let the readers apply the last events and standard error first.
    std::unique_lock lock(process.readers_mutex);
    process.readers_done.wait_for(lock, kReaderDrainTimeout,
                                  [&] { return process.open_readers == 0; });
  }

  RunLock run_lock(process);
  LocalAgentRun& run = run_lock.run();
  if (is_terminal_status(run.status)) return;
  std::string tail;
  {
    std::lock_guard stderr_lock(process.stderr_mutex);
    tail = std::string(base::trim(process.stderr_tail));
  }
  if (!exit_status->success() || run.kind == kCodexApp) {
    run.status = kStatusFailed;
    run.error = tail.empty()
                    ? "에이전트 프로세스가 " + exit_status->to_string() + " 상태로 종료됐습니다."
                    : std::move(tail);
  } else {
    run.status = kStatusSucceeded;
  }
}

// Removes the reservation of a start in progress when the start ends, registering the
// new session if there is one.
class StartReservation {
 public:
  StartReservation(std::mutex& mutex, std::condition_variable& done,
                   std::map<std::string, LocalAgentProcessPtr>& sessions,
                   std::set<std::string>& starting, std::string id)
      : mutex_(mutex), done_(done), sessions_(sessions), starting_(starting), id_(std::move(id)) {}
  StartReservation(const StartReservation&) = delete;
  StartReservation& operator=(const StartReservation&) = delete;
  ~StartReservation() { finish(nullptr); }

  // Ends the reservation, registering `process` when it is not null. Only the first call
  // has an effect.
  void finish(LocalAgentProcessPtr process) {
    if (finished_) return;
    finished_ = true;
    {
      std::lock_guard lock(mutex_);
      starting_.erase(id_);
      if (process) sessions_.emplace(id_, std::move(process));
    }
    done_.notify_all();
  }

 private:
  std::mutex& mutex_;
  std::condition_variable& done_;
  std::map<std::string, LocalAgentProcessPtr>& sessions_;
  std::set<std::string>& starting_;
  std::string id_;
  bool finished_ = false;
};

}  // namespace

bool is_terminal_status(std::string_view status) {
  return status == kStatusSucceeded || status == kStatusFailed || status == kStatusCancelled;
}

AgentEnvironment SessionRegistry::environment() const {
  return fixed_env_ ? *fixed_env_ : AgentEnvironment::from_process();
}

SessionRegistry::SessionRegistry() : spawner_(std::string(kLogTarget)), tasks_(std::string(kLogTarget)) {}

SessionRegistry::SessionRegistry(AgentEnvironment env)
    : fixed_env_(std::move(env)), spawner_(std::string(kLogTarget)), tasks_(std::string(kLogTarget)) {}

SessionRegistry::~SessionRegistry() {
  if (!stop(std::chrono::steady_clock::now() + kRegistryStopWait)) {
    base::log_warn(kLogTarget, "teskaron runner: waiting for agent session threads: " +
                                   std::to_string(tasks_.running()));
  }
}

bool SessionRegistry::stop(std::chrono::steady_clock::time_point deadline) {
  std::vector<LocalAgentProcessPtr> live;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    live = started_.take_alive();
  }
  // Killing closes the pipes, which ends the readers; the monitors reap the children.
  tasks_.request_stop();
  for (const auto& process : live) kill_process(*process);
  live.clear();
  return tasks_.wait(deadline);
}

LocalAgentProcessPtr SessionRegistry::find(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(session_id);
  return it == sessions_.end() ? nullptr : it->second;
}

base::Result<LocalAgentRun> start_agent_session(SessionRegistry& registry, std::string session_id,
                                                std::string kind, std::string prompt,
                                                std::string work_dir, OutputObserver on_output) {
  if (!base::parse_uuid(session_id)) return base::fail("유효한 세션 ID가 아닙니다.");
  if (base::trim(prompt).empty() || prompt.size() > kMaxPromptBytes) {
    return base::fail("프롬프트는 1..100000자여야 합니다.");
  }
  // The system calls would stop reading the path at a NUL and use another folder.
  if (work_dir.find('\0') != std::string::npos) {
    return base::fail("작업 폴더 경로에 NUL 문자가 들어 있어 사용할 수 없습니다.");
  }
  // A relative folder would be taken from this program's own working folder, which
  // nothing on the gateway's side knows.
  if (!work_dir.empty() && !fs::path(work_dir).is_absolute()) {
    return base::fail("작업 폴더는 절대 경로여야 합니다.");
  }
  std::error_code ec;
  const fs::path folder = fs::canonical(fs::path(work_dir), ec);
  if (ec) return base::fail("작업 폴더를 찾지 못했습니다.");
  if (!fs::is_directory(folder, ec)) return base::fail("작업 경로는 폴더여야 합니다.");
  if (kind != kCodexApp && kind != kClaudeCode) {
    return base::fail("지원하지 않는 로컬 에이전트 런타임입니다.");
  }

  // An id already registered answers with its run. An id whose start is in progress
  // waits for that start; the registry lock is not held while the child is prepared.
  {
    std::unique_lock lock(registry.mutex_);
    for (;;) {
      if (const auto it = registry.sessions_.find(session_id); it != registry.sessions_.end()) {
        return snapshot(*it->second);
      }
      if (!registry.starting_.contains(session_id)) break;
      registry.start_done_.wait(lock);
    }
    if (registry.stopping_) return base::fail("프로그램이 종료되는 중이라 세션을 시작하지 않았습니다.");
    registry.starting_.insert(session_id);
  }
  StartReservation reservation(registry.mutex_, registry.start_done_, registry.sessions_,
                               registry.starting_, session_id);

  const bool codex = kind == kCodexApp;
  const AgentEnvironment env = registry.environment();
  auto command = codex ? build_codex_app_server_command(folder, env)
                       : build_claude_command(folder, session_id, env);
  if (!command) return command.failure();  // with its code (an agent not found)
  command->own_process_group = true;
  // The agent ends with this program, whatever way the program ends.
  command->end_with_parent = true;

  auto child = registry.spawner_.spawn(*command);
  if (!child) return base::fail("에이전트 프로세스를 시작하지 못했습니다: " + child.error());
  base::UniqueFd stdin_pipe = child->take_stdin();
  base::UniqueFd stdout_pipe = child->take_stdout();
  base::UniqueFd stderr_pipe = child->take_stderr();
  // A child that could not be handed over is killed and reaped when `child` goes away.
  if (!stdin_pipe.valid()) return base::fail("에이전트 stdin을 열지 못했습니다.");
  if (!stdout_pipe.valid()) return base::fail("에이전트 stdout을 열지 못했습니다.");
  if (!stderr_pipe.valid()) return base::fail("에이전트 stderr를 열지 못했습니다.");

  if (!codex) {
    const base::Status written = stdin_pipe.write_all(prompt);
    stdin_pipe.reset();
    if (!written) return base::fail("프롬프트를 전달하지 못했습니다: " + written.error());
  }

  LocalAgentRun run;
  run.kind = kind;
  run.status = kStatusStarting;
  if (!codex) run.surface_handoff_status = "pending";
  auto process = std::make_shared<LocalAgentProcess>(folder.string(), std::move(run), &registry.tasks_);
  process->on_output = std::move(on_output);
  if (auto mark = base::process_start_mark(child->pid())) {
    process->identity = base::ProcessIdentity{.pid = child->pid(), .start = std::move(*mark)};
  }
  process->child = std::move(*child);
  if (codex) {
    process->codex.attach(std::move(stdin_pipe));
    const base::Status written = process->codex.send(codex_initialize_request());
    if (!written) {
      kill_process(*process);
      return base::fail(written.error());
    }
  }

  reservation.finish(process);
  bool stopping;
  {
    std::lock_guard lock(registry.mutex_);
    registry.started_.add(process);
    stopping = registry.stopping_;
  }
  // A stop that began while this child was prepared has not seen it: end it here.
  if (stopping) kill_process(*process);

  if (codex) {
    start_codex_app_server_readers(process, std::move(stdout_pipe), std::move(stderr_pipe),
                                   std::move(prompt), process->work_dir);
  } else {
    start_cli_readers(process, std::move(stdout_pipe), std::move(stderr_pipe));
  }
  return snapshot(*process);
}

base::Result<LocalAgentRun> agent_session_snapshot(SessionRegistry& registry,
                                                   std::string session_id) {
  std::lock_guard lock(registry.mutex_);
  const auto it = registry.sessions_.find(session_id);
  if (it == registry.sessions_.end()) return base::fail(std::string(kNotFound));
  return snapshot(*it->second);
}

base::Result<LocalAgentRun> cancel_agent_session(SessionRegistry& registry,
                                                 std::string session_id) {
  // The registry lock covers the look-up only: the interrupt below is pipe I/O.
  const LocalAgentProcessPtr process = registry.find(session_id);
  if (!process) return base::fail(std::string(kNotFound));

  std::optional<CodexMessage> interrupt;
  bool codex;
  {
    RunLock lock(*process);
    LocalAgentRun& run = lock.run();
    if (is_terminal_status(run.status)) return run;
    codex = run.kind == kCodexApp;
    if (codex && run.external_session_id && run.external_turn_id) {
      interrupt = codex_interrupt_request(*run.external_session_id, *run.external_turn_id);
    } else {
      run.status = kStatusCancelled;
    }
  }
  if (interrupt) {
    (void)process->codex.send(*interrupt);  // a failed interrupt changes nothing
    RunLock lock(*process);
    // The turn may have ended meanwhile; a finished run keeps its outcome.
    if (!is_terminal_status(lock.run().status)) lock.run().status = kStatusCancelled;
  }

  if (codex) {
    close_process_connection(*process);
  } else {
    kill_process(*process);
  }
  return snapshot(*process);
}

void release_agent_session(SessionRegistry& registry, std::string session_id) {
  LocalAgentProcessPtr released;
  std::lock_guard lock(registry.mutex_);
  const auto it = registry.sessions_.find(session_id);
  if (it == registry.sessions_.end()) return;
  released = std::move(it->second);
  registry.sessions_.erase(it);
}

base::Result<RunWatch> watch_agent_session(SessionRegistry& registry, const std::string& session_id,
                                           std::function<void()> changed) {
  LocalAgentProcessPtr process = registry.find(session_id);
  if (!process) return base::fail(std::string(kNotFound));
  return RunWatch(std::move(process), std::move(changed));
}

std::optional<base::ProcessIdentity> agent_session_process(SessionRegistry& registry,
                                                           const std::string& session_id) {
  const LocalAgentProcessPtr process = registry.find(session_id);
  if (!process) return std::nullopt;
  return process->identity;
}

RunLock::RunLock(LocalAgentProcess& process)
    : process_(process), lock_(process.run_mutex), status_before_(process.run.status) {}

RunLock::~RunLock() {
  const bool changed = process_.run.status != status_before_;
  lock_.unlock();
  if (!changed) return;
  std::lock_guard lock(process_.watcher_mutex);
  if (process_.watcher) process_.watcher();
}

RunWatch::RunWatch(LocalAgentProcessPtr process, std::function<void()> changed) : process_(std::move(process)) {
  std::lock_guard lock(process_->watcher_mutex);
  process_->watcher = std::move(changed);
}

RunWatch::~RunWatch() { reset(); }

RunWatch& RunWatch::operator=(RunWatch&& other) noexcept {
  if (this != &other) {
    reset();
    process_ = std::move(other.process_);
  }
  return *this;
}

void RunWatch::reset() {
  if (!process_) return;
  {
    std::lock_guard lock(process_->watcher_mutex);
    process_->watcher = nullptr;
  }
  process_.reset();
}

LocalAgentRun snapshot(LocalAgentProcess& process) {
  std::lock_guard lock(process.run_mutex);
  return process.run;
}

void fail_snapshot(LocalAgentRun& run, std::string error) {
  run.status = kStatusFailed;
  if (!run.error_code) run.error_code = "codex_app_server_failed";
  run.error = std::move(error);
}

void close_process_connection(LocalAgentProcess& process) { process.codex.close(); }

void kill_process(LocalAgentProcess& process) {
  close_process_connection(process);
  std::lock_guard lock(process.child_mutex);
  if (process.child) (void)process.child->kill();  // a failure to signal is ignored
}

void note_output(LocalAgentProcess& process) {
  process.last_output.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

void append_stderr(LocalAgentProcess& process, std::string_view text) {
  std::lock_guard lock(process.stderr_mutex);
  std::string& tail = process.stderr_tail;
  tail.append(text);
  if (tail.size() <= kStderrTailLimit) return;
  std::size_t cut = tail.size() - kStderrTailLimit;
  // Move the cut forward past continuation bytes to the next character boundary.
  while (cut < tail.size() && (static_cast<unsigned char>(tail[cut]) & 0xC0) == 0x80) ++cut;
  tail.erase(0, cut);
}

bool start_session_thread(const LocalAgentProcessPtr& process, bool output_reader,
                          std::function<void()> body) {
  if (output_reader) {
    std::lock_guard lock(process->readers_mutex);
    ++process->open_readers;
  }
  const auto reader_ended = [](LocalAgentProcess& p) {
    std::lock_guard lock(p.readers_mutex);
    --p.open_readers;
    p.readers_done.notify_all();
  };
  base::Status started = base::fail("no task group");
  if (process->tasks) {
    started = process->tasks->spawn(
        output_reader ? "session reader" : "session monitor",
        [process = LocalAgentProcessPtr(process), output_reader, reader_ended,
         body = std::move(body)]() mutable {
          base::run_thread_body(kLogTarget, body);
          body = nullptr;  // drops the pipe ends the body owned
          if (output_reader) reader_ended(*process);
        });
  }
  if (started) return true;
  // `body` (with its pipe end) was destroyed with the task that did not start.
  if (output_reader) reader_ended(*process);
  base::log_warn(kLogTarget, "teskaron runner could not start a session thread: " + started.error());
  {
    RunLock lock(*process);
    lock.run().status = kStatusFailed;
    lock.run().error = "에이전트 스레드를 시작하지 못했습니다: " + started.error();
  }
  kill_process(*process);
  return false;
}

void start_stderr_reader(const LocalAgentProcessPtr& process, base::UniqueFd stderr_pipe) {
  LocalAgentProcess& p = *process;
  start_session_thread(
      process, true, [&p, fd = std::make_shared<base::UniqueFd>(std::move(stderr_pipe))]() mutable {
        stderr_reader_body(p, std::move(*fd));
      });
}

void start_process_monitor(const LocalAgentProcessPtr& process) {
  LocalAgentProcess& p = *process;
  if (start_session_thread(process, false, [&p] { monitor_body(p); })) return;
  // Without a monitor the child is reaped here (it has just been killed).
  std::optional<base::Subprocess> child;
  {
    std::lock_guard lock(process->child_mutex);
    child = std::move(process->child);
    process->child.reset();
  }
  if (child) (void)child->wait();
}


}  // namespace app_lib::agent_sessions
