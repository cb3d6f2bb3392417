/*
 * Turns a stream of JSON lines from a child process into changes of that process's run. A reader
 * thread takes one line at a time, reports it to the output observer together with whether it
 * parsed, and then folds the event into the run while holding the run lock. Ids are filled once,
 * while status, final message and error follow the latest event that carries them.
 */
#include "agent_sessions/cli_events.h"

#include <memory>
#include <utility>

#include "agent_sessions/stream_text.h"

namespace app_lib::agent_sessions {

using base::json_at;
using base::string_at;

void apply_cli_event(LocalAgentRun& run, const base::Json& event) {
  const std::optional<std::string> type = string_at(event, {"type"});

  // The first id seen is kept; "thread_id" is preferred even when it is not a string.
  if (!run.external_session_id) {
    const base::Json* id = json_at(event, {"thread_id"});
    if (id == nullptr) id = json_at(event, {"session_id"});
    // A non-string id leaves the field empty, so a later event can still fill it.
    if (id != nullptr) run.external_session_id = string_at(*id, {});
  }
  if (!run.external_turn_id) {
    if (const base::Json* id = json_at(event, {"turn_id"})) {
      run.external_turn_id = string_at(*id, {});
    } else if (const base::Json* turn = json_at(event, {"turn"})) {
      run.external_turn_id = string_at(*turn, {"id"});
    }
  }

  if (!type) return;
  if (*type == "system" || *type == "assistant" || *type == "turn.started" ||
      *type == "thread.started") {
    // A late "assistant" event after "result" must not turn a finished run back to running.
    if (!is_terminal_status(run.status)) run.status = kStatusRunning;
  } else if (*type == "result") {
    const bool failed = base::boolean_at(event, {"is_error"}).value_or(false) ||
                        string_at(event, {"subtype"}) == "error";
    run.status = failed ? kStatusFailed : kStatusSucceeded;
    run.final_message = string_at(event, {"result"});
    // On failure the result text is the explanation, so it serves as both final message and error.
    if (failed) run.error = run.final_message;
  } else if (*type == "error" || *type == "turn.failed") {
    run.status = kStatusFailed;
    // {"error":{"message":"x"}} gives "x", and a flat {"message":"x"} is the fallback. With
    // neither, any earlier error text is cleared.
    std::optional<std::string> message = string_at(event, {"error", "message"});
    if (!message) message = string_at(event, {"message"});
    run.error = std::move(message);
  } else if (*type == "turn.completed") {
    run.status = kStatusSucceeded;
  } else if (*type == "item.completed") {
    if (string_at(event, {"item", "type"}) == "agent_message") {
      run.final_message = string_at(event, {"item", "text"});
    }
  }
}

void update_from_cli_event(LocalAgentProcess& process, const base::Json& event) {
  RunLock lock(process);
  apply_cli_event(lock.run(), event);
}

namespace {

void stdout_reader_body(LocalAgentProcess& process, base::UniqueFd stdout_pipe) {
  LineReader reader(std::move(stdout_pipe));
  for (;;) {
    auto line = reader.next_line();
    if (!line || !*line) break;  // end of file, read error or invalid UTF-8
    note_output(process);
    auto event = base::parse_json(**line);
    if (process.on_output) process.on_output(**line, event.ok());
    // A line that is not JSON has already reached the observer; it is skipped and reading goes on.
    if (!event) continue;
    update_from_cli_event(process, *event);
  }
}

}  // namespace

void start_cli_readers(const LocalAgentProcessPtr& process, base::UniqueFd stdout_pipe,
                       base::UniqueFd stderr_pipe) {
  LocalAgentProcess& p = *process;
  // The shared_ptr keeps the lambda copyable even though the descriptor inside is handed on by
  // move.
  start_session_thread(
      process, true, [&p, fd = std::make_shared<base::UniqueFd>(std::move(stdout_pipe))]() mutable {
        stdout_reader_body(p, std::move(*fd));
      });
  start_stderr_reader(process, std::move(stderr_pipe));
  start_process_monitor(process);
}

}  // namespace app_lib::agent_sessions
