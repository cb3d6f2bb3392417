/*
 * Builds the JSON messages for an app-server and writes them to its input pipe, one line each. The
 * builders return plain values without ids; the client looks up the id by method when it writes a
 * request and records it, so that a reader can later ask which method an answer belongs to.
 * Requests, notifications and raw responses all end in the same write function, which serializes
 * first and then holds the input lock for the pipe. The record of sent ids has its own lock, so
 * looking up an answer does not wait for a slow write.
 */
#include "agent_sessions/codex_app_server.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "agent_sessions/json_lines.h"
#include "agent_sessions/stream_text.h"
#include "base/service_settings.h"
#include "base/text.h"

namespace app_lib::agent_sessions {

namespace {

using base::Json;

// Sent both as the client's name at initialization and as the service name of a new thread.
constexpr std::string_view kClientName = "teskaron_runner";

}  // namespace

const CodexWriteTexts kCodexSessionTexts = {
    .closed = "Codex app-server 연결이 닫혔습니다.",
    .unserializable = "Codex 요청을 직렬화하지 못했습니다: ",
    .write_failed = "Codex 요청을 전달하지 못했습니다: ",
};

const CodexWriteTexts kCodexSignInTexts = {
    .closed = "Codex 입력 채널을 열지 못했습니다.",
    .unserializable = "Codex 연결 요청을 만들지 못했습니다: ",
    .write_failed = "Codex에 연결 요청을 보내지 못했습니다: ",
};

CodexMessage CodexMessage::make_request(std::string method, std::optional<Json> params) {
  return CodexMessage{Kind::request, std::move(method), std::move(params), {}};
}

CodexMessage CodexMessage::make_notification(std::string method, Json params) {
  return CodexMessage{Kind::notification, std::move(method), std::move(params), {}};
}

CodexMessage CodexMessage::make_response(Json message) {
  return CodexMessage{Kind::response, {}, std::nullopt, std::move(message)};
}

// The id table is held as a span and the texts as string views, so the storage behind both must
// outlive the client. The constant tables and texts do.
CodexAppServerClient::CodexAppServerClient(const CodexWriteTexts& texts,
                                           std::span<const CodexRequestId> ids, base::UniqueFd input)
    : texts_(texts), ids_(ids), input_(std::move(input)) {}

// Takes the same lock as a write, so the input cannot be swapped in the middle of a message.
void CodexAppServerClient::attach(base::UniqueFd input) {
  std::lock_guard lock(input_mutex_);
  input_ = std::move(input);
}

base::Result<std::int64_t> CodexAppServerClient::request(std::string_view method,
                                                         std::optional<Json> params) {
  const auto known = std::find_if(ids_.begin(), ids_.end(),
                                   [&](const CodexRequestId& r) { return r.method == method; });
  // A method outside the table fails before anything is recorded or written. With the session
  // table "turn/start" yields 4; with the sign-in table it ends here.
  if (known == ids_.end()) {
    return base::fail(AppServerErrc::unserializable,
                      std::string(texts_.unserializable) + "no request id for " + std::string(method));
  }
  const std::int64_t id = known->id;
  {
    // Recorded before the write: the answer may be read before the write returns.
    std::lock_guard lock(ids_mutex_);
    // Sending a method again reuses its id, so the entry is overwritten rather than added. It also
    // stays when the write below fails.
    sent_.insert_or_assign(id, std::string(method));
  }
  Json message = {{"id", id}, {"method", method}};
  // Without params the member is left out altogether, not sent as null.
  if (params) message["params"] = std::move(*params);
  if (auto written = write(message); !written) return written.failure();
  return id;
}

base::Status CodexAppServerClient::notify(std::string_view method, Json params) {
  return write(Json{{"method", method}, {"params", std::move(params)}});
}

base::Status CodexAppServerClient::send(const CodexMessage& message) {
  switch (message.kind) {
    case CodexMessage::Kind::request:
      if (auto id = request(message.method, message.params); !id) return id.failure();
      return {};
    case CodexMessage::Kind::notification:
      // A notification without params still carries an empty object, unlike a request.
      return notify(message.method, message.params.value_or(Json::object()));
    case CodexMessage::Kind::response:
      break;
  }
  return write(message.response);
}

base::Status CodexAppServerClient::write(const Json& message) {
  std::string text;
  try {
    // Serializing can throw. Doing it before the lock and the first byte means a message that
    // cannot be serialized leaves the stream untouched.
    text = base::to_compact(message);
  } catch (const std::exception& e) {
    return base::fail(AppServerErrc::unserializable, std::string(texts_.unserializable) + e.what());
  }
  // The line feed ends the message for the receiver. It joins the same buffer, so text and
  // terminator go out under one hold of the lock.
  text.push_back('\n');
  std::lock_guard lock(input_mutex_);
  if (!input_.valid()) return base::fail(AppServerErrc::closed, std::string(texts_.closed));
  if (auto written = input_.write_all(text); !written) {
    // The copy keeps the remaining details of the system's error; just the code is replaced and
    // the caller's wording put in front.
    base::Error failed = written.failure();
    failed.code = AppServerErrc::write_failed;
    failed.message.insert(0, texts_.write_failed);
    return failed;
  }
  return {};
}

std::optional<std::string> CodexAppServerClient::method_of(std::int64_t id) const {
  std::lock_guard lock(ids_mutex_);
  const auto found = sent_.find(id);
  if (found == sent_.end()) return std::nullopt;
  return found->second;
}

// The descriptor returned here is a temporary that is destroyed at the end of the statement, which
// closes it after the input lock has been released.
void CodexAppServerClient::close() { (void)take_input(); }

bool CodexAppServerClient::is_open() const {
  std::lock_guard lock(input_mutex_);
  return input_.valid();
}

base::UniqueFd CodexAppServerClient::take_input() {
  std::lock_guard lock(input_mutex_);
  return std::move(input_);
}

Json codex_client_info() {
  return Json{{"name", kClientName}, {"title", "Teskaron Runner"}, {"version", base::kVersion}};
}

CodexMessage codex_initialize_request() {
  return CodexMessage::make_request(std::string(kCodexInitialize), Json{{"clientInfo", codex_client_info()}});
}

CodexMessage codex_thread_start_request(std::string_view work_dir) {
  return CodexMessage::make_request(std::string(kCodexThreadStart),
                                    Json{{"approvalPolicy", "never"},
                                         {"cwd", utf8_lossy(work_dir)},
                                         {"ephemeral", false},
                                         {"serviceName", kClientName}});
}

CodexMessage codex_turn_start_request(std::string_view prompt, std::string_view work_dir,
                                      std::string_view thread_id) {
  // Converted once, so that the working folder and the sandbox's writable root are the same string
  // even when bytes had to be replaced.
  const std::string cwd = utf8_lossy(work_dir);
  return CodexMessage::make_request(
      std::string(kCodexTurnStart),
      Json{{"approvalPolicy", "never"},
           {"cwd", cwd},
           {"input", Json::array({{{"text", prompt}, {"type", "text"}}})},
           {"sandboxPolicy",
            {{"networkAccess", false}, {"type", "workspaceWrite"}, {"writableRoots", Json::array({cwd})}}},
           {"threadId", thread_id}});
}

CodexMessage codex_interrupt_request(std::string_view thread_id, std::string_view turn_id) {
  return CodexMessage::make_request(std::string(kCodexTurnInterrupt),
                                    Json{{"threadId", thread_id}, {"turnId", turn_id}});
}

// The id is taken as JSON rather than as an integer, so a string id goes back unchanged. In
// JSON-RPC, -32601 means that the method was not found.
Json codex_request_refusal(const Json& id) {
  return Json{{"error",
               {{"code", -32601},
                {"message", "Teskaron Runner does not support interactive app-server requests."}}},
              {"id", id}};
}

}  // namespace app_lib::agent_sessions
