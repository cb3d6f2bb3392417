// The loopback HTTP server, event-driven: a small fixed set of event-loop threads (Boost.Asio)
// holds every connection, reads the requests and sends the answers; an idle keep-alive
// connection or an open relayed event stream costs no thread. A request is judged on its
// head before a byte of its body is read (see HeadRule); one whose handler may block is
// handed, once its body is in, to one of a bounded set of worker threads for as long as it
// runs, and its connection comes back to the loop afterwards. HTTP/1.1 with keep-alive;
// relayed answers (Response::relay) run on the loop through the upstream engine
// (upstream_engine.h), their body passed on chunked as it arrives. Transport only: what a
// request means is the handler's business.
// Thread contract: an HttpServer's members may be called from any thread but its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/platform.h"
#include "base/result.h"
#include "base/task_group.h"
#include "http/http_message.h"

namespace app_lib::http {

// The target of the transport's diagnostic records.
inline constexpr std::string_view kLogTarget = "app_lib::http";

struct ServerOptions {
  // TCP port on 127.0.0.1; 0 picks a free one (see HttpServer::port).
  std::uint16_t port = 0;
  // Connections served at the same time, whatever they do (idle, reading, answering,
  // relaying); past it a new connection is answered 503 {"error": "busy"} and closed.
  // 0: derived from the process's descriptor budget (RLIMIT_NOFILE, see
  // connection_budget): a relayed connection holds two descriptors (its own and the
  // upstream's), so the bound is half the soft limit less a reserve for the rest of the
  // program. Threads do not depend on it: they are `loop_threads` plus one per request
  // whose handler may block, while it runs.
  std::size_t max_connections = 0;
  // Event-loop threads; each connection stays on one of them. One gives short answers the
  // shortest latency tail on a small machine; more spread relayed requests over cores.
  std::size_t loop_threads = 1;
  // From the first byte of a request to the end of its header block; also the limit on
  // sending a complete answer.
  std::chrono::milliseconds request_timeout{10'000};
  // The longest wait for the next bytes of a request body.
  std::chrono::milliseconds body_idle_timeout{10'000};
  // From the end of a request's head to the end of its body, however steadily it comes.
  std::chrono::milliseconds body_timeout{60'000};
  // Requests whose handler may block (HeadDecision::blocks) served at the same time, each
  // on a worker thread; past it a request is answered 503 {"error": "busy"} and its
  // connection closed.
  std::size_t max_workers = 16;
  // Waiting for the first byte of a request (a new or a kept-alive connection).
  std::chrono::milliseconds idle_timeout{10'000};
  // Request line and header fields together; larger ones are answered 431 and closed.
  std::uint32_t max_header_bytes = 16 * 1024;
  // Serve only connections whose client end belongs to this account (a uid): any other
  // is answered 403 {"error": other_account_error} as it is accepted, before a byte of its
  // request is read, and closed at once, without counting against max_connections; so is
  // one whose owner cannot be found. Unset: every account. Where the
  // platform has no lookup, every connection is served (with one warning at start).
  std::optional<unsigned> only_account{};
  std::string other_account_error = "requests from another account are not accepted";
  std::string unknown_account_error = "the account of the requesting program is unknown";
  // Told, on a server thread, each time a connection has ended and been closed (the
  // program gives memory back once they stop coming). Must return at once.
  std::function<void()> on_connection_ended{};
};

// Answers one request: on a loop thread (it must not block there), or on a worker thread
// when the HeadRule says it may block.
using Handler = std::function<Response(Request&)>;

// What the server does with a request once its head is read, before any byte of its body.
struct HeadDecision {
  // Answered from the head alone: the body is not read, and the connection is closed when
  // one was to follow.
  std::optional<Response> answer;
  // The handler may block: once the body is in, it runs on a worker thread (see
  // ServerOptions::max_workers); it must answer completely (a relay is refused there).
  // Every other handler is called on the loop. Either way Request::body holds the whole body, or its error.
  bool blocks = false;
  // The most body bytes the request may carry: a longer one is answered
  // 413 {"error": "request body too large"} and its connection closed, without the handler.
  std::uint64_t body_limit = UINT64_MAX;
};

// Judges a request from its head (method, target, headers; no body yet), on a loop
// thread; must not block. Unset: every request goes to the handler on the loop, with no
// body limit. A request whose Transfer-Encoding does not end in "chunked" is answered
// 400 and closed before the rule is asked (its body's end cannot be found).
using HeadRule = std::function<HeadDecision(const Request& head)>;

// The connection bound for a descriptor soft limit (see ServerOptions::max_connections).
std::size_t connection_budget(std::size_t descriptor_limit);
// Raises the process's descriptor soft limit towards `wanted` (never above the hard
// limit, never lowers it) and returns the soft limit in force.
std::size_t raise_descriptor_limit(std::size_t wanted);

class HttpServer {
 public:
  // Binds 127.0.0.1:<port> and starts the loop threads. Fails with the system's error
  // text when the address cannot be bound.
  static base::Result<std::shared_ptr<HttpServer>> start(Handler handler, const ServerOptions& options,
                                                         HeadRule head_rule = nullptr);

  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The bound port.
  std::uint16_t port() const { return port_; }

  // Connections being served now.
  std::size_t open_connections() const;
  // Requests on worker threads now.
  std::size_t busy_workers() const;
  // The connection bound in force (max_connections, or the derived one).
  std::size_t connection_limit() const;

  // Closes the listener, then closes every open connection (relayed transfers are
  // aborted; a handler on a worker waiting for its client's bytes, or a relay watching its
  // client, is woken by the socket's shutdown) and waits until `deadline` for the workers
  // and the loop threads to end. True when all have ended; a handler still running is
  // named in a warning record and waited for by the destructor.
  bool stop(base::TaskGroup::Clock::time_point deadline);
  // stop() with the server's own allowance (under a second).
  void stop();

  struct State;

 private:
  HttpServer(std::unique_ptr<State> state, std::uint16_t port);

  std::unique_ptr<State> state_;
  const std::uint16_t port_;
};

}  // namespace app_lib::http
