// The Claude command-line tool's side of a session: its stream-json events (and the
// dotted thread/turn event family) read from its output and interpreted as changes of
// the session's run.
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

// Starts the output reader of the Claude event stream (each line is told to the
// process's output observer and applied as an event), the standard-error reader and the
// monitor. Each thread holds a reference to `process` and ends by itself.
void start_cli_readers(const LocalAgentProcessPtr& process, base::UniqueFd stdout_pipe,
                       base::UniqueFd stderr_pipe);

}  // namespace app_lib::agent_sessions
