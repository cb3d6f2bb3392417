// Line-delimited JSON over a child's standard streams, as the Codex app-server speaks
// it: one compact JSON object per line (members in ascending byte order of their keys,
// non-ASCII characters as they are, invalid UTF-8 replaced by U+FFFD), a line feed after
// each; and a channel that hands the parsed lines of a reader thread to a waiting thread.
//
// Thread contract: `JsonChannel` may be used from any number of threads; a
// `JsonLineReader` is owned by one thread (its owner), which alone may join it; the free
// functions may be called from any thread on objects that thread holds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/result.h"
#include "base/task_group.h"
#include "base/subprocess.h"

namespace app_lib::agent_sessions {

// One message as it goes on the wire: compact JSON and a line feed.
std::string json_line(const base::Json& message);

// The value of an integer JSON number as a signed 64-bit integer; nothing for any other
// value (floating-point numbers included) or an integer outside that range.
std::optional<std::int64_t> json_int64(const base::Json& value);

// A queue of parsed messages from producers (reader threads) to one receiver. Either
// side can close it: a closed sending side lets the receiver drain what is queued and
// then see the end; a closed receiving side makes every further send fail.
class JsonChannel {
 public:
  // Queues `message`; false (and nothing queued) once the receiver has gone.
  bool send(base::Json message);
  // The producers are done: no more messages will come.
  void close_sending();
  // The receiver is gone: queued messages are dropped and later sends fail.
  void close_receiving();
  bool receiving_closed() const;

  enum class Outcome { message, timed_out, closed };
  struct Received {
    Outcome outcome;
    base::Json message;  // set with Outcome::message
  };
  // The next message, waiting until `deadline` at most. `closed` once the sending side is
  // closed and the queue is empty.
  Received receive_until(std::chrono::steady_clock::time_point deadline);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<base::Json> queue_;
  bool sending_closed_ = false;
  bool receiving_closed_ = false;
};

using JsonChannelPtr = std::shared_ptr<JsonChannel>;

// A thread (in a task group of its own) that reads a pipe line by line (8192-byte reads), parses each line as JSON
// and sends it into a channel. Lines that do not parse are skipped. It stops at end of
// file, at the first read error (a line that is not valid UTF-8 included) or when the
// channel's receiving side is gone (noticed at the next line), closes the pipe and
// closes the channel's sending side. The owner ends the thread by making the pipe's
// writer go away (for a child: killing it) and then joining.
class JsonLineReader {
 public:
  // Starts the thread; the error is the system's text when it cannot be started.
  static base::Result<std::unique_ptr<JsonLineReader>> start(base::UniqueFd pipe,
                                                             JsonChannelPtr channel);
  ~JsonLineReader();  // join()
  JsonLineReader(const JsonLineReader&) = delete;
  JsonLineReader& operator=(const JsonLineReader&) = delete;

  // Waits for the thread to end. Idempotent.
  void join();

 private:
  JsonLineReader();
  base::TaskGroup task_;  // the one reading thread
};

// The failures of an app-server connection that its users act on.
enum class AppServerErrc {
  closed = 1,          // the connection's input is closed
  unserializable,      // a message could not be turned into JSON text
  write_failed,        // writing to the app-server failed (the errno is set)
  timed_out,           // no answer in time, or the app-server's output has ended
  rejected,            // an error answer
  unknown_mcp_server,  // an error answer: the app-server does not know the named MCP server
  empty_answer,        // an answer without "result"
};

// Waits on `channel` for the response to request `id` and returns its "result".
// Messages whose "id" is not that number, and requests and notifications of the
// app-server (a string "method"), are dropped. Fails (`timed_out`) with the time-out text
// when `limit` passes or the channel's sending side is closed with nothing left (the
// reader has ended: the wait fails at once, not at the deadline); (`rejected`) with the
// response's "error"."message" (or "Codex가 연결 요청을 거부했습니다.") for an error
// response, `unknown_mcp_server` when that message says the app-server has no MCP server
// of the name asked for; (`empty_answer`) with "Codex 연결 응답이 비어 있습니다." for a
// response without "result".
base::Result<base::Json> wait_for_app_server_response(JsonChannel& channel, std::int64_t id,
                                                      std::chrono::milliseconds limit);

inline constexpr std::string_view kAppServerTimeout =
    "Codex 연결 준비 시간이 초과됐습니다. Codex를 업데이트한 뒤 다시 시도해 주세요.";

}  // namespace app_lib::agent_sessions
