#include "runner/job.h"

#include <array>
#include <cstdint>

#include "base/json.h"
#include "base/text.h"

namespace app_lib::runner {

namespace {

// Reads the message in one pass, keeping only the six job members of the outer object.
class JobReader {
 public:
  using json = nlohmann::json;

  explicit JobReader(RunnerJob& job)
      : fields_{{{"type", &job.type},
                 {"session_id", &job.session_id},
                 {"runtime_kind", &job.runtime_kind},
                 {"lease_token", &job.lease_token},
                 {"prompt", &job.prompt},
                 {"cwd", &job.cwd}}} {}

  bool complete() const {
    for (bool s : seen_) {
      if (!s) return false;
    }
    return true;
  }

  bool null() { return other_value(); }
  bool boolean(bool) { return other_value(); }
  bool number_integer(json::number_integer_t) { return other_value(); }
  bool number_unsigned(json::number_unsigned_t) { return other_value(); }
  bool number_float(json::number_float_t, const json::string_t&) { return other_value(); }
  bool binary(json::binary_t&) { return other_value(); }

  bool string(json::string_t& value) {
    if (depth_ == 0) return false;  // the message is not an object
    if (depth_ == 1 && pending_) {
      *pending_ = std::move(value);
      pending_ = nullptr;
    }
    return true;
  }

  bool start_object(std::size_t) { return open(); }
  bool start_array(std::size_t) {
    if (depth_ == 0) return false;
    return open();
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& name) {
    if (depth_ != 1) return true;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (name == fields_[i].first) {
        if (seen_[i]) return false;  // a job member given twice
        seen_[i] = true;
        pending_ = fields_[i].second;
        return true;
      }
    }
    pending_ = nullptr;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  bool other_value() {
    if (depth_ == 0) return false;
    return !(depth_ == 1 && pending_);  // a job member that is not a string
  }
  bool open() {
    if (depth_ == 1 && pending_) return false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::array<std::pair<std::string_view, std::string*>, 6> fields_;
  std::array<bool, 6> seen_{};
  std::string* pending_ = nullptr;
  int depth_ = 0;
};

base::Json optional_text(const std::optional<std::string>& value, std::size_t limit = 0) {
  if (!value) return nullptr;
  return limit == 0 ? *value : base::limited_text(*value, limit);
}

}  // namespace

std::optional<RunnerJob> parse_runner_job(std::string_view text) {
  RunnerJob job;
  JobReader reader(job);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json,
                                   /*strict=*/true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok || !reader.complete()) return std::nullopt;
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
