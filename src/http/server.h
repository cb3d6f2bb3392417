// The loopback HTTP server: a listener thread and one thread per connection, HTTP/1.1
// with keep-alive and streamed (chunked) responses. Transport only: what a request means
// is the handler's business. An HttpServer's members may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/result.h"
#include "http/http_message.h"

namespace app_lib::http {

struct ServerOptions {
  // TCP port on 127.0.0.1; 0 picks a free one (see HttpServer::port).
  std::uint16_t port = 0;
  // Connections served at the same time; past it a new connection is answered 503
  // {"error": "busy"} and closed.
  std::size_t max_connections = 256;
  // From the first byte of a request to the end of its header block; also the limit on
  // sending a complete answer.
  std::chrono::milliseconds request_timeout{10'000};
  // The longest wait for the next bytes of a request body. A body may take as long as it
  // needs while it makes progress.
  std::chrono::milliseconds body_idle_timeout{10'000};
  // Waiting for the first byte of a request (a new or a kept-alive connection).
  std::chrono::milliseconds idle_timeout{10'000};
  // Request line and header fields together; larger ones are answered 431 and closed.
  std::uint32_t max_header_bytes = 16 * 1024;
  // Serve only connections whose client end belongs to this account (a uid): any other
  // is answered 403 {"error": other_account_error} before a byte of its request is read,
  // and closed; so is one whose owner cannot be found. Unset: every account. Where the
  // platform has no lookup, every connection is served (with one warning at start).
  std::optional<unsigned> only_account{};
  std::string other_account_error = "requests from another account are not accepted";
  std::string unknown_account_error = "the account of the requesting program is unknown";
  // The target of the server's diagnostic records: the module that runs it.
  std::string log_target = "app_lib::http";
};

// Answers one request on its connection's thread.
using Handler = std::function<Response(Request&)>;

class HttpServer {
 public:
  // Binds 127.0.0.1:<port> and starts the listener thread. Fails with the system's error
  // text when the address cannot be bound.
  static base::Result<std::shared_ptr<HttpServer>> start(Handler handler,
                                                         const ServerOptions& options);

  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The bound port.
  std::uint16_t port() const { return port_; }

  // Connections being served now.
  std::size_t open_connections() const;

  // Closes the listener and joins its thread, then shuts every open connection down and
  // waits (a few seconds at most) for their threads to end. Connection threads hold the
  // server's shared state, so one that outlives the wait still references nothing
  // freed. Called by the destructor.
  void stop();

  struct Shared;

 private:
  HttpServer(std::shared_ptr<Shared> shared, int listen_fd, int wake_read, int wake_write,
             std::uint16_t port);

  std::shared_ptr<Shared> shared_;
  int listen_fd_;
  int wake_read_;
  int wake_write_;
  std::uint16_t port_;
  std::thread listener_;
};

}  // namespace app_lib::http
