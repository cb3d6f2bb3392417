#include "runner/job_follower.h"

#include <chrono>
#include <optional>
#include <utility>

#include "agent_sessions/handoff.h"
#include "agent_sessions/sessions.h"
#include "base/log.h"

namespace app_lib::runner {

namespace as = agent_sessions;
using Clock = std::chrono::steady_clock;

namespace {

// The job's record takes the run's state; a final one gets its end time once.
void take_run(JobActivity& record, const as::LocalAgentRun& run, WallTime now) {
  record.status = run.status;
  record.error = run.error;
  record.error_code = run.error_code;
  record.handoff_status = run.surface_handoff_status;
  record.sign_in_url = run.auth_url;
  record.sign_in_code = run.auth_user_code;
  if (is_final_job_status(record.status)) {
    if (!record.ended_at) record.ended_at = now;
    if (run.final_message) record.final_message = base::limited_text(*run.final_message, kJournalFinalMessageBytes);
    if (!record.ended_by) record.ended_by = std::string(kEndedByAgent);
  }
}

class JobFollower {
 public:
  JobFollower(Runner::Shared& shared, const std::string& label, http::WebSocketClient& client,
              const RunnerJob& job, HeldJobs& held, JobActivity& record, JobTrace& trace)
      : s_(shared), label_(label), client_(client), job_(job), held_(held), record_(record), trace_(trace) {}

  // Follows the started session from its first run to its end.
  base::Status follow(as::LocalAgentRun run);

 private:
  // Why a wait ended.
  enum class Woke {
    tick,     // its deadline came
    changed,  // the session's status changed
    end,      // the job has to end: cancelled, its credential removed, the runner stops
    broken,   // the connection failed (broken_ says how)
  };

  // Waits until `deadline`, reading the connection, for one of the reasons above.
  Woke wait_until(Clock::time_point deadline);
  // The hand-off's sleep: the connection is read meanwhile. False when the runner stops
  // or the connection fails.
  bool pause_for(std::chrono::milliseconds d);
  // Reads the connection until `deadline` or a wake; false when it failed.
  bool read_connection(Clock::time_point deadline);
  void hold(const http::WebSocketMessage& message);
  // Called from the session's threads.
  void session_changed();

  base::Status apply_handoff(as::LocalAgentRun& run);
  // The job cannot be followed any further: it is shown as failed.
  void give_up(std::optional<std::string> error, const as::LocalAgentRun& run);
  // Ends the job on request (see Woke::end) and tells the gateway.
  base::Status end_on_request(as::LocalAgentRun& run);
  // The connection cannot carry the job's events any more (a failed send, a close or a
  // drop): the agent is stopped and the job ends with the channel error.
  base::Status connection_lost(as::LocalAgentRun& run, const std::string& error);

  Runner::Shared& s_;
  const std::string& label_;
  http::WebSocketClient& client_;
  const RunnerJob& job_;
  HeldJobs& held_;
  JobActivity& record_;
  JobTrace& trace_;
  // Whether the connection is read while waiting (not once held_ is full).
  bool reading_ = true;
  // Set by session_changed under the runner's lock, taken by wait_until.
  bool changed_ = false;
  std::optional<std::string> broken_;
};

void JobFollower::session_changed() {
  {
    std::lock_guard lock(s_.mutex);
    changed_ = true;
  }
  s_.wake.notify_all();
  client_.wake();
}

void JobFollower::hold(const http::WebSocketMessage& message) {
  if (!message.text) return;
  auto job = parse_runner_job(message.data);
  if (!job || job->type != "job") return;
  held_.jobs.push_back(std::move(*job));
  held_.bytes += message.data.size();
  if (!held_.full()) return;
  reading_ = false;
  base::log_warn(kLogTarget, "teskaron runner: " + std::to_string(held_.jobs.size()) + " jobs of " + label_ +
                                 " wait for the running one; the connection is read again when it ends");
}

bool JobFollower::read_connection(Clock::time_point deadline) {
  auto message = client_.read_until(deadline);
  if (!message) {
    broken_ = message.error();
    return false;
  }
  if (*message) hold(**message);
  return true;
}

JobFollower::Woke JobFollower::wait_until(Clock::time_point deadline) {
  // Under the runner's lock.
  const auto reason = [&]() -> std::optional<Woke> {
    if (s_.job_must_end(label_, job_.session_id)) return Woke::end;
    if (changed_) {
      changed_ = false;
      return Woke::changed;
    }
    return std::nullopt;
  };
  for (;;) {
    {
      std::unique_lock lock(s_.mutex);
      if (auto woke = reason()) return *woke;
      if (Clock::now() >= deadline) return Woke::tick;
      if (!reading_) {
        // The connection waits unread: only the runner's condition wakes this wait.
        s_.wake.wait_until(lock, deadline,
                           [&] { return s_.job_must_end(label_, job_.session_id) || changed_; });
        continue;
      }
    }
    if (!read_connection(deadline)) return Woke::broken;
  }
}

bool JobFollower::pause_for(std::chrono::milliseconds d) {
  const auto deadline = Clock::now() + d;
  while (Clock::now() < deadline) {
    if (s_.is_stopping() || broken_) return false;
    if (reading_) {
      if (!read_connection(deadline)) return false;
    } else if (!s_.sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()))) {
      return false;
    }
  }
  return !s_.is_stopping();
}

base::Status JobFollower::apply_handoff(as::LocalAgentRun& run) {
  if (run.kind != as::kClaudeCode || run.status != as::kStatusSucceeded) return {};
  as::HandoffOptions handoff = s_.options.handoff;
  handoff.sleep = [this](std::chrono::milliseconds d) { return pause_for(d); };
  auto handed = as::handoff_claude_session(*s_.sessions, job_.session_id, handoff);
  if (!handed) return base::fail(handed.error());
  run = std::move(*handed);
  return {};
}

void JobFollower::give_up(std::optional<std::string> error, const as::LocalAgentRun& run) {
  if (!is_final_job_status(record_.status)) {
    record_.status = std::string(as::kStatusFailed);
    record_.error = std::move(error);
  }
  if (!record_.ended_at) record_.ended_at = s_.wall_now();
  if (!record_.ended_by) record_.ended_by = std::string(kEndedByAgent);
  s_.note_job(record_, false, trace_, &run);
}

base::Status JobFollower::connection_lost(as::LocalAgentRun& run, const std::string& error) {
  auto cancelled = as::cancel_agent_session(*s_.sessions, job_.session_id);
  if (cancelled) run = std::move(*cancelled);
  as::release_agent_session(*s_.sessions, job_.session_id);
  const bool stopping = s_.is_stopping();
  if (stopping) {
    // The program is ending (its stop cut the connection), not the gateway.
    record_.status = std::string(kStatusInterrupted);
    record_.ended_by = std::string(kEndedByProgram);
  } else {
    record_.ended_by = std::string(kEndedByConnection);
  }
  take_run(record_, run, s_.wall_now());
  if (!stopping && run.status == as::kStatusCancelled) record_.error = "the gateway connection failed: " + error;
  give_up(std::nullopt, run);
  return base::fail(error);
}

base::Status JobFollower::end_on_request(as::LocalAgentRun& run) {
  record_.ended_by = s_.ended_by(label_, job_.session_id);
  auto cancelled = as::cancel_agent_session(*s_.sessions, job_.session_id);
  if (cancelled) run = std::move(*cancelled);
  as::release_agent_session(*s_.sessions, job_.session_id);
  const bool stopping_now = record_.ended_by == kEndedByProgram;
  s_.name_stop_reason(job_.session_id, run, record_);
  if (run.status != as::kStatusCancelled) {
    // It had ended by itself just before.
    if (!stopping_now) record_.ended_by = std::string(kEndedByAgent);
  } else if (stopping_now) {
    run.error = std::string(kProgramStoppedError);
  }
  take_run(record_, run, s_.wall_now());
  // Here the program ends, not the job: locally it was interrupted.
  if (stopping_now) record_.status = std::string(kStatusInterrupted);
  s_.note_job(record_, false, trace_, &run);
  const base::Status last = client_.send_text(event_json(job_, run));
  if (!last) return base::fail(last.error());
  if (stopping_now) {
    (void)client_.close();
    return base::fail("the runner is stopping");
  }
  return {};
}

base::Status JobFollower::follow(as::LocalAgentRun run) {
  // From here on every change of the session's status wakes the wait below; one made
  // before the watch was set is found by the look right after the first event.
  auto watch = as::watch_agent_session(*s_.sessions, job_.session_id, [this] { session_changed(); });
  if (!watch) base::log_warn(kLogTarget, "teskaron runner: the job's session cannot be watched: " + watch.error());
  bool look_now = true;

  if (auto handed = apply_handoff(run); !handed) {
    give_up(handed.error(), run);
    return handed;
  }
  if (broken_) return connection_lost(run, *broken_);
  // The events keep to a steady one-per-interval schedule, so the time spent on a
  // snapshot and a send does not add up over a long job.
  auto next_tick = Clock::now();
  for (;;) {
    take_run(record_, run, s_.wall_now());
    if (const base::Status sent = client_.send_text(event_json(job_, run)); !sent) {
      return connection_lost(run, sent.error());
    }
    if (as::is_terminal_status(run.status)) {
      as::release_agent_session(*s_.sessions, job_.session_id);
      s_.note_job(record_, false, trace_, &run);
      return {};
    }
    s_.note_job(record_, false, trace_, &run);
    next_tick += s_.options.delays.poll;
    // Behind by a whole interval (a slow hand-off or send): a full interval from now.
    if (const auto now = Clock::now(); next_tick <= now) next_tick = now + s_.options.delays.poll;

    // A job past a time limit ends here as a cancelled one does.
    s_.check_time_limits(job_.session_id);
    // Until the next tick. A change of the session is looked at at once, but only an
    // end is sent before the tick: the gateway hears of a job once a second while it
    // runs, and of its end without delay.
    for (;;) {
      const Woke woke = look_now ? Woke::changed : wait_until(next_tick);
      look_now = false;
      if (woke == Woke::broken) return connection_lost(run, *broken_);
      // Cancelled by the user, the pause's "now", the credential's removal or the
      // program's stop: the job ends cancelled, and the gateway hears so.
      if (woke == Woke::end) return end_on_request(run);
      auto snapshot = as::agent_session_snapshot(*s_.sessions, job_.session_id);
      if (!snapshot) {
        give_up(snapshot.error(), run);
        return base::fail(snapshot.error());
      }
      run = std::move(*snapshot);
      if (auto handed = apply_handoff(run); !handed) {
        give_up(handed.error(), run);
        return handed;
      }
      if (broken_) return connection_lost(run, *broken_);
      if (woke == Woke::tick || as::is_terminal_status(run.status)) break;
    }
  }
}

}  // namespace

base::Status run_job(Runner::Shared& s, const std::string& label, http::WebSocketClient& client,
                     const RunnerJob& job, HeldJobs& held) {
  JobActivity record;
  record.session_id = job.session_id;
  record.label = label;
  record.runtime_kind = job.runtime_kind;
  record.cwd = job.cwd;
  record.prompt = base::first_characters(job.prompt, kPromptCharacters);
  record.status = std::string(as::kStatusStarting);
  record.started_at = s.wall_now();
  std::optional<RunnerPolicy> in_force;
  const auto refused = s.admit(job, in_force);
  if (in_force) record.policy = policy_json(*in_force);
  JobTrace trace(s.options.records ? s.options.records->open(job.session_id) : nullptr);
  trace.started(job, record);
  if (refused) {
    // Nothing starts: no child, no probe, no file in the folder.
    record.status = std::string(as::kStatusFailed);
    record.error = refused->message;
    record.policy_rule = refused->rule;
    record.ended_at = s.wall_now();
    record.ended_by = std::string(kEndedByPolicy);
    base::log_info(kLogTarget, "teskaron runner: job " + job.session_id + " refused: " + refused->message);
    s.note_job(record, true, trace);
    const base::Status sent = client.send_text(start_failure_event_json(job, refused->message));
    if (!sent) return base::fail(sent.error());
    return {};
  }
  // Counted as running (for the policy) until it ends, however it ends.
  struct Discharge {
    Runner::Shared& shared;
    const std::string& session_id;
    ~Discharge() { shared.discharge(session_id); }
  } discharge_at_end{s, job.session_id};
  auto started = as::start_agent_session(*s.sessions, job.session_id, job.runtime_kind, job.prompt, job.cwd,
                                         trace.output_observer());
  s.note_agent_found(job.runtime_kind, started.ok() || started.code() != as::DiscoveryError::agent_not_found);
  if (!started) {
    record.status = std::string(as::kStatusFailed);
    record.error = started.error();
    record.ended_at = s.wall_now();
    record.ended_by = std::string(kEndedByAgent);
    s.note_job(record, true, trace);
    const base::Status sent = client.send_text(start_failure_event_json(job, started.error()));
    if (!sent) return base::fail(sent.error());
    return {};
  }
  {
    std::lock_guard lock(s.mutex);
    s.running_jobs[job.session_id] = label;
  }
  // The journal's first record names the agent's process: should the program die, its
  // next start ends the agent it left behind.
  record.agent = as::agent_session_process(*s.sessions, job.session_id);
  take_run(record, *started, s.wall_now());
  s.note_job(record, true, trace, &*started);
  JobFollower follower(s, label, client, job, held, record, trace);
  auto outcome = follower.follow(std::move(*started));
  {
    std::lock_guard lock(s.mutex);
    s.running_jobs.erase(job.session_id);
    s.cancel_requests.erase(job.session_id);
  }
  return outcome;
}

}  // namespace app_lib::runner
