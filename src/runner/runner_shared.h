// Inside the runner: the state its supervisor, its workers and their job followers share
// (runner.cpp, job_follower.cpp). Not for use outside the runner module.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/task_group.h"
#include "base/text.h"
#include "runner/job.h"
#include "runner/job_record.h"
#include "runner/policy.h"
#include "runner/record_text.h"
#include "runner/runner.h"

namespace app_lib::runner {

struct Runner::Shared {
  std::shared_ptr<daemon::Daemon> daemon;
  agent_sessions::SessionRegistryPtr sessions;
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
  // Jobs the policy let start, until they end: what "at once" counts.
  struct Admitted {
    std::string folder;  // canonical
    PolicyJob job;
    RunnerPolicy policy;  // in force at its start: its time limits hold for it
    std::chrono::steady_clock::time_point since;
  };
  std::map<std::string, Admitted> admitted;           // session id ->
  std::map<std::string, PolicyRefusal> stop_reasons;  // session ids stopped at a time limit
  // Running jobs that the policy as changed since their start would refuse: why.
  std::map<std::string, std::string> outside_policy;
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

  // Wakes every wait of the runner's threads: those on the condition, and the job
  // followers waiting on their connections. Not under the lock.
  void wake_all() {
    wake.notify_all();
    std::lock_guard lock(mutex);
    for (auto& [client, label] : clients) client->wake();
  }

  bool leaving(const std::string& label) const {
    std::lock_guard lock(mutex);
    return must_leave(label);
  }

  WallTime wall_now() const { return options.now ? options.now() : std::chrono::system_clock::now(); }

  void set_connection(const std::string& label, ConnectionState state, std::optional<std::string> error = {},
                      std::optional<WallTime> next_attempt = {}, bool refused = false) {
    activity->set_connection(ConnectionActivity{.label = label,
                                                .state = state,
                                                .since = wall_now(),
                                                .next_attempt = next_attempt,
                                                .last_error = std::move(error),
                                                .refused = refused});
  }

  // An agent program a job asked for that is nowhere to be found is a problem until a job
  // of that kind starts.
  void note_agent_found(const std::string& kind, bool found) {
    if (!options.problems) return;
    if (found) return options.problems->clear(base::problem::kAgentNotFound, kind);
    const std::string program = kind == agent_sessions::kCodexApp ? "codex" : "claude";
    std::string places;
    for (const auto& p : agent_sessions::searched_places(sessions->environment())) {
      places += (places.empty() ? "" : ", ") + p;
    }
    base::Problem p;
    p.code = std::string(base::problem::kAgentNotFound);
    p.subject = kind;
    p.message = "작업에 필요한 " + program + " 실행 파일을 찾지 못했습니다: 찾아본 곳: " + places;
    p.remedy = program + "을(를) 설치하거나, 설치한 폴더를 PATH에 더해 주세요 (systemd 서비스에서는 "
               "systemctl --user edit teskaron 으로 Environment=PATH=...).";
    options.problems->raise(std::move(p));
  }

  // Shows the job's new state; its start and its end go to the journal first, so that
  // whatever is shown has been recorded, and to its trace (`run`: its last run, if any).
  // A job shown as ended can no longer be cancelled.
  void note_job(const JobActivity& record, bool first, JobTrace& trace, const agent_sessions::LocalAgentRun* run = nullptr) {
    const bool final = is_final_job_status(record.status);
    if (final) {
      trace.ended(record, run);
    } else if (!first) {
      trace.follow(record, run);
    }
    if (options.journal && (first || final)) {
      if (auto s = options.journal->append(record); !s) base::log_warn(kLogTarget, "teskaron runner: " + s.error());
    }
    JobActivity shown = record;
    {
      std::lock_guard lock(mutex);
      if (final) {
        running_jobs.erase(record.session_id);
        cancel_requests.erase(record.session_id);
      } else if (const auto it = outside_policy.find(record.session_id); it != outside_policy.end()) {
        shown.outside_policy = it->second;
      }
    }
    activity->put_job(shown);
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
  // `refused`: the gateway refused the credential.
  std::string serve_connection(const std::string& label, const http::WebSocketUrl& url, std::string token,
                               bool& refused);
  // Ends the workers of labels that are no longer stored.
  void revoke_missing(const std::vector<daemon::RunnerCredential>& stored);

  // The job policy (policy.h) ------------------------------------------------------
  // Checks a job arriving: nothing when it may start, and it counts as running until
  // `discharge`; otherwise why not. `in_force` receives the policy it met, if it could
  // be read.
  std::optional<PolicyRefusal> admit(const RunnerJob& job, std::optional<RunnerPolicy>& in_force);
  void discharge(const std::string& session_id);
  // A job past a time limit of its policy is asked to stop, as the user's cancel does.
  void check_time_limits(const std::string& session_id);
  // A job stopped at a time limit: its run and record name the limit.
  void name_stop_reason(const std::string& session_id, agent_sessions::LocalAgentRun& run, JobActivity& record);
};

}  // namespace app_lib::runner
