// Codex app-server sessions: the messages the system sends, how each message of the
// app-server changes the session's run, and the reader thread that drives the session:
// initialize, account check (device-code sign-in when needed), thread start, one turn.
// Every request of the app-server itself is refused.
//
// Thread contract: the builders may be called from any thread;
// `update_from_codex_app_server` takes the run lock (and inside it the pending-login
// lock) of the process for the whole message and is called by the session's reader.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent_sessions/sessions.h"
#include "base/json.h"
#include "base/subprocess.h"

namespace app_lib::agent_sessions {

// Fixed ids of the requests of a session.
inline constexpr int kCodexInitializeId = 0;
inline constexpr int kCodexAccountReadId = 1;
inline constexpr int kCodexLoginStartId = 2;
inline constexpr int kCodexThreadStartId = 3;
inline constexpr int kCodexTurnStartId = 4;
inline constexpr int kCodexInterruptId = 5;

// The initialize request (id 0) that opens every Codex session.
base::Json codex_initialize_request();

// The thread start request (id 3) for the canonical work folder. Bytes of the path that
// are not valid UTF-8 are sent as U+FFFD.
base::Json codex_thread_start_request(std::string_view work_dir);

// The turn start request (id 4): the prompt exactly as given, in the work folder, which
// is also the only writable root of the sandbox.
base::Json codex_turn_start_request(std::string_view prompt, std::string_view work_dir,
                                    std::string_view thread_id);

// The answer to a request of the app-server: error -32601 with `id` copied.
base::Json codex_request_refusal(const base::Json& id);

// What the reader does after one message: write `messages` in order, then close the
// connection when `close` is set.
struct CodexReply {
  std::vector<base::Json> messages;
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
void start_codex_app_server_readers(const LocalAgentProcessPtr& process, base::UniqueFd stdout_pipe,
                                    base::UniqueFd stderr_pipe, std::string prompt,
                                    std::string work_dir);

}  // namespace app_lib::agent_sessions
