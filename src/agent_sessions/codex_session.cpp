/*
 * Drives one conversation with an app-server as a state machine whose steps are triggered by
 * incoming messages. The reader thread parses a line, passes it to the update function, and then
 * writes the returned messages and closes the connection if asked. Updates happen under the run
 * lock, while writing is left to the reader after that lock is released. Answers are told apart by
 * the method recorded when their request was sent, and each step's answer produces the next
 * request: initialize, account check, optional sign-in, thread start, turn start. The turn's
 * completion, or a failure, ends the conversation.
 */
#include "agent_sessions/codex_session.h"

#include <memory>
#include <optional>
#include <utility>

#include "agent_sessions/json_lines.h"
#include "agent_sessions/stream_text.h"
#include "base/text.h"

namespace app_lib::agent_sessions {

namespace {

using base::Json;
using base::json_at;
using base::string_at;

// A progress status ("running", "waiting_for_approval"). A cancelled run stays cancelled:
// answers still under way when the user cancelled do not bring it back.
void set_progress(LocalAgentRun& run, std::string_view status) {
  if (run.status != kStatusCancelled) run.status = status;
}

CodexMessage initialized_notification() {
  return CodexMessage::make_notification("initialized", Json::object());
}

CodexMessage account_read_request() {
  return CodexMessage::make_request(std::string(kCodexAccountRead), Json{{"refreshToken", false}});
}

// The device-code variant answers with a URL and a code for the user, which the response rules
// below store in the run.
CodexMessage login_start_request() {
  return CodexMessage::make_request(std::string(kCodexLoginStart), Json{{"type", "chatgptDeviceCode"}});
}

// Decides the run's outcome from the turn's own status. An interrupted turn counts as cancelled,
// not failed, and a missing or unknown status is reported as a failure rather than guessed.
void apply_turn_completed(LocalAgentRun& run, const Json& params) {
  const Json* status = json_at(params, {"turn", "status"});
  if (!status || !status->is_string()) {
    fail_snapshot(run, "Codex app-server가 최종 턴 상태를 반환하지 않았습니다.");
    return;
  }
  const auto& s = status->get_ref<const std::string&>();
  if (s == "completed") {
    run.status = kStatusSucceeded;
  } else if (s == "interrupted") {
    run.status = kStatusCancelled;
  } else if (s == "failed") {
    run.status = kStatusFailed;
    // An earlier "error" notification may already have set a more precise code such as
    // "codex_auth_failed", which is kept. For the text, the turn's own message comes first, then
    // the earlier error, then the generic sentence.
    if (!run.error_code) run.error_code = "codex_turn_failed";
    if (auto message = string_at(params, {"turn", "error", "message"})) {
      run.error = std::move(*message);
    } else if (!run.error) {
      run.error = "Codex 턴이 실패했습니다.";
    }
  } else {
    fail_snapshot(run, "알 수 없는 Codex 턴 상태입니다: " + s);
  }
}

// Records the error but leaves the status alone, because the outcome is decided by the turn's
// completion.
void apply_error_notification(LocalAgentRun& run, const Json& params) {
  std::optional<std::string> error = string_at(params, {"error", "message"});
  if (!error) error = string_at(params, {"message"});
  run.error = error;
  std::optional<std::string> classification = string_at(params, {"error", "codexErrorInfo"});
  // Without a string classification the error text itself is searched. Lowercasing makes "401
  // Unauthorized" match as well.
  if (!classification) classification = error;
  if (!classification) return;
  if (base::ascii_lower(*classification).find("unauthorized") != std::string::npos) {
    run.error_code = "codex_auth_failed";
  }
}

// Rules for a response to one of the session's own requests, by the request's method.
CodexReply apply_response(LocalAgentProcess& process, std::string_view method, const Json& message,
                          std::string_view prompt, std::string_view work_dir) {
  // The caller already holds the run lock, so the run is used directly; taking the lock is a
  // precondition of this function.
  LocalAgentRun& run = process.run;
  CodexReply reply;
  // A static null value gives the reference below something lasting to bind to when the answer has
  // no "result". The lookups then find nothing and take the branches for missing data.
  static const Json kMissing;
  const auto found = message.find("result");
  const Json& result = found == message.end() ? kMissing : *found;
  if (method == kCodexInitialize) {
    // The order matters: the notification completes the handshake and has to go out before the
    // first ordinary request.
    reply.messages.push_back(initialized_notification());
    reply.messages.push_back(account_read_request());
  } else if (method == kCodexAccountRead) {
    const Json* requires_auth = json_at(result, {"requiresOpenaiAuth"});
    // Anything but an explicit false counts as needing sign-in.
    // {"requiresOpenaiAuth":false,"account":null} goes straight to the thread start, while an
    // empty result starts a login.
    const bool needs_auth = !requires_auth || !requires_auth->is_boolean() ||
                            requires_auth->get<bool>();
    const Json* account = json_at(result, {"account"});
    const bool signed_out = !account || account->is_null();
    if (needs_auth && signed_out) {
      reply.messages.push_back(login_start_request());
    } else {
      // No sign-in is pending on this path, so a URL and code still in the run would mislead the
      // user.
      run.auth_url.reset();
      run.auth_user_code.reset();
      reply.messages.push_back(codex_thread_start_request(work_dir));
    }
  } else if (method == kCodexLoginStart) {
    auto url = string_at(result, {"verificationUrl"});
    auto code = string_at(result, {"userCode"});
    auto login_id = string_at(result, {"loginId"});
    // All three are needed: the URL and code for the user, and the login id to recognize the
    // matching completion later. No message is sent here, so the session waits for that
    // notification.
    if (url && code && login_id) {
      {
        std::lock_guard lock(process.pending_login_mutex);
        process.pending_login_id = std::move(*login_id);
      }
      set_progress(run, kStatusWaitingForApproval);
      run.auth_url = std::move(*url);
      run.auth_user_code = std::move(*code);
    } else {
      run.error_code = "codex_auth_failed";
      fail_snapshot(run, "Codex가 로그인 URL, 코드, 요청 ID를 반환하지 않았습니다.");
      reply.close = true;
    }
  } else if (method == kCodexThreadStart) {
    if (auto thread_id = string_at(result, {"thread", "id"})) {
      // The answer overwrites the id, whereas the "thread/started" notification fills it only when
      // empty. The answer therefore wins whichever arrives first.
      run.external_session_id = *thread_id;
      set_progress(run, kStatusRunning);
      reply.messages.push_back(codex_turn_start_request(prompt, work_dir, *thread_id));
    } else {
      fail_snapshot(run, "Codex app-server가 스레드 ID를 반환하지 않았습니다.");
      reply.close = true;
    }
  } else if (method == kCodexTurnStart) {
    if (auto turn_id = string_at(result, {"turn", "id"})) {
      run.external_turn_id = std::move(*turn_id);
      set_progress(run, kStatusRunning);
    } else {
      fail_snapshot(run, "Codex app-server가 턴 ID를 반환하지 않았습니다.");
      reply.close = true;
    }
  }
  // Answers to other methods, such as "turn/interrupt", change nothing; the turn's completion
  // reports the effect.
  return reply;
}

// Continues the session after the user's sign-in, or ends it. It relies on the caller's run lock
// and on the login id stored when the login request was answered.
CodexReply apply_login_completed(LocalAgentProcess& process, const Json& params,
                                 std::string_view work_dir) {
  CodexReply reply;
  const std::optional<std::string> login_id = string_at(params, {"loginId"});
  {
    std::lock_guard lock(process.pending_login_mutex);
    // With login "a" pending, a completion for "b" or one without an id is ignored and the session
    // keeps waiting.
    if (!login_id || !process.pending_login_id || *process.pending_login_id != *login_id) {
      return reply;  // not the sign-in this session is waiting for
    }
    // Forgetting the id makes a repeated completion fail the test above, so a second thread is not
    // started.
    process.pending_login_id.reset();
  }
  LocalAgentRun& run = process.run;
  const Json* success = json_at(params, {"success"});
  // Only a literal true counts as success; a missing or non-boolean value takes the failure path.
  if (success && success->is_boolean() && success->get<bool>()) {
    set_progress(run, kStatusRunning);
    run.auth_url.reset();
    run.auth_user_code.reset();
    reply.messages.push_back(codex_thread_start_request(work_dir));
    return reply;
  }
  run.error_code = "codex_login_failed";
  fail_snapshot(run, string_at(params, {"error"}).value_or("Codex 로그인을 완료하지 못했습니다."));
  reply.close = true;
  return reply;
}

}  // namespace

CodexReply update_from_codex_app_server(LocalAgentProcess& process, const Json& message,
                                        std::string_view prompt, std::string_view work_dir) {
  RunLock lock(process);
  LocalAgentRun& run = lock.run();
  // Replies are collected here and not sent, so that a slow pipe does not hold up other users of
  // the run lock.
  CodexReply reply;
  if (!message.is_object()) return reply;

  const auto id = message.find("id");
  // An answer must carry an integer id. A string such as "3" is not matched to a request.
  const bool integer_id = id != message.end() && id->is_number_integer();
  // A message with a method is a request or a notification of the app-server, whatever
  // its id: the app-server numbers its own requests from 0 as well.
  const auto method_member = message.find("method");
  const bool has_method = method_member != message.end() && method_member->is_string() &&
                          !method_member->get_ref<const std::string&>().empty();

  // Error response.
  if (integer_id && !has_method && message.contains("error")) {
    // When the error has no message the text names the id, for example 3 for a thread start. The
    // failure ends the session even if the id is unknown.
    std::string text = string_at(message, {"error", "message"})
                           .value_or("Codex app-server 요청 " + id->dump() + "가 실패했습니다.");
    const auto n = json_int64(*id);
    // An id without a recorded method gives an empty optional, which compares unequal to both
    // method names below.
    const auto sent = n ? process.codex.method_of(*n) : std::nullopt;
    if (sent == kCodexAccountRead || sent == kCodexLoginStart) run.error_code = "codex_auth_failed";
    fail_snapshot(run, std::move(text));
    reply.close = true;
    return reply;
  }

  // Response to one of the session's requests.
  if (integer_id && !has_method) {
    const auto n = json_int64(*id);
    // An answer with an id this client never sent falls through and is dropped by the method test
    // below.
    if (const auto sent = n ? process.codex.method_of(*n) : std::nullopt) {
      return apply_response(process, *sent, message, prompt, work_dir);
    }
  }

  if (!has_method) return reply;  // neither a handled id nor a method: ignored
  const auto& method = method_member->get_ref<const std::string&>();
  static const Json kMissing;
  const auto params_member = message.find("params");
  const Json& params = params_member == message.end() ? kMissing : *params_member;

  if (method == "error") {
    // The connection stays open, because the turn's completion is still expected to deliver the
    // final state.
    apply_error_notification(run, params);
  } else if (method == "turn/started") {
    if (!run.external_turn_id) run.external_turn_id = string_at(params, {"turn", "id"});
    set_progress(run, kStatusRunning);
  } else if (method == "thread/started") {
    if (!run.external_session_id) run.external_session_id = string_at(params, {"thread", "id"});
  } else if (method == "item/completed") {
    if (string_at(params, {"item", "type"}) == "agentMessage") {
      run.final_message = string_at(params, {"item", "text"});
    }
  } else if (method == "turn/completed") {
    apply_turn_completed(run, params);
    // A session runs a single turn, so its completion also ends the connection.
    reply.close = true;
  } else if (method == "account/login/completed") {
    return apply_login_completed(process, params, work_dir);
  } else if (id != message.end()) {
    // Reached by a method not handled above that carries an id, so the app-server is waiting for
    // an answer. It gets a refusal, and the run fails because the turn depends on that request.
    // The same method without an id is ignored.
    reply.messages.push_back(CodexMessage::make_response(codex_request_refusal(*id)));
    fail_snapshot(run, "Codex가 지원하지 않는 대화형 요청을 보냈습니다: " + method);
    run.error_code = "codex_interactive_request_unsupported";
    reply.close = true;
  }
  return reply;
}

void start_codex_app_server_readers(const std::shared_ptr<LocalAgentProcess>& process, base::UniqueFd stdout_pipe,
                                    base::UniqueFd stderr_pipe, std::string prompt,
                                    std::string work_dir) {
  // The prompt and folder are moved into the lambda because the reader needs them long after this
  // call has returned.
  LocalAgentProcess& p = *process;
  start_session_thread(process, true,
                       [&p, fd = std::make_shared<base::UniqueFd>(std::move(stdout_pipe)),
                        prompt = std::move(prompt), work_dir = std::move(work_dir)]() mutable {
                         run_codex_app_server_reader(p, std::move(*fd), prompt, work_dir);
                       });
  start_stderr_reader(process, std::move(stderr_pipe));
  start_process_monitor(process);
}

void run_codex_app_server_reader(LocalAgentProcess& process, base::UniqueFd stdout_pipe,
                                 const std::string& prompt, const std::string& work_dir) {
  LineReader reader(std::move(stdout_pipe));
  for (;;) {
    auto line = reader.next_line();
    if (!line) {
      {
        // The inner block releases the run lock before the process is killed.
        RunLock lock(process);
        fail_snapshot(lock.run(), "Codex app-server 연결을 읽지 못했습니다: " + line.error());
      }
      kill_process(process);
      return;
    }
    // End of file leaves the run untouched here and does not kill the process.
    if (!*line) return;  // end of file
    note_output(process);
    auto message = base::parse_json(**line);
    if (process.on_output) process.on_output(**line, message.ok());
    // Unlike the CLI reader, an unparseable line is fatal: it may have been the answer the next
    // step depends on, and the session would wait for it forever.
    if (!message) {
      {
        RunLock lock(process);
        fail_snapshot(lock.run(), "Codex app-server 응답을 해석하지 못했습니다: " + message.error());
      }
      kill_process(process);
      return;
    }
    const CodexReply reply = update_from_codex_app_server(process, *message, prompt, work_dir);
    for (const CodexMessage& out : reply.messages) {
      // Messages go out in order and the first failed write drops the rest, since later ones build
      // on earlier ones.
      if (auto written = process.codex.send(out); !written) {
        {
          // A cancel closes the connection on purpose: the run stays cancelled.
          RunLock lock(process);
          if (lock.run().status != kStatusCancelled) fail_snapshot(lock.run(), written.error());
        }
        close_process_connection(process);
        return;
      }
    }
    // Checked after the writes, so that a refusal still reaches the app-server before the
    // connection closes.
    if (reply.close) {
      close_process_connection(process);
      return;
    }
  }
}

}  // namespace app_lib::agent_sessions
