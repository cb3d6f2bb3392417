// A Codex session over the app-server: how each message of the app-server changes the
// session's run, and the reader thread that drives the session: initialize, account check
// (device-code sign-in when needed), thread start, one turn. Every request of the
// app-server itself is refused.
//
// Thread contract: `update_from_codex_app_server` takes the run lock (and inside it the
// pending-login lock and the client's id lock) of the process for the whole message and
// is called by the session's reader.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent_sessions/codex_app_server.h"
#include "agent_sessions/sessions.h"
#include "base/json.h"
#include "base/subprocess.h"

namespace app_lib::agent_sessions {

// What the reader does after one message: write `messages` in order, then close the
// connection when `close` is set.
struct CodexReply {
  std::vector<CodexMessage> messages;
  bool close = false;
};

// Applies one message of the app-server to the session's run (under the run lock).
CodexReply update_from_codex_app_server(LocalAgentProcess& process, const base::Json& message,
                                        std::string_view prompt, std::string_view work_dir);

// The reader loop, on the calling thread: reads the app-server's output line by line,
// applies each message and writes the replies, until end of file, a failure or a close.
// It owns the output pipe and closes it when it stops.
void run_codex_app_server_reader(LocalAgentProcess& process, base::UniqueFd stdout_pipe,
                                 const std::string& prompt, const std::string& work_dir);

// Starts the app-server reader, the standard-error reader and the monitor of a Codex
// session. The reader gets the prompt and the canonical work folder for the thread and
// turn requests it sends later.
void start_codex_app_server_readers(const std::shared_ptr<LocalAgentProcess>& process, base::UniqueFd stdout_pipe,
                                    base::UniqueFd stderr_pipe, std::string prompt,
                                    std::string work_dir);

}  // namespace app_lib::agent_sessions
