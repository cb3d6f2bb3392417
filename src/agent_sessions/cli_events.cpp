#include "agent_sessions/cli_events.h"

namespace app_lib::agent_sessions {

namespace {

// The member `name` of `value`, or null when `value` is not an object or lacks it.
const base::Json* member(const base::Json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> string_of(const base::Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace

std::optional<std::string> text_at(const base::Json& value,
                                   std::initializer_list<std::string_view> path) {
  const base::Json* current = &value;
  for (std::string_view name : path) {
    current = member(*current, name);
    if (current == nullptr) return std::nullopt;
  }
  return string_of(current);
}

void apply_cli_event(LocalAgentRun& run, const base::Json& event) {
  const std::optional<std::string> type = string_of(member(event, "type"));

  // The first id seen is kept; "thread_id" is preferred even when it is not a string.
  if (!run.external_session_id) {
    const base::Json* id = member(event, "thread_id");
    if (id == nullptr) id = member(event, "session_id");
    if (id != nullptr) run.external_session_id = string_of(id);
  }
  if (!run.external_turn_id) {
    if (const base::Json* id = member(event, "turn_id")) {
      run.external_turn_id = string_of(id);
    } else if (const base::Json* turn = member(event, "turn")) {
      run.external_turn_id = string_of(member(*turn, "id"));
    }
  }

  if (!type) return;
  if (*type == "system" || *type == "assistant" || *type == "turn.started" ||
      *type == "thread.started") {
    if (!is_terminal_status(run.status)) run.status = kStatusRunning;
  } else if (*type == "result") {
    const base::Json* is_error = member(event, "is_error");
    bool failed;
    if (is_error != nullptr && is_error->is_boolean() && is_error->get<bool>()) {
      failed = true;
    } else {
      failed = string_of(member(event, "subtype")) == "error";
    }
    run.status = failed ? kStatusFailed : kStatusSucceeded;
    run.final_message = string_of(member(event, "result"));
    if (failed) run.error = run.final_message;
  } else if (*type == "error" || *type == "turn.failed") {
    run.status = kStatusFailed;
    std::optional<std::string> message = text_at(event, {"error", "message"});
    if (!message) message = string_of(member(event, "message"));
    run.error = std::move(message);
  } else if (*type == "turn.completed") {
    run.status = kStatusSucceeded;
  } else if (*type == "item.completed") {
    if (text_at(event, {"item", "type"}) == "agent_message") {
      run.final_message = text_at(event, {"item", "text"});
    }
  }
}

void update_from_cli_event(LocalAgentProcess& process, const base::Json& event) {
  RunLock lock(process);
  apply_cli_event(lock.run(), event);
}

}  // namespace app_lib::agent_sessions
