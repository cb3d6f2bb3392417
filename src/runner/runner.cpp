#include "runner/runner.h"

#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/task_group.h"
#include "base/panic.h"
#include "base/text.h"
#include "http/http_message.h"
#include "runner/job.h"

namespace app_lib::runner {

namespace as = agent_sessions;

namespace {
// At a stop, what is left of the allowance when the connections still reporting a job are
// cut; and how long the report may take when the stop has no deadline.
constexpr auto kStopCutMargin = std::chrono::milliseconds(400);
constexpr auto kJobReportAtStop = std::chrono::milliseconds(1500);
}  // namespace

std::string gateway_url(const std::optional<std::string>& runner_remote, const std::string& mcp_url) {
  if (runner_remote) return *runner_remote;
  std::string_view base = mcp_url;
  if (base.size() >= 4 && base.ends_with("/mcp")) base.remove_suffix(4);
  if (base.starts_with("https://")) return "wss://" + std::string(base.substr(8)) + "/runner";
  if (base.starts_with("http://")) return "ws://" + std::string(base.substr(7)) + "/runner";
  return std::string(base) + "/runner";
}

RunnerOptions options_for(const base::ServiceSettings& settings) {
  RunnerOptions options;
  options.settings = settings;
  return options;
}

struct Runner::Shared {
  std::shared_ptr<daemon::Daemon> daemon;
  as::SessionRegistryPtr sessions;
  RunnerOptions options;
  http::EnvLookup env;
  // The trusted authorities of every wss:// connection, loaded once (not per attempt).
  std::shared_ptr<http::TlsTrust> trust;
  std::shared_ptr<ActivityModel> activity;

  // One lock for the worker set, the open connections and the stop flag; never held
  // across I/O, a child process or a call into another module.
  mutable std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  bool paused = false;
  bool kick = false;  // the supervisor's next pass comes at once
  std::set<std::string> worker_set;
  // Labels whose credential is no longer stored: their workers end (see supervise).
  std::set<std::string> revoked;
  std::map<http::WebSocketClient*, std::string> clients;  // open connections, by label
  std::map<std::string, std::string> running_jobs;        // session id -> label
  std::map<std::string, std::string> cancel_requests;     // session id -> who ends it
  // The supervisor, and one worker per label. Last: they are waited for before anything
  // they use goes.
  base::TaskGroup supervisor{std::string(kLogTarget)};
  base::TaskGroup workers{std::string(kLogTarget)};

  // Sleeps for `d`; false when the runner is stopping.
  bool sleep_for(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    return !wake.wait_for(lock, d, [this] { return stopping; });
  }

  bool is_stopping() const {
    std::lock_guard lock(mutex);
    return stopping;
  }

  bool is_revoked(const std::string& label) const {
    std::lock_guard lock(mutex);
    return revoked.contains(label);
  }

  // Whether the worker of `label` has to let go of its connection. Under the lock.
  bool must_leave(const std::string& label) const { return stopping || paused || revoked.contains(label); }

  // Whether the running job `session` of `label` has to end now. A pause lets it finish.
  // Under the lock.
  bool job_must_end(const std::string& label, const std::string& session) const {
    return stopping || revoked.contains(label) || cancel_requests.contains(session);
  }

  // Sleeps until `deadline`; false when the worker of `label` has to let go of its
  // connection, or (with `session`) when that running job has to end.
  bool sleep_until_for(const std::string& label, std::chrono::steady_clock::time_point deadline,
                       const std::string* session = nullptr) {
    std::unique_lock lock(mutex);
    return !wake.wait_until(lock, deadline, [&] {
      return session ? job_must_end(label, *session) : must_leave(label);
    });
  }

  // Who ends the running job `session` of `label` now that it has to end.
  std::string ended_by(const std::string& label, const std::string& session) const {
    std::lock_guard lock(mutex);
    if (stopping) return std::string(kEndedByProgram);
    if (const auto it = cancel_requests.find(session); it != cancel_requests.end()) return it->second;
    if (revoked.contains(label)) return std::string(kEndedByCredential);
    return std::string(kEndedByUser);
  }

  bool leaving(const std::string& label) const {
    std::lock_guard lock(mutex);
    return must_leave(label);
  }

  WallTime wall_now() const { return options.now ? options.now() : std::chrono::system_clock::now(); }

  void set_connection(const std::string& label, ConnectionState state, std::optional<std::string> error = {},
                      std::optional<WallTime> next_attempt = {}) {
    activity->set_connection(ConnectionActivity{.label = label,
                                                .state = state,
                                                .since = wall_now(),
                                                .next_attempt = next_attempt,
                                                .last_error = std::move(error)});
  }

  // Shows the job's new state; its start and its end go to the journal first, so that
  // whatever is shown has been recorded, and to its trace (`run`: its last run, if any).
  // A job shown as ended can no longer be cancelled.
  void note_job(const JobActivity& record, bool first, JobTrace& trace, const as::LocalAgentRun* run = nullptr) {
    const bool final = is_final_job_status(record.status);
    if (final) {
      trace.ended(record, run);
    } else if (!first) {
      trace.follow(record, run);
    }
    if (options.journal && (first || final)) {
      if (auto s = options.journal->append(record); !s) base::log_warn(kLogTarget, "teskaron runner: " + s.error());
    }
    if (final) {
      std::lock_guard lock(mutex);
      running_jobs.erase(record.session_id);
      cancel_requests.erase(record.session_id);
    }
    activity->put_job(record);
  }

  std::optional<std::string> env_text(const std::string& name) const {
    auto value = env(name);
    if (value && !base::is_valid_utf8(*value)) return std::nullopt;
    return value;
  }

  std::string current_gateway_url() const {
    const std::string mcp = env_text("TESKARON_MCP_REMOTE").value_or(options.settings.cloud_mcp_url);
    return gateway_url(env_text("TESKARON_RUNNER_REMOTE"), mcp);
  }

  std::vector<daemon::RunnerCredential> credentials() const {
    return options.credentials ? options.credentials() : daemon->runner_credentials();
  }

  void supervise();
  void start_worker(const std::string& label);
  void worker(const std::string& label);
  // One connection: connect, then read and run jobs until it fails or the runner stops.
  // The result tells why the connection ended.
  std::string serve_connection(const std::string& label, const http::WebSocketUrl& url, std::string token);
  base::Status run_job(const std::string& label, http::WebSocketClient& client, const RunnerJob& job);
  base::Status follow_job(const std::string& label, http::WebSocketClient& client, const RunnerJob& job,
                          as::LocalAgentRun run, JobActivity& record, JobTrace& trace);
  // Ends the workers of labels that are no longer stored.
  void revoke_missing(const std::vector<daemon::RunnerCredential>& stored);
  base::Status apply_handoff(const RunnerJob& job, as::LocalAgentRun& run);
};

void Runner::Shared::revoke_missing(const std::vector<daemon::RunnerCredential>& stored) {
  std::set<std::string> present;
  for (const auto& [label, token] : stored) present.insert(label);
  bool changed = false;
  {
    std::lock_guard lock(mutex);
    for (const auto& label : worker_set) {
      if (present.contains(label) || revoked.contains(label)) continue;
      revoked.insert(label);
      changed = true;
      // A worker waiting for its next job closes its connection now; one running a
      // job is woken from its wait between two events.
      for (auto& [client, client_label] : clients) {
        if (client_label == label) client->request_close();
      }
    }
  }
  if (changed) wake.notify_all();
}

void Runner::Shared::supervise() {
  for (;;) {
    const auto stored = credentials();
    revoke_missing(stored);
    for (const auto& [label, token] : stored) {
      {
        std::lock_guard lock(mutex);
        if (stopping) return;
        if (paused) break;
        if (!worker_set.insert(label).second) continue;
      }
      start_worker(label);
    }
    std::unique_lock lock(mutex);
    wake.wait_for(lock, options.delays.supervisor_interval, [this] { return stopping || kick; });
    if (stopping) return;
    kick = false;
  }
}

void Runner::Shared::start_worker(const std::string& label) {
  auto started = workers.spawn("runner " + label, [this, label] {
    base::run_thread_body(kLogTarget, [&] { worker(label); });
    {
      std::lock_guard lock(mutex);
      worker_set.erase(label);
      revoked.erase(label);
      // A resume that came while this worker was leaving is served now, not at the
      // supervisor's next pass.
      kick = kick || !paused;
    }
    wake.notify_all();
  });
  if (started) return;
  if (!workers.stop_requested()) base::log_warn(kLogTarget, "teskaron runner: failed to spawn thread: " + started.error());
  std::lock_guard lock(mutex);
  worker_set.erase(label);
}

void Runner::Shared::worker(const std::string& label) {
  std::optional<std::string> last_error;
  for (;;) {
    if (leaving(label)) break;
    std::optional<std::string> token;
    for (auto& [l, t] : credentials()) {
      if (l == label) {
        token = std::move(t);
        break;
      }
    }
    if (!token) break;  // the credential is gone: the worker ends

    auto url = http::parse_websocket_url(current_gateway_url());
    if (!url) {
      base::log_warn(kLogTarget, "teskaron runner: invalid gateway URL: " + url.error());
      set_connection(label, ConnectionState::retrying, "invalid gateway URL: " + url.error(),
                     wall_now() + options.delays.invalid_url);
      if (!sleep_until_for(label, std::chrono::steady_clock::now() + options.delays.invalid_url)) break;
      continue;
    }
    // A token that cannot travel in a header never will: no retry.
    if (!http::is_valid_header_value(*token)) {
      last_error = "the stored credential cannot be sent";
      break;
    }

    const std::string ended = serve_connection(label, *url, std::move(*token));
    if (leaving(label)) break;
    // The connection is dropped (no close frame); the next attempt comes after the delay.
    set_connection(label, ConnectionState::retrying, ended, wall_now() + options.delays.reconnect);
    if (!sleep_until_for(label, std::chrono::steady_clock::now() + options.delays.reconnect)) break;
  }
  set_connection(label, ConnectionState::ended, last_error);
}

std::string Runner::Shared::serve_connection(const std::string& label, const http::WebSocketUrl& url,
                                             std::string token) {
  http::WebSocketClient client;
  {
    std::lock_guard lock(mutex);
    if (stopping) return "the runner is stopping";
    clients.emplace(&client, label);
    if (must_leave(label)) client.request_close();
  }
  set_connection(label, ConnectionState::connecting);
  struct Unregister {
    Shared& shared;
    http::WebSocketClient* client;
    ~Unregister() {
      std::lock_guard lock(shared.mutex);
      shared.clients.erase(client);
    }
  } unregister{*this, &client};

  http::WebSocketOptions ws_options;
  ws_options.headers = {{"Authorization", "Bearer " + token}};
  token.clear();
  ws_options.trust = trust;
  ws_options.env = env;
  ws_options.connect_timeout = options.connect_timeout;
  const base::Status connected = client.connect(url, ws_options);
  ws_options.headers.clear();
  if (!connected) {
    if (!is_stopping()) {
      base::log_warn(kLogTarget, "teskaron runner connection failed for " + label + ": " + connected.error());
    }
    return connected.error();
  }
  base::log_info(kLogTarget, "teskaron runner connected for " + label);
  set_connection(label, ConnectionState::connected);

  for (;;) {
    auto message = client.read();
    if (!message) {
      if (client.close_requested()) {
        base::log_info(kLogTarget, "teskaron runner: the connection of " + label + " is closed (" +
                                       (is_revoked(label) ? "its credential was removed" : "paused") + ")");
        return message.error();
      }
      if (!is_stopping()) {
        base::log_warn(kLogTarget, "teskaron runner disconnected for " + label + ": " + message.error());
      }
      return message.error();
    }
    if (!message->text) continue;
    const auto job = parse_runner_job(message->data);
    if (!job || job->type != "job") continue;
    const base::Status outcome = run_job(label, client, *job);
    if (!is_stopping() && leaving(label)) {
      // The job (if it still ran) was cancelled and reported; no further job is read.
      (void)client.close();
      base::log_info(kLogTarget, "teskaron runner: the connection of " + label + " is closed (" +
                                     (is_revoked(label) ? "its credential was removed" : "paused") + ")");
      return "closed";
    }
    if (!outcome) {
      if (!is_stopping()) base::log_warn(kLogTarget, "teskaron runner job channel failed: " + outcome.error());
      return outcome.error();
    }
  }
}

base::Status Runner::Shared::apply_handoff(const RunnerJob& job, as::LocalAgentRun& run) {
  if (run.kind != as::kClaudeCode || run.status != as::kStatusSucceeded) return {};
  as::HandoffOptions handoff = options.handoff;
  handoff.sleep = [this](std::chrono::milliseconds d) { return sleep_for(d); };
  auto handed = as::handoff_claude_session(*sessions, job.session_id, handoff);
  if (!handed) return base::fail(handed.error());
  run = std::move(*handed);
  return {};
}

namespace {

// The job's record takes the run's state; a final one gets its end time once.
void take_run(JobActivity& record, const as::LocalAgentRun& run, WallTime now) {
  record.status = run.status;
  record.error = run.error;
  record.error_code = run.error_code;
  record.handoff_status = run.surface_handoff_status;
  if (is_final_job_status(record.status)) {
    if (!record.ended_at) record.ended_at = now;
    if (run.final_message) record.final_message = base::limited_text(*run.final_message, kJournalFinalMessageBytes);
    if (!record.ended_by) record.ended_by = std::string(kEndedByAgent);
  }
}

}  // namespace

base::Status Runner::Shared::run_job(const std::string& label, http::WebSocketClient& client,
                                     const RunnerJob& job) {
  JobActivity record;
  record.session_id = job.session_id;
  record.label = label;
  record.runtime_kind = job.runtime_kind;
  record.cwd = job.cwd;
  record.prompt = base::first_characters(job.prompt, kPromptCharacters);
  record.status = std::string(as::kStatusStarting);
  record.started_at = wall_now();
  JobTrace trace(options.records ? options.records->open(job.session_id) : nullptr);
  trace.started(job, record);
  auto started = as::start_agent_session(*sessions, job.session_id, job.runtime_kind, job.prompt, job.cwd,
                                         trace.output_observer());
  if (!started) {
    record.status = std::string(as::kStatusFailed);
    record.error = started.error();
    record.ended_at = wall_now();
    record.ended_by = std::string(kEndedByAgent);
    note_job(record, true, trace);
    const base::Status sent = client.send_text(start_failure_event_json(job, started.error()));
    if (!sent) return base::fail(sent.error());
    return {};
  }
  {
    std::lock_guard lock(mutex);
    running_jobs[job.session_id] = label;
  }
  take_run(record, *started, wall_now());
  note_job(record, true, trace, &*started);
  auto outcome = follow_job(label, client, job, std::move(*started), record, trace);
  {
    std::lock_guard lock(mutex);
    running_jobs.erase(job.session_id);
    cancel_requests.erase(job.session_id);
  }
  return outcome;
}

base::Status Runner::Shared::follow_job(const std::string& label, http::WebSocketClient& client,
                                        const RunnerJob& job, as::LocalAgentRun run, JobActivity& record,
                                        JobTrace& trace) {
  // A job that cannot be followed any further is shown as failed.
  const auto gave_up = [&](JobActivity& r, std::optional<std::string> error) {
    if (!is_final_job_status(r.status)) {
      r.status = std::string(as::kStatusFailed);
      r.error = std::move(error);
    }
    if (!r.ended_at) r.ended_at = wall_now();
    if (!r.ended_by) r.ended_by = std::string(kEndedByAgent);
    note_job(r, false, trace, &run);
  };
  if (auto handed = apply_handoff(job, run); !handed) {
    gave_up(record, handed.error());
    return handed;
  }
  // Polls keep to a steady one-per-interval schedule, so the time spent on a snapshot
  // and a send does not add up over a long job.
  auto next_poll = std::chrono::steady_clock::now();
  for (;;) {
    take_run(record, run, wall_now());
    const base::Status sent = client.send_text(event_json(job, run));
    if (!sent) {
      auto cancelled = as::cancel_agent_session(*sessions, job.session_id);
      if (cancelled) run = std::move(*cancelled);
      as::release_agent_session(*sessions, job.session_id);
      if (is_stopping()) {
        // The program is ending (its stop cut the connection), not the gateway.
        record.status = std::string(kStatusInterrupted);
        record.ended_by = std::string(kEndedByProgram);
      } else {
        record.ended_by = std::string(kEndedByConnection);
      }
      take_run(record, run, wall_now());
      if (!is_stopping() && run.status == as::kStatusCancelled) {
        record.error = "the gateway connection failed: " + sent.error();
      }
      gave_up(record, std::nullopt);
      return base::fail(sent.error());
    }
    if (as::is_terminal_status(run.status)) {
      as::release_agent_session(*sessions, job.session_id);
      note_job(record, false, trace, &run);
      return {};
    }
    note_job(record, false, trace, &run);
    next_poll += options.delays.poll;
    // Behind by a whole interval (a slow hand-off or send): a full interval from now.
    if (const auto now = std::chrono::steady_clock::now(); next_poll <= now) next_poll = now + options.delays.poll;
    if (!sleep_until_for(label, next_poll, &job.session_id)) {
      // Cancelled by the user, the pause's "now", the credential's removal or the
      // program's stop: the job ends cancelled, and the gateway hears so.
      record.ended_by = ended_by(label, job.session_id);
      auto cancelled = as::cancel_agent_session(*sessions, job.session_id);
      if (cancelled) run = std::move(*cancelled);
      as::release_agent_session(*sessions, job.session_id);
      const bool stopping_now = record.ended_by == kEndedByProgram;
      if (run.status != as::kStatusCancelled) {
        // It had ended by itself just before.
        if (!stopping_now) record.ended_by = std::string(kEndedByAgent);
      } else if (stopping_now) {
        run.error = std::string(kProgramStoppedError);
      }
      take_run(record, run, wall_now());
      // Here the program ends, not the job: locally it was interrupted.
      if (stopping_now) record.status = std::string(kStatusInterrupted);
      note_job(record, false, trace, &run);
      const base::Status last = client.send_text(event_json(job, run));
      if (!last) return base::fail(last.error());
      if (stopping_now) {
        (void)client.close();
        return base::fail("the runner is stopping");
      }
      return {};
    }
    auto snapshot = as::agent_session_snapshot(*sessions, job.session_id);
    if (!snapshot) {
      gave_up(record, snapshot.error());
      return base::fail(snapshot.error());
    }
    run = std::move(*snapshot);
    if (auto handed = apply_handoff(job, run); !handed) {
      gave_up(record, handed.error());
      return handed;
    }
  }
}

std::unique_ptr<Runner> start(std::shared_ptr<daemon::Daemon> daemon, as::SessionRegistryPtr sessions,
                              RunnerOptions options) {
  std::unique_ptr<Runner> runner(new Runner());
  auto shared = std::make_shared<Runner::Shared>();
  shared->daemon = std::move(daemon);
  shared->sessions = std::move(sessions);
  shared->env = options.env ? options.env : http::process_env();
  shared->options = std::move(options);
  shared->trust = std::make_shared<http::TlsTrust>(shared->options.ca_file);
  shared->activity = shared->options.activity ? shared->options.activity : std::make_shared<ActivityModel>();
  shared->paused = shared->options.paused;
  shared->activity->set_paused(shared->paused);
  Runner::Shared* s = shared.get();
  if (auto started = s->supervisor.spawn("runner supervisor", [s] { s->supervise(); }); !started) {
    base::log_warn(kLogTarget, "teskaron runner: failed to spawn thread: " + started.error());
  }
  runner->shared_ = std::move(shared);
  return runner;
}

Runner::~Runner() { stop(); }

void Runner::stop() { (void)stop(base::TaskGroup::Clock::time_point::max()); }

bool Runner::stop(base::TaskGroup::Clock::time_point deadline) {
  if (!shared_) return true;
  Shared& s = *shared_;
  {
    std::lock_guard lock(s.mutex);
    s.stopping = true;
    // Idle connections end now; one running a job first tells the gateway of its end.
    std::set<std::string> busy;
    for (const auto& [session, label] : s.running_jobs) busy.insert(label);
    for (auto& [client, label] : s.clients) {
      if (!busy.contains(label)) client->cancel();
    }
  }
  s.wake.notify_all();
  s.supervisor.request_stop();
  // Once the supervisor has ended nothing adds workers any more; should it not end in
  // time, the workers are refused from now on.
  const bool supervisor_ended = s.supervisor.wait(deadline);
  s.workers.request_stop();
  // A gateway that does not take the last event or the close frame in time has its
  // connection cut, early enough for the workers to end by the deadline.
  const auto cut_at = deadline == base::TaskGroup::Clock::time_point::max()
                          ? base::TaskGroup::Clock::now() + kJobReportAtStop
                          : deadline - kStopCutMargin;
  bool workers_ended = s.workers.wait(cut_at);
  if (!workers_ended) {
    {
      std::lock_guard lock(s.mutex);
      for (auto& [client, label] : s.clients) client->cancel();
    }
    workers_ended = s.workers.wait(deadline);
  }
  if (supervisor_ended && workers_ended) return true;
  base::log_warn(kLogTarget, "teskaron runner: threads still running at stop: " +
                                 std::to_string(s.supervisor.running() + s.workers.running()));
  return false;
}

std::size_t Runner::worker_threads() const {
  if (!shared_) return 0;
  return shared_->workers.running();
}

ActivitySnapshot Runner::activity() const {
  if (!shared_) return {};
  return shared_->activity->snapshot();
}

base::Status Runner::cancel_job(const std::string& session_id, std::string_view ended_by) {
  if (!shared_) return base::fail("실행 중인 작업이 아닙니다: " + session_id);
  Shared& s = *shared_;
  {
    std::lock_guard lock(s.mutex);
    if (!s.running_jobs.contains(session_id)) return base::fail("실행 중인 작업이 아닙니다: " + session_id);
    s.cancel_requests.emplace(session_id, std::string(ended_by));
  }
  s.wake.notify_all();
  return {};
}

void Runner::set_paused(bool paused, bool now) {
  if (!shared_) return;
  Shared& s = *shared_;
  {
    std::lock_guard lock(s.mutex);
    // "Now" on a pause already waiting for its jobs still stops them.
    if (paused && now) {
      for (const auto& [session, label] : s.running_jobs) s.cancel_requests.emplace(session, std::string(kEndedByPause));
    }
    if (s.paused == paused) {
      if (now) s.wake.notify_all();
      return;
    }
    s.paused = paused;
    s.kick = true;
    // Idle connections close now; one running a job closes once the job has ended.
    if (paused) {
      std::set<std::string> busy;
      for (const auto& [session, label] : s.running_jobs) busy.insert(label);
      for (auto& [client, label] : s.clients) {
        if (!busy.contains(label)) client->request_close();
      }
    }
  }
  s.wake.notify_all();
  // Read again: of two switches at once, the model shows the one that won.
  bool shown;
  {
    std::lock_guard lock(s.mutex);
    shown = s.paused;
  }
  s.activity->set_paused(shown);
  base::log_info(kLogTarget, paused ? "teskaron runner: paused" : "teskaron runner: resumed");
}

void Runner::credentials_changed() {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->kick = true;
  }
  shared_->wake.notify_all();
}

bool Runner::paused() const {
  if (!shared_) return false;
  std::lock_guard lock(shared_->mutex);
  return shared_->paused;
}

}  // namespace app_lib::runner
