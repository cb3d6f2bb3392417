// What the runner does, for the people whose machine it runs on: the state of each
// gateway connection and the recent jobs, kept in one model that the window, the tray and
// the terminal commands read through snapshots; and the journal that keeps the jobs
// across restarts (activity.jsonl in the per-application folder).
//
// Thread contract: the model's writers are the runner's threads; `snapshot` may be called
// from any thread. The observer is called on the writer's thread after the model's lock is
// released, once per change. The journal's functions may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/subprocess.h"

namespace app_lib::runner {

using WallTime = std::chrono::system_clock::time_point;
// The wall clock of the activity records; tests substitute their own.
using WallClock = std::function<WallTime()>;

enum class ConnectionState { connecting, connected, retrying, ended };
std::string_view connection_state_name(ConnectionState state);

struct ConnectionActivity {
  std::string label;
  ConnectionState state = ConnectionState::connecting;
  // Connected: since when. Connecting again or retrying after a failure: since the first
  // failure of the streak (the model keeps it), so it tells how long the service has
  // been out of reach.
  WallTime since;
  std::optional<WallTime> next_attempt;  // retrying: when the next attempt comes
  std::optional<std::string> last_error;
  // The gateway refused the credential at the last attempt (401 or 403).
  bool refused = false;

  bool operator==(const ConnectionActivity&) const = default;
};

// The status of a job that was running when the program last stopped.
inline constexpr std::string_view kStatusInterrupted = "interrupted";
// How much of a job's prompt is kept, in characters.
inline constexpr std::size_t kPromptCharacters = 200;
// How much of a job's final message the journal keeps, in bytes (cut on a character
// boundary).
inline constexpr std::size_t kJournalFinalMessageBytes = 64 * 1024;

struct JobActivity {
  std::string session_id;
  std::string label;  // the credential whose connection brought it
  std::string runtime_kind;
  std::string cwd;
  std::string prompt;  // the first kPromptCharacters characters
  std::string status;  // a run status, or kStatusInterrupted
  WallTime started_at;
  std::optional<WallTime> ended_at;
  std::optional<std::string> error;
  std::optional<std::string> error_code;
  std::optional<std::string> handoff_status;
  std::optional<std::string> final_message;  // at most kJournalFinalMessageBytes
  std::optional<std::string> ended_by;       // who or what ended it (record_text.h)
  // The job's agent process, kept in the journal only: a job the journal still shows as
  // running when the program starts again may have left it behind.
  std::optional<base::ProcessIdentity> agent;
  // The job policy in force when the job arrived (policy_json); null when it could not
  // be read, or the runner has no policy.
  base::Json policy;
  // The rule of the policy that refused the job or stopped it (its error says how).
  std::optional<std::string> policy_rule;
  // While it runs: why the policy as changed since its start would not let it start now.
  std::optional<std::string> outside_policy;
  // A Codex job waiting for its sign-in: where and with which code (not journalled).
  std::optional<std::string> sign_in_url;
  std::optional<std::string> sign_in_code;

  bool operator==(const JobActivity&) const = default;
};

// Whether `status` ends a job: succeeded, failed, cancelled or interrupted.
bool is_final_job_status(std::string_view status);

struct ActivitySnapshot {
  bool paused = false;
  base::Json policy;                          // the job policy in force (null: not known)
  std::optional<std::string> policy_problem;  // why the policy file cannot be read
  std::vector<ConnectionActivity> connections;  // by label
  std::vector<JobActivity> jobs;                // newest first
};

// The JSON of a job and of a whole snapshot (what the window and `teskaron status --json`
// show); times are milliseconds since the epoch. `job_limit` keeps the newest jobs only
// (0: all). The snapshot's jobs go without their final message (`show` and the job's
// detail have it). A journal line is a job's JSON with its agent process ("agent_pid",
// "agent_start") when known.
base::OrderedJson job_json(const JobActivity& job);
base::OrderedJson journal_json(const JobActivity& job);
std::optional<JobActivity> job_from_json(const base::Json& value);
base::OrderedJson activity_json(const ActivitySnapshot& snapshot, std::size_t job_limit = 0);

class ActivityModel {
 public:
  using Observer = std::function<void()>;

  // Keeps at most `job_limit` jobs, dropping the oldest finished ones first.
  explicit ActivityModel(std::size_t job_limit = 100);

  // Replaces the observer; call before the runner starts.
  void set_observer(Observer observer);
  // Adds an observer beside the one set_observer replaces (the problem watch, say).
  void add_observer(Observer observer);
  ActivitySnapshot snapshot() const;

  // Writers (the runner's threads). Each tells the observer when something changed.
  // A connection that fails again, or tries again after a failure, keeps the `since` of
  // the streak's first failure.
  void set_connection(const ConnectionActivity& connection);
  void set_paused(bool paused);
  void set_policy(base::Json policy, std::optional<std::string> problem);
  // A new job, or a new state of a known one (matched by session id).
  void put_job(const JobActivity& job);
  // Sets the outside_policy of the job `session_id` while it has not ended.
  void mark_outside_policy(const std::string& session_id, std::optional<std::string> why);
  // Jobs read back from the journal at start-up, newest first; they go after the jobs
  // already known.
  void add_past_jobs(std::vector<JobActivity> jobs);
  // Forgets the finished jobs (the user cleared them); the running ones stay. Their ids.
  std::vector<std::string> remove_finished();

 private:
  void changed();

  const std::size_t job_limit_;
  mutable std::mutex mutex_;
  ActivitySnapshot state_;
  Observer observer_;
  std::vector<Observer> more_observers_;
};

// The journal of jobs: one JSON object a line (job_json), appended with whole-line
// writes; activity.jsonl turns into activity.1.jsonl (replacing the older one) once it
// has grown to `rotate_at` bytes.
class ActivityJournal {
 public:
  static constexpr std::size_t kDefaultRotateAt = 1024 * 1024;
  static constexpr std::string_view kFileName = "activity.jsonl";
  static constexpr std::string_view kOldFileName = "activity.1.jsonl";

  explicit ActivityJournal(std::filesystem::path folder, std::size_t rotate_at = kDefaultRotateAt);

  // Appends the job's line (mode 0600 for a new file). A final state is flushed to disk
  // before this returns.
  base::Status append(const JobActivity& job) const;

  // The last `limit` jobs of both files, newest first, each in its last recorded state;
  // one never recorded as ended shows as interrupted. Lines that do not decode (a torn
  // last line, say) are skipped.
  std::vector<JobActivity> read_recent(std::size_t limit) const;

  // The jobs never recorded as ended (running when the program last stopped), in their
  // last recorded state, oldest first.
  std::vector<JobActivity> read_unended() const;
  // Leaves out of both files every job the user cleared: those whose last line is a final
  // state, and those never recorded as ended (interrupted by a crash) that started before
  // `started_before` and are not among `running`. Each file is replaced whole, with no
  // append meanwhile. The ids of the jobs left out.
  base::Result<std::vector<std::string>> remove_finished(const std::vector<std::string>& running,
                                                         WallTime started_before) const;

  std::filesystem::path path() const { return folder_ / kFileName; }
  std::filesystem::path old_path() const { return folder_ / kOldFileName; }

 private:
  // Every job of both files in its last recorded state, in the order of first records.
  std::vector<JobActivity> read_all() const;

  std::filesystem::path folder_;
  std::size_t rotate_at_;
  // One appender at a time turns the file over; the others write on.
  mutable std::atomic_flag rotating_;
  // The file's tail has yet to be looked at for a torn last line (at the first append,
  // and again after a write that failed); the look is made under the mutex.
  mutable std::atomic<bool> tail_unchecked_{true};
  mutable std::mutex tail_mutex_;
  // Appenders share it; replacing the files takes it alone.
  mutable std::shared_mutex files_;
};

// At start-up, before the runner runs: ends (SIGKILL, with its process group) the agent
// of every job the journal shows as still running whose process still lives, known by
// its process id and start mark (never by name): a program that was killed left it
// running unsupervised. Returns the jobs whose agent was ended.
std::vector<JobActivity> end_leftover_agents(const ActivityJournal& journal);

// The pause switch, kept across restarts in its own file in the per-application folder
// (runner.json: {"paused": true}). A missing or unreadable file reads as not paused.
inline constexpr std::string_view kPauseFileName = "runner.json";
bool read_paused(const std::filesystem::path& folder);
base::Status write_paused(const std::filesystem::path& folder, bool paused);

}  // namespace app_lib::runner
