// Upstream transfers driven by an event loop: libcurl's multi-socket interface on an Asio
// io_context, so that any number of relayed requests and open event streams cost no
// thread. The transfers share the process's one connection cache with the blocking ones
// of client.h.
// Thread contract: an engine, and every transfer it started, belong to the one thread
// that runs its io_context; every member is called there.
#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>

#include "http/client.h"

namespace app_lib::http {

class UpstreamEngine;

// One transfer on an engine. Its owner is told (`notify`) whenever there is news: the
// final head, body bytes, the end. The owner reads the news from here; `notify` is
// never called from inside the client library, so every member may be called from it.
class AsyncTransfer : public std::enable_shared_from_this<AsyncTransfer> {
 public:
  static constexpr std::size_t kErrorSize = 256;  // the client library's error buffer

  bool head_complete() const { return head_complete_; }
  const UpstreamHead& head() const { return head_; }
  // Body bytes that arrived and were not taken yet.
  bool has_body() const { return !body_.empty(); }
  std::size_t body_size() const { return body_.size(); }
  // Appends them to `out` and forgets them (the buffer is kept for the next ones).
  void take_body_into(std::string& out);
  // Holds back at most a little over kPassOnSize bytes: past that the transfer pauses
  // until the owner has taken them and resumes it (back-pressure).
  bool paused() const { return paused_; }
  void resume();
  // The transfer has ended: completed when error() is empty, else failed.
  bool done() const { return done_; }
  const std::string& error() const { return error_; }
  // Ends the transfer at once (its connection is closed, not reused). No more notices.
  void abort();
  // Tells whether the owner could send held bytes now (it is not waiting for its client).
  // Asked from inside the library; must not call into this transfer or the engine. While
  // it says so, up to kReadyHold bytes are gathered before the transfer pauses, so that a
  // fast answer moves in large writes; otherwise kPassOnSize. Unset: never ready.
  void set_ready(std::function<bool()> ready) { ready_ = std::move(ready); }

  ~AsyncTransfer();

 private:
  friend class UpstreamEngine;
  struct Handles;
  explicit AsyncTransfer(UpstreamEngine& engine, std::function<void()> notify);
  static size_t on_header(char* data, size_t, size_t n, void* user);
  static size_t on_write(char* data, size_t, size_t n, void* user);
  void finish(int code);

  UpstreamEngine* engine_;
  std::function<void()> notify_;
  std::function<bool()> ready_;
  void* easy_ = nullptr;  // CURL*
  void* slist_ = nullptr;  // curl_slist*
  std::string request_body_;
  char errbuf_[kErrorSize] = {0};
  UpstreamHead head_;
  bool head_complete_ = false;
  std::string body_;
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

 private:
  friend class AsyncTransfer;
  struct Impl;
  void has_news(AsyncTransfer& transfer);
  // Runs the multi handle soon (after a transfer was resumed).
  void kick();
  void remove(AsyncTransfer& transfer, bool reusable);

  std::unique_ptr<Impl> impl_;
  std::size_t running_ = 0;
};

}  // namespace app_lib::http
