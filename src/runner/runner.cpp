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
#include "runner/job_follower.h"
#include "runner/runner_shared.h"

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


std::optional<PolicyRefusal> Runner::Shared::admit(const RunnerJob& job, std::optional<RunnerPolicy>& in_force) {
  RunnerPolicy policy;
  if (options.policy) {
    auto current = options.policy->current();
    if (!current) return PolicyRefusal{std::string(kRulePolicyFile), current.error()};
    policy = std::move(*current);
  }
  in_force = policy;
  const PolicyJob asked{job.runtime_kind, job.cwd};
  // The folder is resolved and the agents' files read before the lock is taken.
  PolicyPlace place = check_place(policy, asked, options.enabled_folder);
  if (place.refusal) return place.refusal;
  std::lock_guard lock(mutex);
  std::vector<std::string> running;
  for (const auto& [id, a] : admitted) {
    if (id != job.session_id) running.push_back(a.folder);
  }
  if (auto full = check_capacity(policy, place.folder, running)) return full;
  admitted[job.session_id] = Admitted{std::move(place.folder), asked, std::move(policy), std::chrono::steady_clock::now()};
  return std::nullopt;
}

void Runner::Shared::discharge(const std::string& session_id) {
  std::lock_guard lock(mutex);
  admitted.erase(session_id);
  stop_reasons.erase(session_id);
  outside_policy.erase(session_id);
}

void Runner::Shared::check_time_limits(const std::string& session_id) {
  std::optional<RunnerPolicy> policy;
  std::chrono::steady_clock::time_point since;
  {
    std::lock_guard lock(mutex);
    const auto it = admitted.find(session_id);
    if (it == admitted.end() || (!it->second.policy.max_run_minutes && !it->second.policy.max_silent_minutes)) return;
    policy = it->second.policy;
    since = it->second.since;
  }
  const auto now = std::chrono::steady_clock::now();
  auto heard = since;
  if (auto process = sessions->find(session_id)) {
    const std::int64_t last = process->last_output.load(std::memory_order_relaxed);
    if (last != 0) heard = std::max(heard, std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last)));
  }
  auto passed = check_time(*policy, now - since, now - heard, options.delays.policy_minute);
  if (!passed) return;
  {
    std::lock_guard lock(mutex);
    if (!running_jobs.contains(session_id)) return;
    // A job someone already ends is theirs to end.
    if (!cancel_requests.emplace(session_id, std::string(kEndedByLimit)).second) return;
    stop_reasons.emplace(session_id, std::move(*passed));
  }
  wake.notify_all();
}

void Runner::Shared::name_stop_reason(const std::string& session_id, as::LocalAgentRun& run, JobActivity& record) {
  std::optional<PolicyRefusal> reason;
  {
    std::lock_guard lock(mutex);
    if (const auto it = stop_reasons.find(session_id); it != stop_reasons.end()) reason = it->second;
  }
  if (!reason || run.status != as::kStatusCancelled || record.ended_by != kEndedByLimit) return;
  base::log_info(kLogTarget, "teskaron runner: job " + session_id + " stopped: " + reason->message);
  run.error = reason->message;
  record.error = reason->message;
  record.policy_rule = reason->rule;
}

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

    bool refused = false;
    const std::string ended = serve_connection(label, *url, std::move(*token), refused);
    if (leaving(label)) break;
    // The connection is dropped (no close frame); the next attempt comes after the delay.
    set_connection(label, ConnectionState::retrying, ended, wall_now() + options.delays.reconnect, refused);
    if (!sleep_until_for(label, std::chrono::steady_clock::now() + options.delays.reconnect)) break;
  }
  set_connection(label, ConnectionState::ended, last_error);
}

std::string Runner::Shared::serve_connection(const std::string& label, const http::WebSocketUrl& url,
                                             std::string token, bool& refused) {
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
    refused = connected.code() == http::WebSocketError::credential_refused;
    return (refused ? "워크스페이스 연결이 거부되었습니다: " : "게이트웨이에 연결하지 못했습니다: ") + connected.error();
  }
  base::log_info(kLogTarget, "teskaron runner connected for " + label);
  set_connection(label, ConnectionState::connected);

  // Jobs that arrived while another ran; they come before anything read later.
  HeldJobs held;
  for (;;) {
    RunnerJob job;
    if (!held.jobs.empty()) {
      job = std::move(held.jobs.front());
      held.jobs.pop_front();
      if (held.jobs.empty()) held.bytes = 0;
    } else {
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
        return "게이트웨이와의 연결이 끊겼습니다: " + message.error();
      }
      if (!message->text) continue;
      auto parsed = parse_runner_job(message->data);
      if (!parsed || parsed->type != "job") continue;
      job = std::move(*parsed);
    }
    const base::Status outcome = run_job(*this, label, client, job, held);
    if (!is_stopping() && leaving(label)) {
      // The job (if it still ran) was cancelled and reported; no further job is read,
      // and those held are dropped with the connection.
      (void)client.close();
      base::log_info(kLogTarget, "teskaron runner: the connection of " + label + " is closed (" +
                                     (is_revoked(label) ? "its credential was removed" : "paused") + ")");
      return "closed";
    }
    if (!outcome) {
      if (!is_stopping()) base::log_warn(kLogTarget, "teskaron runner job channel failed: " + outcome.error());
      return "작업을 보고하지 못해 연결을 다시 엽니다: " + outcome.error();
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
  s.wake_all();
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
  s.wake_all();
  return {};
}

void Runner::set_paused(bool paused, bool now) {
  if (!shared_) return;
  Shared& s = *shared_;
  bool unchanged = false;
  {
    std::lock_guard lock(s.mutex);
    // "Now" on a pause already waiting for its jobs still stops them.
    if (paused && now) {
      for (const auto& [session, label] : s.running_jobs) s.cancel_requests.emplace(session, std::string(kEndedByPause));
    }
    unchanged = s.paused == paused;
  }
  if (unchanged) {
    if (now) s.wake_all();
    return;
  }
  {
    std::lock_guard lock(s.mutex);
    if (s.paused == paused) return;  // another switch came first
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
  s.wake_all();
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

void Runner::policy_changed() {
  if (!shared_ || !shared_->options.policy) return;
  Shared& s = *shared_;
  auto policy = s.options.policy->current();
  std::vector<std::pair<std::string, PolicyJob>> running;
  {
    std::lock_guard lock(s.mutex);
    for (const auto& [id, a] : s.admitted) running.emplace_back(id, a.job);
  }
  std::map<std::string, std::string> outside;
  for (const auto& [id, job] : running) {
    // What would keep the job from starting now, other than the jobs running beside it.
    if (!policy) {
      outside.emplace(id, policy.error());
    } else if (auto place = check_place(*policy, job, s.options.enabled_folder); place.refusal) {
      outside.emplace(id, place.refusal->message);
    }
  }
  {
    std::lock_guard lock(s.mutex);
    for (const auto& [id, job] : running) {
      if (!s.admitted.contains(id)) continue;  // ended meanwhile
      if (auto it = outside.find(id); it != outside.end()) {
        s.outside_policy[id] = it->second;
      } else {
        s.outside_policy.erase(id);
      }
    }
  }
  // The rows of running jobs show it now, not only at their next event.
  for (const auto& [id, job] : running) {
    std::optional<std::string> mark;
    {
      std::lock_guard lock(s.mutex);
      if (!s.admitted.contains(id)) continue;
      if (auto it = s.outside_policy.find(id); it != s.outside_policy.end()) mark = it->second;
    }
    s.activity->mark_outside_policy(id, std::move(mark));
  }
}

bool Runner::paused() const {
  if (!shared_) return false;
  std::lock_guard lock(shared_->mutex);
  return shared_->paused;
}

}  // namespace app_lib::runner
