// Interpreting the Claude command-line tool's stream-json events (and the dotted
// thread/turn event family) as changes of a session's run.
// All functions may be called from any thread.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "agent_sessions/sessions.h"
#include "base/json.h"

namespace app_lib::agent_sessions {

// Applies one event to the run of `process`, under its run lock. Never fails; values of
// unexpected shape are ignored.
void update_from_cli_event(LocalAgentProcess& process, const base::Json& event);

// The same on a run the caller has locked.
void apply_cli_event(LocalAgentRun& run, const base::Json& event);

// Follows `path` one object member at a time; the string at its end, or nullopt when a
// member is missing or the final value is not a string.
std::optional<std::string> text_at(const base::Json& value,
                                   std::initializer_list<std::string_view> path);

}  // namespace app_lib::agent_sessions
