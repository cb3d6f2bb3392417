// The runner: one WebSocket connection to the service's gateway per stored credential,
// over which jobs arrive and run one after another as local agent sessions, their
// progress streamed back as events every second and their end as soon as it comes
// (runner/job_follower.h). The connection is read while a job runs.
//
// Thread contract: `start` and `Runner::stop` are called by the owner (the application's
// owner object) from one thread. The runner runs a supervisor thread and one worker
// thread per credential label, in task groups it owns and waits for. Workers share the worker
// set (one lock, held for one insert or removal at a time) and the session registry.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_sessions/handoff.h"
#include "agent_sessions/sessions.h"
#include "base/problems.h"
#include "base/task_group.h"
#include "base/service_settings.h"
#include "daemon/daemon.h"
#include "http/websocket_client.h"
#include "runner/activity.h"
#include "runner/job_record.h"
#include "runner/record_text.h"
#include "runner/policy.h"

namespace app_lib::runner {

// The target of the runner's diagnostic records.
inline constexpr std::string_view kLogTarget = "app_lib::runner";

// The gateway address: `runner_remote` (TESKARON_RUNNER_REMOTE) unchanged when set;
// otherwise the MCP address without one trailing "/mcp", its http(s) scheme turned into
// ws(s), followed by "/runner".
std::string gateway_url(const std::optional<std::string>& runner_remote, const std::string& mcp_url);

struct RunnerDelays {
  std::chrono::milliseconds supervisor_interval{2000};  // between reads of the credentials
  std::chrono::milliseconds reconnect{3000};            // after a failure or disconnection
  std::chrono::milliseconds invalid_url{5000};          // after an invalid gateway URL
  std::chrono::milliseconds poll{1000};                 // between events of a running job
  std::chrono::milliseconds policy_minute{60000};       // a minute of the policy's time limits
};

struct RunnerOptions {
  base::ServiceSettings settings = base::ServiceSettings::builtin();
  // Reads TESKARON_RUNNER_REMOTE, TESKARON_MCP_REMOTE and the proxy variables; null:
  // the process environment.
  http::EnvLookup env;
  // PEM file of the trusted authorities for wss://; empty: the system's certificates.
  std::string ca_file;
  RunnerDelays delays;
  // For the hand-off of succeeded Claude runs; its `sleep` is the runner's own, which
  // ends early when the runner stops.
  agent_sessions::HandoffOptions handoff;
  std::chrono::milliseconds connect_timeout{30000};
  // The (label, token) pairs; null: `Daemon::runner_credentials` of the runner's daemon.
  std::function<std::vector<daemon::RunnerCredential>()> credentials;
  // Where the connections and jobs are shown; null: a model of the runner's own.
  std::shared_ptr<ActivityModel> activity;
  // Where each job's start and end are recorded; null: nowhere.
  std::shared_ptr<const ActivityJournal> journal;
  // Where each job's record is kept (jobs/<session id>.jsonl); null: nowhere.
  std::shared_ptr<JobRecords> records;
  // The time of the activity records; null: the system clock.
  WallClock now;
  // Starts paused: no connection until set_paused(false).
  bool paused = false;
  // The owner's job policy, read at each job's start; null: the defaults (every job starts).
  std::shared_ptr<const PolicyStore> policy;
  // Whether Teskaron was enabled in a folder; null: has_teskaron_entry.
  EnabledFolderTest enabled_folder;
  // Where an agent program a job asked for and that cannot be found is shown; null: nowhere.
  std::shared_ptr<base::ProblemList> problems;
};

// The defaults with the given service addresses.
RunnerOptions options_for(const base::ServiceSettings& settings);

class Runner {
 public:
  // Stops the runner (see stop).
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Interrupts every wait and closes every idle connection (without a close frame); a
  // job still running is cancelled, its final "cancelled" event (kProgramStoppedError)
  // sent while its connection works and the connection closed with a close frame, the
  // job recorded as interrupted. What has not ended shortly before `deadline` has its
  // connection cut. Waits until `deadline` for the supervisor and the workers to end;
  // true when they all have. Idempotent.
  bool stop(base::TaskGroup::Clock::time_point deadline);
  // stop() without a deadline.
  void stop();

  // Worker threads not yet ended (diagnostics, tests).
  std::size_t worker_threads() const;

  // Any thread. The connections and recent jobs.
  ActivitySnapshot activity() const;
  // Any thread. Cancels the running job `session_id`: the gateway receives its final
  // "cancelled" event; the connection stays. `ended_by` is recorded as who ended it.
  base::Status cancel_job(const std::string& session_id, std::string_view ended_by = kEndedByUser);
  // Any thread. Paused, the runner takes no job and holds no gateway connection: idle
  // connections close with a close frame at once; a running job finishes and reports as
  // usual, then its connection closes; none is opened until it is resumed, which
  // reconnects at once. `now` also cancels the running jobs (recorded as ended by the
  // pause).
  void set_paused(bool paused, bool now = false);
  bool paused() const;
  // Any thread. The stored credentials changed: the supervisor reads them again now
  // instead of at its next pass.
  void credentials_changed();
  // Any thread. The job policy changed: each running job that the new policy would not
  // let start is marked so (it runs on); new jobs meet the new policy anyway.
  void policy_changed();

  struct Shared;

 private:
  friend std::unique_ptr<Runner> start(std::shared_ptr<daemon::Daemon>, agent_sessions::SessionRegistryPtr,
                                       RunnerOptions);
  Runner() = default;
  std::shared_ptr<Shared> shared_;
};

// Starts the supervisor thread and returns at once. The first pass over the credentials
// runs immediately, then every supervisor interval.
std::unique_ptr<Runner> start(std::shared_ptr<daemon::Daemon> daemon, agent_sessions::SessionRegistryPtr sessions,
                              RunnerOptions options = {});

}  // namespace app_lib::runner
