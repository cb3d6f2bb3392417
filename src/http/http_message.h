// Requests and responses of the loopback HTTP API, shared by the socket server and the
// routes. A Request and its body reader belong to the one thread that serves the
// request; the free functions may be called from any thread.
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

// One request as the routes see it.
struct Request {
  std::string method;            // as received, case-sensitive ("GET", "OPTIONS")
  std::string target;            // path with optional query, not decoded
  HttpHeaders headers;           // in arrival order, names as received
  BodyReader* body = nullptr;    // never null when handed to a handler
  std::uint16_t local_port = 0;  // the port the server is bound to
};

// Reads the body up to its end, or only its first `limit` bytes (the rest stays
// unread).
base::Result<std::string> read_body(BodyReader& body, std::size_t limit = SIZE_MAX);

// The value of the first header whose name equals `name` ignoring ASCII case.
std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name);

// The answer to one request: complete (`body`), or relayed when `relay` is set: the
// server then performs that upstream transfer itself, on its event loop, and answers
// with what the relay's callbacks make of it (see upstream.h). The server adds
// Content-Length, Transfer-Encoding and Connection itself.
struct Relay;
struct Response {
  int status = 200;
  HttpHeaders headers;
  std::string body;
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
