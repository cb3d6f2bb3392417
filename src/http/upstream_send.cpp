// Sending a transfer's request: the transfer's time limit started, a kept connection taken
// or a new one opened (through the proxy, with TLS, within the connect time limit), the
// request written in one piece, and sent once more on a new connection when a kept one
// turns out closed and that can do no harm.
#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>

#include "base/platform.h"
#include "http/connect.h"
#include "http/upstream_transfer_steps.h"

namespace app_lib::http {

namespace {

const int kSendFlags = base::send_nosignal_flags() | MSG_DONTWAIT;

// The errors a send of the request or a read of the answer's head fails with when the
// upstream has closed the connection.
bool closed_before_answer(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe;
}

}  // namespace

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
// only when that cannot do harm: when no byte of it went out, or when its method lets it go
// twice (AsyncTransfer::Io::idempotent). Says whether it went again, and when not, whether
// it is for that reason.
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

}  // namespace app_lib::http
