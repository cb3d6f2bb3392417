// The commands of the window's web interface: one table of named commands, each taking
// one JSON object of named arguments (lower camel case) and answering a JSON value or an
// error string. Arguments are decoded and checked before a command runs.
//
// Thread contract: `dispatch` is called on the shell's main thread; the reply is sent
// from that thread, except for the commands that run on the blocking pool
// (`connect_agent_mcp`, `detect_agent_clients`, `problem_action` and the runner's commands
// other than `runner_activity` and `runner_watch_job`), which reply from a pool thread.
#pragma once

#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "commands/agent_clients.h"
#include "daemon/config_changes.h"
#include "daemon/daemon.h"

namespace app_lib::commands {

// Receives the answer of one command, exactly once, possibly from another thread.
using CommandReply = std::function<void(base::Result<base::OrderedJson>)>;

// What the commands reach beyond their arguments. The shell's services come in as
// functions so that this module needs nothing above it.
struct CommandContext {
  std::shared_ptr<daemon::Daemon> daemon;
  // The user's home folder from the shell's path service; nothing when unknown.
  std::function<std::optional<std::string>()> shell_home;
  // The home folder for the agent recipes and agent configuration files.
  std::function<std::string()> agent_home;
  // Told of each change of the credentials the commands make (the follow-ups: skills,
  // launch at login, tray, runner); unset: nothing follows.
  daemon::CredentialsListener credentials_changed;
  // Runs `run` on the shell's blocking pool; `lost` gets the reason when it cannot
  // finish. Unset: the work runs on the calling thread.
  std::function<void(std::function<void()> run, std::function<void(const std::string& reason)> lost)>
      spawn_blocking;
  // The agent-client operations, the same the loopback API's routes use.
  AgentClientOperations agent_clients;
  // The runner's side of the window's activity section; while unset, its commands answer
  // kNotReady. `activity` is a snapshot, {"paused", "connections": [...], "jobs": [...]}
  // with the jobs newest first, taken on the main thread; `cancel_job` (the running job of
  // that session) and `set_paused` (taking jobs off or on again) run on the blocking pool,
  // so they may wait for the runner.
  std::function<base::OrderedJson()> activity;
  std::function<base::Status(const std::string& session_id)> cancel_job;
  // `now` also cancels the running job ("지금 중지").
  std::function<base::Status(bool paused, bool now)> set_paused;
  // A job's detail (pool): {"job", "ended_by_words", "entries" (its last `count` readable
  // entries, whole lines), "more" (older entries exist), "seq" (the last line's number
  // for the live entries that follow), "record_error"}.
  std::function<base::Result<base::OrderedJson>(const std::string& session_id, std::size_t count)> job_detail;
  // The job whose detail is open (main thread): its new record entries are pushed to the
  // page; nothing: none.
  std::function<void(const std::optional<std::string>& session_id)> watch_job;
  // Removes the finished jobs from the journal and their records (pool): {"removed": n}.
  std::function<base::Result<base::OrderedJson>()> clear_finished;
  // Shows the job's folder in the file manager (pool).
  std::function<base::Status(const std::string& session_id)> open_job_folder;
  // The job policy (shown with the activity, as its "policy"): `set_policy` replaces it
  // with the whole policy object the page sends and answers the policy kept. It runs on
  // the blocking pool (it writes a file).
  std::function<base::Result<base::OrderedJson>(const base::Json& policy)> set_policy;
  // The user's action on a problem shown in the window (code, subject); runs on the
  // blocking pool.
  std::function<base::Status(const std::string& code, const std::string& subject)> problem_action;
  // The notification switches: {"enabled", "job_ends", "problems"}; setting them takes
  // effect at once (the error says when they could not be kept).
  std::function<base::OrderedJson()> notification_settings;
  std::function<base::Status(bool enabled, bool job_ends, bool problems)> set_notification_settings;
};

// How many readable entries a job's detail shows at first, and at most.
inline constexpr std::size_t kDetailEntries = 500;
inline constexpr std::size_t kDetailEntriesMax = 100000;

// A context with the program's own agent operations and the agent home from HOME; the
// shell's services are left for the caller to fill in.
CommandContext default_context(std::shared_ptr<daemon::Daemon> daemon);

// Runs the command `name` with `args_json` (the text of one JSON object) and answers
// through `reply`. An unknown name or undecodable arguments are answered with an error
// before anything runs.
void dispatch(const CommandContext& context, const std::string& name, const std::string& args_json,
              CommandReply reply);

// The names in the table, in table order.
std::vector<std::string_view> command_names();

// Named arguments of one command. The error texts say which argument is wrong.
class Arguments {
 public:
  // The text must be one JSON object (an empty text counts as {}).
  static base::Result<Arguments> parse(std::string_view json_text);

  base::Result<std::string> string(std::string_view key) const;
  // A missing member and null both give nothing.
  base::Result<std::optional<std::string>> optional_string(std::string_view key) const;
  base::Result<bool> boolean(std::string_view key) const;
  // A missing member and null both give nothing.
  base::Result<std::optional<bool>> optional_boolean(std::string_view key) const;
  base::Result<std::optional<std::int64_t>> optional_integer(std::string_view key) const;
  base::Result<std::vector<std::string>> string_list(std::string_view key) const;
  base::Result<base::Json> object(std::string_view key) const;

 private:
  explicit Arguments(base::Json object) : object_(std::move(object)) {}
  base::Json object_;
};

// The answer of a runner command while the runner is not connected to the table.
inline constexpr std::string_view kNotReady = "앱이 아직 준비되지 않았습니다";

// The prefix of every argument error.
inline constexpr std::string_view kArgumentError = "명령 인자가 올바르지 않습니다: ";

}  // namespace app_lib::commands
