// Outbound HTTP(S) requests and their answers, as the daemon hands them to the one client
// (upstream_engine.h): the relay performed on the server's loop, and `fetch`, a blocking
// request for a route that runs on a worker thread.
// Thread contract: `fetch` may be called from any thread and blocks it; it runs an engine
// of its own there. The types are plain values.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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

struct UpstreamResponse {
  UpstreamHead head;
  std::string body;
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

// What `fetch` is given: the transfer's options, and a bound on the answer's body.
struct FetchOptions : UpstreamOptions {
  FetchOptions() = default;
  // A route's transfer options, with the default bound.
  FetchOptions(UpstreamOptions upstream) : UpstreamOptions(std::move(upstream)) {}  // NOLINT: implicit by design

  // The most bytes of the answer's body that are collected. An answer whose Content-Length
  // is larger is refused at its head; a chunked body, or one that ends with the
  // connection, is stopped as soon as it passes the bound. The default is plenty for the
  // lists the routes fetch.
  std::size_t max_body = 1024 * 1024;
};

// Performs one request on the caller's thread and collects the whole answer (any status).
// Fails with the client's error text when no complete answer could be obtained, or when
// its body is larger than `max_body`. Its connection is closed when it returns.
base::Result<UpstreamResponse> fetch(const UpstreamRequest& request, const FetchOptions& options);

// How many new connections to upstream servers transfers have opened so far (for the
// benchmark and for tests of connection reuse).
std::uint64_t upstream_connections_opened();

}  // namespace app_lib::http
