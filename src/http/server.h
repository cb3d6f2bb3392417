// The loopback HTTP server: a listener thread and one thread per connection (see
// connection.h), all in the server's task group, HTTP/1.1 with keep-alive and streamed
// (chunked) responses. Transport only: what a request means is the handler's business.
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
#include <mutex>
#include <set>
#include <vector>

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
  // Told, on a server thread, each time a connection has ended and been closed (the
  // program gives memory back once they stop coming). Must return at once.
  std::function<void()> on_connection_ended{};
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

  // Closes the listener, then shuts every open connection down (a handler waiting for its
  // client's bytes, or a relay watching its client, is woken) and waits until `deadline`
  // for every connection thread to end. True when all have ended; a handler still
  // running is named in a warning record and waited for by the destructor.
  bool stop(base::TaskGroup::Clock::time_point deadline);
  // stop() with the server's own allowance (under a second).
  void stop();

 private:
  HttpServer(Handler handler, const ServerOptions& options, int listen_fd, int wake_read,
             int wake_write, std::uint16_t port);
  void listen_loop();
  void admit(int fd);
  void serve(int fd);

  const Handler handler_;
  const ServerOptions options_;
  int listen_fd_;
  int wake_read_;
  int wake_write_;
  const std::uint16_t port_;

  mutable std::mutex mutex_;
  std::set<int> open_;  // sockets of the connections being served
  std::atomic<bool> listening_{false};  // the listener runs and listen_fd_ is open
  // Account lookups not in use. A connection takes one (or makes one) for the check of its
  // client's account and gives it back, so the checks run on the connections' own threads,
  // side by side, and each lookup's netlink socket is opened once, not per connection.
  std::vector<std::unique_ptr<base::PeerAccountLookup>> idle_lookups_;

  // Last, so that they are waited for before anything they use goes.
  base::TaskGroup connections_;
  base::TaskGroup listener_;
};

}  // namespace app_lib::http
