// Codex app-server sessions: the messages the system sends and the reader of the
// app-server's replies.
// All functions may be called from any thread.
#pragma once

#include <string>

#include "agent_sessions/sessions.h"
#include "base/json.h"
#include "base/subprocess.h"

namespace app_lib::agent_sessions {

// The initialize request (id 0) that opens every Codex session.
base::Json codex_initialize_request();

// Starts the app-server reader, the standard-error reader and the monitor of a Codex
// session. The reader gets the prompt and the canonical work folder for the thread and
// turn requests it sends later.
void start_codex_app_server_readers(const LocalAgentProcessPtr& process, base::UniqueFd stdout_pipe,
                                    base::UniqueFd stderr_pipe, std::string prompt,
                                    std::string work_dir);

}  // namespace app_lib::agent_sessions
