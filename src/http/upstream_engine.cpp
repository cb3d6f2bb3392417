// The relay's upstream transfers on the loop: a request written in one piece, the answer
// read with Beast's parser straight from the socket (upstream_answer.cpp), the connection
// kept for the next transfer to the same upstream with the same credential when the answer
// allows it (keep_alive_pool.h).
#include "http/upstream_engine.h"

#include "http/upstream_engine_parts.h"

namespace app_lib::http {

void TransferSteps::begin(AsyncTransfer& t, const std::string& credential) {
  AsyncTransfer::Io& io = *t.io_;
  if (io.total_timeout.count() > 0) {
    io.timer(io.total_timer).expires_after(io.total_timeout);
    io.total_timer->async_wait(handler(t, [](AsyncTransfer& self, error_code ec) {
      if (ec) return;
      self.fail("Operation timed out after " + std::to_string(self.io_->total_timeout.count()) + " milliseconds");
    }));
  }
  obtain(t, credential);
}

void TransferSteps::obtain(AsyncTransfer& t, const std::string& credential) {
  AsyncTransfer::Io& io = *t.io_;
  if (auto kept = impl(t).idle.take(io.target->key, credential)) {
    io.conn = std::move(kept);
    return send(t);
  }
  open(t, credential);
}

void TransferSteps::open(AsyncTransfer& t, std::string credential) {
  AsyncTransfer::Io& io = *t.io_;
  io.conn = std::make_shared<Conn>(impl(t).io, io.target->key, std::move(credential));
  Conn& conn = *io.conn;
  if (io.target->where.tls) {
    auto loaded = io.trust->get();
    if (!loaded) return t.fail(loaded.error());
    conn.trust = std::move(*loaded);
    conn.tls.emplace(std::move(*conn.plain), conn.trust->context);
    conn.plain.reset();
  }
  detail::add_connections_opened(1);
  io.timer(io.connect_timer).expires_after(io.connect_timeout);
  io.connect_timer->async_wait(handler(t, [](AsyncTransfer& self, error_code ec) {
    if (ec) return;
    self.fail("Connection timed out after " + std::to_string(self.io_->connect_timeout.count()) + " milliseconds");
  }));
  if (!io.resolver) io.resolver = std::make_unique<tcp::resolver>(impl(t).io);
  detail::OpenSteps steps;
  steps.abandoned = [weak = std::weak_ptr<AsyncTransfer>(t.shared_from_this()), alive = io.alive] {
    auto self = weak.lock();
    return !*alive || !self || self->done_;
  };
  steps.done = handler(t, [](AsyncTransfer& self, const std::string& error) {
    if (!error.empty()) return self.fail(error);
    self.io_->connected();
    send(self);
  });
  steps.keep = io.conn;
  steps.keep_alive = true;
  detail::open_connection(conn.lowest(), conn.tls ? &*conn.tls : nullptr, *io.resolver,
                          {io.target->where.host, io.target->where.port, io.target->where.tls, io.target->proxy},
                          std::move(steps));
}

void TransferSteps::send(AsyncTransfer& t) {
  AsyncTransfer::Io& io = *t.io_;
  std::size_t sent = 0;
  io.sent_any = false;
  if (!io.conn->tls) {
    // A request usually fits the socket's buffer: it is sent here and now, and the loop
    // is asked only to wait for the answer.
    const int fd = io.conn->plain->native_handle();
    while (sent < io.out.size()) {
      const ssize_t n = ::send(fd, io.out.data() + sent, io.out.size() - sent, kSendFlags);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        io.sent_any = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;  // the rest when it has room
      return sent_request(t, error_code(n < 0 ? errno : EPIPE, boost::system::system_category()));
    }
    if (sent == io.out.size()) {
      // The answer is read once the loop has gone through what is ready now: a read started
      // at once would mostly find nothing yet, a system call for nothing.
      asio::post(impl(t).io, handler(t, [](AsyncTransfer& self) { read_head(self); }));
      return;
    }
  }
  // The bytes stay with the connection while the write is pending (they come back at its
  // end, in case the request has to go once more on another connection).
  std::swap(io.conn->out, io.out);
  io.conn->with_stream([&](auto& stream) {
    asio::async_write(
        stream, asio::buffer(io.conn->out) + sent,
        handler(t, [held = io.conn](AsyncTransfer& self, error_code ec, std::size_t n) {
          std::swap(held->out, self.io_->out);
          // (Over TLS, none counted means that at most a part of the first record went out,
          // of which the upstream cannot read a byte.)
          if (n > 0) self.io_->sent_any = true;
          sent_request(self, ec);
        }));
  });
}

void TransferSteps::sent_request(AsyncTransfer& t, error_code ec) {
  if (!ec) return read_head(t);
  switch (retry_on_new_connection(t, ec)) {
    case Retry::sent_again:
      return;
    case Retry::may_have_arrived:
      return t.fail("could not send the request: the upstream closed the connection (" + ec.message() +
                    "); the request was not sent again, as the upstream may have received a part of it");
    case Retry::no:
      return t.fail("could not send the request: " + ec.message());
  }
}

// A kept connection the upstream closed meanwhile fails before any answer. A close that had
// arrived is seen before the connection is taken; one that crosses the request on its way
// is not, and then the upstream may have received the request and acted on it before it
// closed (a server that ends or restarts). The request goes once more on a new connection
// only when that cannot do harm: when no byte of it went out, or when it may go twice (see
// idempotent). Says whether it went again, and when not, whether it is for that reason.
TransferSteps::Retry TransferSteps::retry_on_new_connection(AsyncTransfer& t, error_code ec) {
  AsyncTransfer::Io& io = *t.io_;
  if (!io.conn->reused || io.retried || !closed_before_answer(ec) || io.conn->buffer.size() > 0) {
    return Retry::no;
  }
  if (io.sent_any && !io.idempotent) return Retry::may_have_arrived;
  io.retried = true;
  std::string credential = std::move(io.conn->credential);
  io.conn->close();
  io.conn.reset();
  open(t, std::move(credential));
  return Retry::sent_again;
}

// ---- AsyncTransfer ----

AsyncTransfer::AsyncTransfer(Private, UpstreamEngine& engine, std::function<void()> notify)
    : engine_(&engine), notify_(std::move(notify)) {}

AsyncTransfer::~AsyncTransfer() {
  abort();
  // The answer's fields leave their room to the next transfer's (the engine may be gone
  // already, at a stop).
  if (io_ && *io_->alive) engine_->impl_->give_spare_fields(std::move(head_.headers));
}

void AsyncTransfer::take_body_into(beast::flat_buffer& out) {
  if (!has_body()) return;
  if (out.size() == 0 && !filling_) {
    swap(out, body_);  // no copy; the owner's spent buffer takes the next bytes
    body_.clear();
    return;
  }
  // Copied: after what `out` still holds, or out of a body whose room a read is filling
  // (the bytes stay in place until the read ends, and are dropped then).
  const auto held = asio::buffer(static_cast<const char*>(body_.data().data()) + given_, body_size());
  out.commit(asio::buffer_copy(out.prepare(held.size()), held));
  if (filling_) {
    given_ = body_.size();
  } else {
    body_.clear();
  }
}

void AsyncTransfer::resume() {
  if (!paused_ || done_) return;
  paused_ = false;
  TransferSteps::read_body(*this);
}

void AsyncTransfer::abort() {
  notify_ = nullptr;
  ready_ = nullptr;
  if (done_) return;
  done_ = true;
  if (error_.empty()) error_ = "aborted";
  if (io_) {
    // The engine may be gone already (at a stop); only this transfer's own parts go.
    const bool engine_alive = *io_->alive;
    io_->stop();
    if (engine_alive) --engine_->running_;
  }
}

void AsyncTransfer::fail(std::string error) {
  if (done_) return;
  done_ = true;
  error_ = std::move(error);
  if (io_) io_->stop();
  --engine_->running_;
  engine_->has_news(*this);
}

// ---- UpstreamEngine ----

UpstreamEngine::UpstreamEngine(asio::io_context& io) : impl_(std::make_unique<Impl>(io)) {}

UpstreamEngine::~UpstreamEngine() = default;

std::size_t UpstreamEngine::idle_connections() const { return impl_->idle.size(); }

std::shared_ptr<AsyncTransfer> UpstreamEngine::start(const UpstreamRequest& request,
                                                     const UpstreamOptions& options,
                                                     std::function<void()> notify) {
  auto t = std::make_shared<AsyncTransfer>(AsyncTransfer::Private{}, *this, std::move(notify));
  t->io_ = std::make_unique<AsyncTransfer::Io>(impl_->io, impl_->alive);
  ++running_;
  AsyncTransfer::Io& io = *t->io_;
  if (!impl_->last || impl_->last->url != request.url || impl_->last->ca_file != options.ca_file) {
    auto parts = detail::parse_url(request.url, "http", "https");
    if (!parts) {
      t->fail("invalid upstream URL: " + parts.error());
      return t;
    }
    auto proxy = proxy_for(*parts, process_env());
    if (!proxy) {
      t->fail(proxy.error());
      return t;
    }
    auto target = std::make_shared<Impl::Target>();
    target->url = request.url;
    target->ca_file = options.ca_file;
    target->where = std::move(*parts);
    target->proxy = std::move(*proxy);
    const WebSocketUrl& w = target->where;
    target->key = (w.tls ? "https://" : "http://") + detail::host_port(w.host, w.port);
    if (target->proxy) {
      const ProxyTarget& p = *target->proxy;
      target->key +=
          " via " + detail::host_port(p.host, p.port) + " " + p.authorization.value_or("");
    }
    target->key += " " + options.ca_file;
    target->after_method = " " + w.target + " HTTP/1.1\r\nHost: " + detail::host_header(w) + "\r\n";
    impl_->last = std::move(target);
  }
  io.target = impl_->last;
  io.connect_timeout = options.connect_timeout;
  io.total_timeout = options.total_timeout;
  if (io.target->where.tls) io.trust = impl_->trust_for(options.ca_file);
  io.head_request = request.method == "HEAD";
  io.idempotent = idempotent(request.method);

  // The request in one piece: its head, then the body when there is one. Its size is known
  // before a byte of it is written, so it is laid out at once and filled with plain copies.
  std::size_t size = request.method.size() + io.target->after_method.size() + 2 + request.body.size();
  static const std::string kNoCredential;
  const std::string* credential = &kNoCredential;
  for (const auto& [name, value] : request.headers) {
    if (!is_header_name(name) || !is_valid_header_value(value)) {
      t->fail("invalid request header: " + name);
      return t;
    }
    if (credential == &kNoCredential && base::iequals(name, "authorization")) credential = &value;
    size += name.size() + value.size() + 4;
  }
  constexpr std::string_view kLengthName = "Content-Length: ";
  char length[24];
  std::size_t length_size = 0;
  if (!request.body.empty()) {
    length_size = static_cast<std::size_t>(
        std::to_chars(length, length + sizeof length, request.body.size()).ptr - length);
    size += kLengthName.size() + length_size + 2;
  }
  io.out = impl_->take_spare();
  std::string& out = io.out;
  out.resize(size);
  char* at = out.data();
  const auto put = [&at](std::string_view piece) {
    std::memcpy(at, piece.data(), piece.size());
    at += piece.size();
  };
  put(request.method);
  put(io.target->after_method);
  for (const auto& [name, value] : request.headers) {
    put(name);
    put(": "sv);
    put(value);
    put("\r\n"sv);
  }
  if (length_size > 0) {
    put(kLengthName);
    put({length, length_size});
    put("\r\n"sv);
  }
  put("\r\n"sv);
  put(request.body);
  TransferSteps::begin(*t, *credential);
  return t;
}

void UpstreamEngine::has_news(AsyncTransfer& t) {
  if (t.queued_) return;
  t.queued_ = true;
  // An owner that drops its transfer aborts it; the weak pointer then expires.
  impl_->news.push_back(t.weak_from_this());
  if (impl_->in_io || impl_->delivery_posted) return;
  impl_->delivery_posted = true;
  asio::post(impl_->io, [impl = impl_.get(), alive = impl_->alive] {
    if (*alive) impl->deliver();
  });
}

}  // namespace app_lib::http
