// Requests and responses of the loopback HTTP API, shared by the socket server and the
// routes. A Request, its body reader and a ChunkWriter belong to the one thread that
// serves the request; the free functions may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace app_lib::http {

struct HttpHeader {
  std::string name;
  std::string value;

  bool operator==(const HttpHeader&) const = default;
};

using HttpHeaders = std::vector<HttpHeader>;

// The body of a request as a stream.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads the next bytes of the body into `buffer` (at most `size` bytes, size > 0):
  // the number of bytes read, 0 at the end of the body, or the error text when the body
  // cannot be read (the client went away, sent a malformed body or took too long).
  virtual base::Result<std::size_t> read(char* buffer, std::size_t size) = 0;
  // The whole body at once, when the reader holds it whole, none of it was read yet and it
  // is no longer than `limit`; nothing otherwise (read it then, as nothing was taken).
  virtual std::optional<std::string> take_whole(std::size_t /*limit*/) { return std::nullopt; }
};

// A body held in memory, optionally failing after its bytes (for tests and callers that
// already hold the body).
class StringBodyReader final : public BodyReader {
 public:
  explicit StringBodyReader(std::string body,
                            std::optional<std::string> error_at_end = std::nullopt)
      : body_(std::move(body)), error_at_end_(std::move(error_at_end)) {}
  base::Result<std::size_t> read(char* buffer, std::size_t size) override;
  std::optional<std::string> take_whole(std::size_t limit) override;
  // Bytes handed out so far.
  std::size_t consumed() const { return pos_; }

 private:
  std::string body_;
  std::optional<std::string> error_at_end_;
  std::size_t pos_ = 0;
};

// The local client of a request, watched by a handler that waits for something else
// (an upstream answer) so that it can give up when the client leaves.
class ClientLink {
 public:
  virtual ~ClientLink() = default;
  // A descriptor that becomes readable when the client sends bytes or goes away, or when
  // the server stops; -1 when there is none to watch.
  virtual int watch_fd() const = 0;
  // Whether the client has gone away or the server is stopping. Does not block.
  virtual bool gone() = 0;
};

// One request as the routes see it.
struct Request {
  std::string method;            // as received, case-sensitive ("GET", "OPTIONS")
  std::string target;            // path with optional query, not decoded
  HttpHeaders headers;           // in arrival order, names as received
  BodyReader* body = nullptr;    // never null when handed to a handler
  std::uint16_t local_port = 0;  // the port the server is bound to
  ClientLink* client = nullptr;  // null when the request has no live client (tests)
  // The request is answered on one of the server's event-loop threads, which can carry a
  // Response::relay: a handler may then answer with one instead of waiting for the
  // upstream itself.
  bool relay_on_loop = false;
};

// Reads the body up to its end, or only its first `limit` bytes (the rest stays
// unread).
base::Result<std::string> read_body(BodyReader& body, std::size_t limit = SIZE_MAX);

// The value of the first header whose name equals `name` ignoring ASCII case.
std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name);

// Sends the pieces of a streamed body to the client.
class ChunkWriter {
 public:
  virtual ~ChunkWriter() = default;
  // Sends `data` to the client at once (an empty piece sends nothing). False when the
  // client has gone away; every later write is false as well, and the producer should
  // stop (and abort whatever feeds it).
  virtual bool write(std::string_view data) = 0;
  // Sends `data` as the last piece of the body, together with the body's end where the
  // framing allows (one system call for a short answer). Nothing is written after it.
  virtual bool write_last(std::string_view data) { return write(data); }
  // Sends the status and headers now if they have not gone yet (see Response). False
  // when the client has gone away.
  virtual bool flush() { return true; }
  // The body cannot be completed (its source failed): the connection is closed without
  // ending the body, so the client sees a broken answer rather than a short one that
  // looks whole.
  virtual void abort() {}
};

// The answer to one request: either complete (`body`), or streamed when `stream` is
// set. A streamed response is sent as the status and headers followed by a body of
// unknown length (chunked transfer encoding): the server calls `stream` on the request
// thread with a writer, and ends the body when `stream` returns. The status and headers
// go out together with the first piece of the body, or at the writer's flush(), or with
// the end of the body, whichever comes first: a producer that may wait before its first
// piece calls flush() before it waits. The server adds Content-Length,
// Transfer-Encoding and Connection itself.
//
// A handler called with Request::relay_on_loop may instead answer with `relay`: the
// server then performs that upstream transfer itself, on its event loop, and answers
// with what the relay's callbacks make of it (see client.h).
struct Relay;
struct Response {
  int status = 200;
  HttpHeaders headers;
  std::string body;
  std::function<void(ChunkWriter&)> stream;
  std::shared_ptr<const Relay> relay;
};

// Whether `value` may travel as an HTTP header value: no byte below 0x20 other than tab,
// and no 0x7F.
bool is_valid_header_value(std::string_view value);

// Status and the value as compact JSON, with Content-Type "application/json".
Response json_response(int status, const base::Json& value);
// The same with a body that is compact JSON text already.
Response json_text_response(int status, std::string json_text);

}  // namespace app_lib::http
