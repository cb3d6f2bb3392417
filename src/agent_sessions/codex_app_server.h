// The Codex app-server's client: the one client of its connection (request ids fixed per
// request, the client info, the writer of its messages) and the messages this program
// sends it, used by the sessions (codex_session.h) and by the sign-in preparation.
//
// Thread contract: a `CodexAppServerClient` may be used from any number of threads (one
// message is written at a time; its id lock is never held across I/O); the builders may
// be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent_sessions/json_lines.h"
#include "base/json.h"
#include "base/result.h"
#include "base/subprocess.h"

namespace app_lib::agent_sessions {

// One message for the app-server. A request gets its id from the client that writes it.
struct CodexMessage {
  enum class Kind { request, notification, response };
  Kind kind = Kind::notification;
  std::string method;                // request and notification
  std::optional<base::Json> params;  // absent: the message has no "params" member
  base::Json response;               // Kind::response: the whole message, as it is

  static CodexMessage make_request(std::string method, std::optional<base::Json> params);
  static CodexMessage make_notification(std::string method, base::Json params);
  static CodexMessage make_response(base::Json message);
  bool operator==(const CodexMessage&) const = default;
};

// How a user of the client words the failures of a write.
struct CodexWriteTexts {
  std::string_view closed;          // the connection's input is closed
  std::string_view unserializable;  // followed by the error text
  std::string_view write_failed;    // followed by the system's text
};
// The sessions' texts ("Codex app-server 연결이 닫혔습니다.", ...).
extern const CodexWriteTexts kCodexSessionTexts;
// The sign-in preparation's texts ("Codex 연결 요청을 만들지 못했습니다: ", ...).
extern const CodexWriteTexts kCodexSignInTexts;

// The methods of a session's requests.
inline constexpr std::string_view kCodexInitialize = "initialize";
inline constexpr std::string_view kCodexAccountRead = "account/read";
inline constexpr std::string_view kCodexLoginStart = "account/login/start";
inline constexpr std::string_view kCodexThreadStart = "thread/start";
inline constexpr std::string_view kCodexTurnStart = "turn/start";
inline constexpr std::string_view kCodexTurnInterrupt = "turn/interrupt";

// A request's id is fixed by its method, in a table per kind of conversation: the answers
// are told apart by these ids, and a request sent again keeps its id.
struct CodexRequestId {
  std::string_view method;
  std::int64_t id;
};
// A session's requests.
inline constexpr CodexRequestId kCodexSessionIds[] = {
    {kCodexInitialize, 0},  {kCodexAccountRead, 1}, {kCodexLoginStart, 2},
    {kCodexThreadStart, 3}, {kCodexTurnStart, 4},   {kCodexTurnInterrupt, 5},
};
// The sign-in preparation's requests.
inline constexpr CodexRequestId kCodexSignInIds[] = {
    {kCodexInitialize, 1},
    {"config/value/write", 2},
    {"config/mcpServer/reload", 3},
    {"mcpServer/oauth/login", 4},
};

// The client's end of one app-server connection: it writes the messages to the
// app-server's standard input, one compact JSON line each, gives each request the id of
// its method from the conversation's table and remembers the ids it sent, so that answers
// are matched to their requests by id. Failures carry an `AppServerErrc`: `closed`,
// `unserializable` (also a method the table does not know), or `write_failed` with the
// errno of the failed write.
class CodexAppServerClient {
 public:
  CodexAppServerClient(const CodexWriteTexts& texts, std::span<const CodexRequestId> ids,
                       base::UniqueFd input = {});
  CodexAppServerClient(const CodexAppServerClient&) = delete;
  CodexAppServerClient& operator=(const CodexAppServerClient&) = delete;

  // Sets the input to write to (a connection opened after the client was made).
  void attach(base::UniqueFd input);

  // Writes a request with its method's id; the id, or the failure of the write.
  base::Result<std::int64_t> request(std::string_view method, std::optional<base::Json> params);
  // Writes a notification.
  base::Status notify(std::string_view method, base::Json params);
  // Writes `message`: a request takes its method's id.
  base::Status send(const CodexMessage& message);
  // Writes one message as it is, and a line feed.
  base::Status write(const base::Json& message);

  // The method of the request this client sent with `id`; nothing for an id it never
  // sent.
  std::optional<std::string> method_of(std::int64_t id) const;

  // Closes the input (the app-server sees the end of its input). Idempotent.
  void close();
  bool is_open() const;
  // Hands the input over to a new owner; the client is closed afterwards.
  base::UniqueFd take_input();

 private:
  const CodexWriteTexts texts_;
  mutable std::mutex ids_mutex_;  // guards the two below; never held across I/O
  const std::span<const CodexRequestId> ids_;
  std::map<std::int64_t, std::string> sent_;
  // Held while one message is written, so that messages never interleave.
  mutable std::mutex input_mutex_;
  base::UniqueFd input_;
};

// The client info this program gives the app-server: "teskaron_runner", "Teskaron
// Runner" and the version.
base::Json codex_client_info();

// The initialize request that opens every app-server connection.
CodexMessage codex_initialize_request();

// The thread start request for the canonical work folder. Bytes of the path that are not
// valid UTF-8 are sent as U+FFFD.
CodexMessage codex_thread_start_request(std::string_view work_dir);

// The turn start request: the prompt exactly as given, in the work folder, which is also
// the only writable root of the sandbox.
CodexMessage codex_turn_start_request(std::string_view prompt, std::string_view work_dir,
                                      std::string_view thread_id);

// The interrupt of a running turn.
CodexMessage codex_interrupt_request(std::string_view thread_id, std::string_view turn_id);

// The answer to a request of the app-server: error -32601 with `id` copied.
base::Json codex_request_refusal(const base::Json& id);

}  // namespace app_lib::agent_sessions
