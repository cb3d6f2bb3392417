// Outbound HTTP(S) to the cloud service, on libcurl, which is loaded with the first
// transfer (a program that sends nothing never maps it). Transfers share one connection
// cache, so consecutive relayed requests reuse their TLS connection to the cloud.
// Certificates are verified against the system's store (or `ca_file`); the standard
// proxy variables are honoured as curl does. Every socket is close-on-exec.
//
// May be called from any thread; each call is one blocking transfer on the caller's
// thread. An UpstreamTransfer belongs to the thread that created it: its steps fail
// when called from another one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "http/http_message.h"

namespace app_lib::http {

struct UpstreamOptions {
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds total_timeout{0};  // 0: no limit on the exchange
  std::string ca_file;                         // empty: the system's certificates
};

struct UpstreamRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent only when non-empty
};

struct UpstreamHead {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // final response only

  // The first header of that name (ASCII case ignored); a view into `headers`.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Receives the answer as it arrives. `on_head` is called once, before the first body
// bytes (also for an empty body); returning false from either callback aborts the
// transfer at once (the client went away).
struct UpstreamSink {
  std::function<bool(const UpstreamHead&)> on_head;
  std::function<bool(std::string_view)> on_body;
};

// Outcome of a streamed transfer.
struct UpstreamOutcome {
  bool head_delivered = false;  // the upstream answered (on_head was called)
  bool aborted = false;         // a callback asked to stop
  base::Status status;          // the transfer's failure (the client's text); ok when it completed
};

// One transfer driven step by step on the caller's thread, so that a caller can learn
// the upstream's status and headers before it commits to an answer of its own, and then
// copy the body as it arrives. Belongs to one thread.
class UpstreamTransfer {
 public:
  UpstreamTransfer(const UpstreamRequest& request, const UpstreamOptions& options);
  // Aborts the transfer if it has not finished.
  ~UpstreamTransfer();
  UpstreamTransfer(const UpstreamTransfer&) = delete;
  UpstreamTransfer& operator=(const UpstreamTransfer&) = delete;

  // Watches the local client while the transfer waits: when it leaves (or the server
  // stops), the transfer is aborted at once. Null: nothing is watched.
  void watch_client(ClientLink* client);

  // Sends the request and waits for the final response head. Fails with the client's
  // text when no answer could be obtained.
  base::Status wait_head();
  const UpstreamHead& head() const;
  // After a successful wait_head: true when pump has body bytes to hand on, or the
  // transfer has ended, without waiting for the upstream.
  bool body_at_hand() const;
  // After a successful wait_head: when the whole answer has already arrived (a short
  // one usually comes with its head), its body, taken out of the transfer; pump has
  // nothing left to do then.
  std::optional<std::string> take_whole_body();

  // After a successful wait_head: hands every piece of the body to `on_body` as it
  // arrives, until the body ends, the transfer fails or `on_body` returns false (which
  // aborts the transfer at once).
  UpstreamOutcome pump(const std::function<bool(std::string_view)>& on_body);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// An answer relayed from an upstream server as it arrives, performed by the loopback
// server on its event loop (see Response::relay): the request goes out as given, and the
// answer's status and headers are what `answer_head` makes of the upstream's, followed
// by the upstream's body as it arrives (chunked), with back-pressure: while the client
// reads slowly the transfer pauses. When the client goes away (or the server stops) the
// transfer is aborted at once. The callbacks run on a loop thread and must not block.
struct Relay {
  UpstreamRequest request;
  UpstreamOptions options;
  // Our status and headers once the upstream's final head has arrived.
  std::function<Response(const UpstreamHead&)> answer_head;
  // Our complete answer when no head could be obtained (the client's error text).
  std::function<Response(const std::string& error)> answer_failure;
  // Told when the body broke off after the head (the connection then ends mid-body, so
  // the client can tell the answer is incomplete). Unset: nothing is told.
  std::function<void(const std::string& error)> broke_off;
};

// Performs one transfer, streaming the answer into `sink`. When the upstream could not
// be reached at all, `head_delivered` is false and `status` holds the client's text.
UpstreamOutcome upstream_stream(const UpstreamRequest& request, const UpstreamOptions& options,
                                const UpstreamSink& sink);

struct UpstreamResponse {
  UpstreamHead head;
  std::string body;
};

// Performs one transfer and collects the whole answer. Fails with the client's error text
// when no complete answer could be obtained.
base::Result<UpstreamResponse> upstream_fetch(const UpstreamRequest& request, const UpstreamOptions& options);

// Loads the client library (libcurl, in a module of its own: curl_library.h) and runs its
// global initialisation, once for the process; the first transfer does it when nothing
// has. Fails with the reason the library could not be loaded (each transfer then fails
// with it as well). Any thread.
base::Status init_client_library();

// How many new connections to upstream servers transfers have opened so far (for the
// benchmark and for tests of connection reuse).
std::uint64_t upstream_connections_opened();

}  // namespace app_lib::http
