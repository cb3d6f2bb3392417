#include "runner/job.h"

#include <cstdint>
#include <iterator>

#include "base/json.h"
#include "base/text.h"

namespace app_lib::runner {

namespace {

// The six members of a job; each must be given exactly once.
constexpr std::string_view kJobMembers[] = {"type", "session_id", "runtime_kind", "lease_token", "prompt", "cwd"};

base::Json optional_text(const std::optional<std::string>& value, std::size_t limit = 0) {
  if (!value) return nullptr;
  return limit == 0 ? *value : base::limited_text(*value, limit);
}

}  // namespace

std::optional<RunnerJob> parse_runner_job(std::string_view text) {
  // Members with other names may repeat anywhere: only the job's own are looked at.
  const base::ParseOptions options{
      .duplicates = base::DuplicateMembers::keep_last,
      .once_in_outer_object = {std::begin(kJobMembers), std::end(kJobMembers)},
  };
  auto parsed = base::parse_json_object(text, options);
  if (!parsed) return std::nullopt;
  RunnerJob job;
  base::FieldReader fields(*parsed);
  fields.required("type", job.type)
      .required("session_id", job.session_id)
      .required("runtime_kind", job.runtime_kind)
      .required("lease_token", job.lease_token)
      .required("prompt", job.prompt)
      .required("cwd", job.cwd);
  if (!fields) return std::nullopt;
  return job;
}

std::string event_json(const RunnerJob& job, const agent_sessions::LocalAgentRun& run) {
  base::Json event = base::Json::object();
  event["auth_url"] = optional_text(run.auth_url);
  event["auth_user_code"] = optional_text(run.auth_user_code);
  event["error"] = optional_text(run.error, kErrorLimit);
  event["error_code"] = optional_text(run.error_code);
  event["external_session_id"] = optional_text(run.external_session_id);
  event["external_turn_id"] = optional_text(run.external_turn_id);
  event["final_message"] = optional_text(run.final_message, kFinalMessageLimit);
  event["lease_token"] = job.lease_token;
  event["session_id"] = job.session_id;
  event["status"] = run.status;
  event["surface_handoff_error"] = optional_text(run.surface_handoff_error, kHandoffErrorLimit);
  event["surface_handoff_status"] = optional_text(run.surface_handoff_status);
  event["surface_kind"] = optional_text(run.surface_kind);
  event["surface_session_id"] = optional_text(run.surface_session_id);
  event["type"] = "event";
  return base::to_compact(event);
}

std::string start_failure_event_json(const RunnerJob& job, std::string_view error) {
  base::Json event = base::Json::object();
  event["error"] = base::limited_text(error, kErrorLimit);
  event["error_code"] = "local_runner_start_failed";
  event["lease_token"] = job.lease_token;
  event["session_id"] = job.session_id;
  event["status"] = "failed";
  event["type"] = "event";
  return base::to_compact(event);
}

}  // namespace app_lib::runner
