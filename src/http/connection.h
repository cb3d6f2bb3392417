// The connections of the loopback server, each a state machine on one event-loop thread:
// waiting for a request (costing a socket and a few hundred bytes, no thread), reading its
// head, judging it (HeadRule) and reading its body, bounded in size and time; answering;
// relaying an upstream answer as it arrives; or lent to a worker thread while a handler
// that may block runs (its body already read), which writes the answer with blocking calls
// and gives the connection back.
// Thread contract: a Loop and its connections belong to the loop's thread; ServerCore is
// shared by every thread of the server (its mutable parts are atomic or under its mutex).
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "base/platform.h"
#include "base/task_group.h"
#include "http/server.h"
#include "http/upstream_engine.h"

namespace app_lib::http {

// What every connection shares; owned by the server, outlives every connection.
struct ServerCore {
  ServerCore(Handler h, HeadRule r, const ServerOptions& o, std::uint16_t p, std::size_t limit)
      : handler(std::move(h)), head_rule(std::move(r)), options(o), port(p), max_connections(limit),
        workers(std::string(kLogTarget)) {}

  const Handler handler;
  const HeadRule head_rule;
  const ServerOptions options;
  const std::uint16_t port;
  const std::size_t max_connections;
  std::atomic<std::size_t> open{0};  // connections accepted and not yet closed
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> lent_count{0};  // requests on a worker now (options.max_workers)
  // Sockets lent to a worker now: stop shuts them down to wake a blocked handler. A socket
  // leaves the list (under the lock) before it can be closed, so that stop never touches a
  // descriptor number reused elsewhere.
  std::mutex mutex;
  std::set<int> lent;
  // The threads that run the handlers that may block (a relayed answer streams on its loop).
  base::TaskGroup workers;
};

class Connection;

// One event-loop thread's share of the server: its io_context, its upstream transfers, its
// connections.
class Loop {
 public:
  explicit Loop(ServerCore& core);
  // Closes what is still open. Called once the loop's thread has ended.
  ~Loop();

  // On the loop's thread: serves a newly accepted socket (takes it over).
  void adopt(int fd);
  // On the loop's thread: closes every connection not lent to a worker.
  void close_all();

  boost::asio::io_context io{1};  // run by the loop's one thread
  ServerCore& core;
  std::unique_ptr<UpstreamEngine> engine;
  // The account check of new connections (its netlink socket is opened once).
  base::PeerAccountLookup lookup;
  std::unordered_map<Connection*, std::shared_ptr<Connection>> connections;
  // Where a connection reads what follows a full receive of its own (a large body) at once,
  // before it is appended to the connection's input.
  char buffer[64 * 1024];
};

// Answers 503 busy on a connection that is not served, and closes it. Does not block.
void refuse_busy(int fd);
// Sends `bytes` (what the socket takes now), reads what the client has sent so far and
// closes the connection. Does not block.
void refuse_now(int fd, std::string_view bytes);

// Why a new connection is not served (its text for the client), or nothing. Asked before
// the connection's first byte is read.
std::optional<std::string> refusal_for(const ServerOptions& options, base::PeerAccountLookup& lookup,
                                       int fd);

}  // namespace app_lib::http
