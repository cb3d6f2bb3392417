// Upstream transfers driven by an event loop: HTTP/1.1 on Boost.Beast over the loop's own
// sockets, so that any number of relayed requests and open event streams cost no thread
// and a relayed request costs no more than its reads and writes. Connections are kept
// alive and reused per upstream and per credential (a request's Authorization field): a
// connection only ever carries one credential's requests, and it is kept only when
// nothing is left unread on it, and taken again only when nothing has arrived on it since.
// A request carries the fields given and only those the framing needs besides (Host,
// Content-Length). An answer the engine will not pass on ends the transfer as failed: a status of 101 or
// outside 100-599, a head, a chunk's size line or a trailer section past its bound. A
// request that the upstream may have received is never sent twice unless its method
// allows it (GET, HEAD, OPTIONS, TRACE, PUT, DELETE). https goes through the trusted
// authorities and the server-name checks of the WebSocket client (websocket_client.h),
// and an HTTP proxy named by the usual variables is reached with CONNECT, as the
// WebSocket client does.
// Thread contract: an engine, and every transfer it started, belong to the one thread
// that runs its io_context; every member is called there.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <functional>
#include <memory>
#include <string>

#include "http/upstream.h"

namespace app_lib::http {

class UpstreamEngine;
class TransferSteps;

// One transfer on an engine. Its owner is told (`notify`) whenever there is news: the
// final head, body bytes, the end. The owner reads the news from here; `notify` is
// called once the engine is done with the transfer for the moment, so every member may
// be called from it.
class AsyncTransfer : public std::enable_shared_from_this<AsyncTransfer> {
 public:
  bool head_complete() const { return head_complete_; }
  const UpstreamHead& head() const { return head_; }
  // Body bytes that arrived and were not taken yet.
  bool has_body() const { return body_.size() > given_; }
  std::size_t body_size() const { return body_.size() - given_; }
  // Appends them to `out` and forgets them. An empty `out` takes them without a copy and
  // gives its buffer for the next ones, unless a read is filling the room behind them.
  void take_body_into(boost::beast::flat_buffer& out);
  // Holds back at most a little over 256 KiB: past that the transfer stops reading from
  // the upstream until the owner has taken them and resumes it (back-pressure).
  bool paused() const { return paused_; }
  void resume();
  // The transfer has ended: completed when error() is empty, else failed.
  bool done() const { return done_; }
  const std::string& error() const { return error_; }
  // Ends the transfer at once (its connection is closed, not reused). No more notices.
  void abort();
  // Tells whether the owner could send held bytes now (it is not waiting for its client).
  // Asked by the engine before each read; must not call into this transfer or the engine.
  // While it says so, up to 512 KiB is gathered before the transfer pauses, so that a fast
  // answer moves in large writes; otherwise 256 KiB. Unset: never ready.
  void set_ready(std::function<bool()> ready) { ready_ = std::move(ready); }

  ~AsyncTransfer();

 private:
  struct Private {};  // only the engine makes transfers

 public:
  AsyncTransfer(Private, UpstreamEngine& engine, std::function<void()> notify);

 private:
  friend class UpstreamEngine;
  friend class TransferSteps;
  struct Io;  // the exchange on its connection
  void fail(std::string error);

  UpstreamEngine* engine_;
  std::function<void()> notify_;
  std::function<bool()> ready_;
  std::unique_ptr<Io> io_;
  UpstreamHead head_;
  bool head_complete_ = false;
  // What arrived and was not taken. Reads go straight into its room, beyond its size: the
  // owner sees none of a read's bytes before the read has ended. While one is pending
  // (`filling_`) the room must stay where it is, so the owner gets a copy of the bytes
  // before it, and the first `given_` of them are dropped once the read has ended.
  boost::beast::flat_buffer body_;
  bool filling_ = false;
  std::size_t given_ = 0;
  bool paused_ = false;
  bool done_ = false;
  bool queued_ = false;  // in the engine's list of transfers with news
  std::string error_;
};

class UpstreamEngine {
 public:
  explicit UpstreamEngine(boost::asio::io_context& io);
  // Aborts every transfer still running.
  ~UpstreamEngine();
  UpstreamEngine(const UpstreamEngine&) = delete;
  UpstreamEngine& operator=(const UpstreamEngine&) = delete;

  // Starts a transfer; `notify` is told of its news on this loop. A transfer that cannot
  // even start is done at once with an error (and notify is called soon, from the loop).
  std::shared_ptr<AsyncTransfer> start(const UpstreamRequest& request, const UpstreamOptions& options,
                                       std::function<void()> notify);

  // Transfers running now.
  std::size_t running() const { return running_; }
  // Connections kept for the next transfers.
  std::size_t idle_connections() const;

 private:
  friend class AsyncTransfer;
  friend class TransferSteps;
  struct Impl;
  struct Conn;
  void has_news(AsyncTransfer& transfer);

  std::unique_ptr<Impl> impl_;
  std::size_t running_ = 0;
};

}  // namespace app_lib::http
