// The owner's limits on the jobs the service sends to this machine, which the service
// cannot widen: where a job may run, with which agent, how many at once and for how
// long. Kept in runner.json (beside the pause switch) under "policy"; checked on this
// machine before a job starts. The defaults let every job start, as if there were none.
//
// Thread contract: the model, its JSON and the checks are plain functions (the checks
// read the file system: they stat folders and read the agents' files, nothing else).
// PolicyStore may be used from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/result.h"

namespace app_lib::runner {

enum class FolderScope {
  any,      // "모든 폴더"
  enabled,  // "Teskaron을 켠 폴더만": folders enabled through /enable or the window, and below
  listed,   // "지정한 폴더만": the listed folders and below
};
std::string_view folder_scope_name(FolderScope scope);  // "any", "enabled", "listed"
std::optional<FolderScope> folder_scope_from_name(std::string_view name);

// The largest number a count or a limit in minutes may be.
inline constexpr std::int64_t kPolicyNumberLimit = 1'000'000;

struct RunnerPolicy {
  FolderScope folders = FolderScope::any;
  std::vector<std::string> listed_folders;  // absolute paths, as the owner gave them
  bool allow_claude_code = true;
  bool allow_codex_app = true;
  std::optional<std::int64_t> max_jobs;  // over all connections; nothing: no limit
  bool one_job_per_folder = false;
  std::optional<std::int64_t> max_run_minutes;
  std::optional<std::int64_t> max_silent_minutes;  // time without output from the agent

  bool operator==(const RunnerPolicy&) const = default;
};

// The policy's JSON (the "policy" member of runner.json, and what status and the window
// show): every member present, absent numbers as null.
base::Json policy_json(const RunnerPolicy& policy);
// Decodes a policy object strictly: members may be missing (their defaults), but a member
// of the wrong type or value is an error naming it. Unknown members are ignored.
base::Result<RunnerPolicy> policy_from_json(const base::Json& value);

// The rules a job can be refused or stopped by, as records and the gateway name them.
inline constexpr std::string_view kRuleAgents = "agents";
inline constexpr std::string_view kRuleFolders = "folders";
inline constexpr std::string_view kRuleMaxJobs = "max_jobs";
inline constexpr std::string_view kRuleOneJobPerFolder = "one_job_per_folder";
inline constexpr std::string_view kRuleMaxRunMinutes = "max_run_minutes";
inline constexpr std::string_view kRuleMaxSilentMinutes = "max_silent_minutes";
inline constexpr std::string_view kRulePolicyFile = "policy_file";

// Why a job does not start, or was stopped.
struct PolicyRefusal {
  std::string rule;     // one of the kRule names
  std::string message;  // the Korean sentence the gateway and the user see

  bool operator==(const PolicyRefusal&) const = default;
};

// "45분", "2시간", "1시간 30분".
std::string minutes_text(std::int64_t minutes);

// Whether Teskaron was enabled in `folder` (a canonical path) itself; not its parents.
using EnabledFolderTest = std::function<bool(const std::string& folder)>;
// The record the enablement leaves: a Teskaron entry with a connection key in the
// folder's .mcp.json, or the managed Teskaron block in its .codex/config.toml.
bool has_teskaron_entry(const std::string& folder);

// What the check needs of a job.
struct PolicyJob {
  std::string runtime_kind;
  std::string cwd;
};

// The outcome of the checks that depend on the job alone.
struct PolicyPlace {
  std::optional<PolicyRefusal> refusal;
  // The job's folder with links resolved and ".." removed; the folder as sent when it
  // cannot be resolved. What "one job per folder" compares.
  std::string folder;
};

// The agent and folder rules (reads the file system: resolves the job's folder, stats
// the listed folders, reads the enablement records above it).
PolicyPlace check_place(const RunnerPolicy& policy, const PolicyJob& job, const EnabledFolderTest& enabled);
// The rules on jobs at once, for a job in `folder` while `running_folders` (one entry per
// running job, the `folder` of its place) run. No I/O.
std::optional<PolicyRefusal> check_capacity(const RunnerPolicy& policy, const std::string& folder,
                                            const std::vector<std::string>& running_folders);
// Both, in that order: the refusal, if any, of a job arriving now.
PolicyPlace check_job(const RunnerPolicy& policy, const PolicyJob& job,
                      const std::vector<std::string>& running_folders, const EnabledFolderTest& enabled);

// The time limits of a running job: the first limit passed, if any. A "minute" is
// `minute` long (shorter in tests).
std::optional<PolicyRefusal> check_time(const RunnerPolicy& policy, std::chrono::steady_clock::duration running,
                                        std::chrono::steady_clock::duration silent,
                                        std::chrono::milliseconds minute = std::chrono::minutes(1));

// ---- settings in words (the terminal's `teskaron policy ...`) ----------------------

// How a change of the policy can fail: a value that does not parse (the text lists the
// accepted forms), or a policy that cannot be read or written.
enum class PolicyErrc { usage = 1, unusable };

// The accepted forms of `teskaron policy`, one a line, for the usage error.
extern const std::string_view kPolicyUsage;

// Applies one setting: {"reset"}, {"folders", "any|enabled|listed"}, {"allow-folder",
// PATH}, {"forget-folder", PATH}, {"agent", "claude_code|codex_app", "allow|deny"},
// {"max-jobs", "N|none"}, {"one-job-per-folder", "on|off"}, {"max-run-minutes",
// "N|none"}, {"max-silent-minutes", "N|none"}. PATH must be absolute; a folder allowed
// must exist, one forgotten must be listed (as given, or as the same directory).
// Usage errors carry PolicyErrc::usage and change nothing.
base::Status apply_policy_setting(RunnerPolicy& policy, const std::vector<std::string>& setting);
// Whether `setting` is well formed, without looking at any folder.
base::Status check_policy_setting(const std::vector<std::string>& setting);

// The policy for people, one line each, aligned.
std::string policy_text(const RunnerPolicy& policy);

// ---- runner.json -------------------------------------------------------------------

inline constexpr std::string_view kRunnerFileName = "runner.json";
// The largest runner.json that is read.
inline constexpr std::size_t kRunnerFileLimit = 1024 * 1024;

// The file's object: {} when it does not exist; an error (the path and why) when it
// cannot be read (not a regular file, too big, unreadable, not a JSON object).
base::Result<base::Json> read_runner_file(const std::filesystem::path& file);

// The policy and pause switch in runner.json, read again whenever the file changed.
// Every rewrite keeps the file's other members (and unknown members of its policy),
// mode 0600; a file that cannot be read is never rewritten over.
class PolicyStore {
 public:
  explicit PolicyStore(std::filesystem::path folder);

  const std::filesystem::path& file() const { return file_; }

  // The policy in force; an error (in Korean, naming the file) when runner.json cannot
  // be read or holds a policy that cannot: then every job is refused.
  base::Result<RunnerPolicy> current() const;
  // Why the policy file cannot be read, or nothing when it can.
  std::optional<std::string> problem() const;

  // Applies `change` to the current policy and writes the file; the new policy. Fails,
  // changing nothing, when the file cannot be read or `change` fails.
  base::Result<RunnerPolicy> change(const std::function<base::Status(RunnerPolicy&)>& change);
  base::Status set_paused(bool paused);

 private:
  base::Status update(const std::function<base::Status(base::Json&)>& edit);

  std::filesystem::path folder_;
  std::filesystem::path file_;
  mutable std::mutex mutex_;  // the cache below, and one writer at a time
  // The file the cache holds, or nothing when it must be read again.
  mutable std::optional<base::FileVersion> seen_;
  mutable base::Result<RunnerPolicy> cached_{RunnerPolicy{}};
};

// The text of every refusal because of an unreadable policy file.
std::string policy_file_problem(const std::filesystem::path& file, std::string_view detail);

}  // namespace app_lib::runner
