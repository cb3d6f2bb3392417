// A stand-in for the Teskaron cloud, for tests: an HTTP/1.1 server on 127.0.0.1 (an
// ephemeral port, optionally with TLS) that plays the MCP endpoint and the agents list.
// It records every request it receives; tests choose the answer per path, including
// event streams written over time and error statuses.
//
// Thread contract: every member function may be called from any thread. Handlers run on
// the connection's own thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace app_lib::fakes {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as received
  Headers headers;     // in arrival order, names as spelled by the client
  std::string body;
  bool had_body = false;  // a Content-Length or chunked body was announced
  std::optional<std::string> bearer;  // from "Authorization: Bearer <token>"

  // The first header of that name (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;
};

// Writes a chunked response body piece by piece. `write` returns false once the client
// has gone away; `wait` sleeps up to `d` and returns false early when the client closes.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  virtual bool write(std::string_view chunk) = 0;
  virtual bool wait(std::chrono::milliseconds d) = 0;
};

struct Reply {
  int status = 200;
  Headers headers;  // e.g. {"Content-Type", "application/json"}
  std::string body;
  // When set, the body is sent with chunked encoding by this function instead of `body`.
  std::function<void(StreamWriter&)> stream;
  // After `stream`: close the connection without the last chunk (a broken answer).
  bool cut_after_stream = false;
  // With `stream`: the body goes out as written, announced by this Content-Length, instead
  // of in chunks.
  std::optional<std::uint64_t> stream_length;
  // With `stream` and no `stream_length`: the body goes out as written, with neither a
  // length nor chunks, and ends with the connection.
  bool close_delimited = false;
};

using Handler = std::function<Reply(const RecordedRequest&)>;

struct FakeCloudOptions {
  // PEM text of a server certificate chain and its key; empty for plain HTTP.
  std::string tls_cert_pem;
  std::string tls_key_pem;
};

class FakeCloud {
 public:
  FakeCloud();
  explicit FakeCloud(FakeCloudOptions options);
  // Stops accepting, closes every connection and joins every thread.
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" (or https).
  std::string base_url() const;
  // base_url() + "/mcp": what tests put in TESKARON_MCP_REMOTE.
  std::string mcp_url() const { return base_url() + "/mcp"; }

  // Answers requests whose path (target without query) equals `path`. Replaces the
  // default: "/mcp" answers a small JSON-RPC result, "/agents" one agent; other paths 404.
  void route(const std::string& path, Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::size_t connections_accepted() const;
  std::size_t connections_open() const;
  // Number of streamed replies that ended because the client went away.
  std::size_t streams_abandoned() const;
  // Waits until streams_abandoned() reaches `count`.
  bool wait_streams_abandoned(std::size_t count, std::chrono::milliseconds timeout) const;
  // Waits until connections_open() is `count`.
  bool wait_connections_open(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  friend struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

// A small JSON-RPC answer as the MCP endpoint gives it.
Reply json_reply(int status, std::string body);

// A server-sent-event stream: `count` events, one every `interval`, each
// "data: <payload i>\n\n", with Content-Type text/event-stream.
Reply event_stream_reply(int count, std::chrono::milliseconds interval,
                         std::function<std::string(int)> payload);

}  // namespace app_lib::fakes
