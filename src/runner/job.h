// The two messages of a runner connection: the job the gateway sends, and the event the
// device sends back for it (normal and start-failure forms). Pure functions; all may be
// called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent_sessions/sessions.h"

namespace app_lib::runner {

// A job from the gateway; every member is a JSON string of the message.
struct RunnerJob {
  std::string type;  // "job" for a job; other values are ignored by the worker
  std::string session_id;
  std::string runtime_kind;
  std::string lease_token;
  std::string prompt;
  std::string cwd;

  bool operator==(const RunnerJob&) const = default;
};

// Cuts of the long event members, in bytes.
inline constexpr std::size_t kErrorLimit = 16384;
inline constexpr std::size_t kFinalMessageLimit = 524288;
inline constexpr std::size_t kHandoffErrorLimit = 4096;

// Parses one text message: a JSON object whose six job members are strings, each present
// once; members with other keys are skipped whatever their values (duplicates included);
// nothing but white space may follow the object. Nothing when the text does not parse.
// The `type` is not checked here.
std::optional<RunnerJob> parse_runner_job(std::string_view text);

// The normal event for `job` and the run's current state: fifteen members, keys in
// ascending byte order, compact, absent run fields as null, error, final message and
// hand-off error cut to their limits.
std::string event_json(const RunnerJob& job, const agent_sessions::LocalAgentRun& run);

// The event sent instead when the job's session could not start.
std::string start_failure_event_json(const RunnerJob& job, std::string_view error);

}  // namespace app_lib::runner
