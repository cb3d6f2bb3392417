// Interpreting the Claude command-line tool's stream-json events (and the dotted
// thread/turn event family) as changes of a session's run.
// All functions may be called from any thread.
#pragma once

#include "agent_sessions/sessions.h"
#include "base/json.h"

namespace app_lib::agent_sessions {

// Applies one event to the run of `process`, under its run lock. Never fails; values of
// unexpected shape are ignored.
void update_from_cli_event(LocalAgentProcess& process, const base::Json& event);

// The same on a run the caller has locked.
void apply_cli_event(LocalAgentRun& run, const base::Json& event);

}  // namespace app_lib::agent_sessions
