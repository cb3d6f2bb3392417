// Reading an upstream's answer: its head, then its body (of known length straight from
// the socket into the room the owner takes it from, else through the parser with bounded
// chunk framing), and the end of the transfer, which keeps the connection when it may.
#include <sys/ioctl.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "http/upstream_transfer_steps.h"

namespace app_lib::http {

using namespace detail;

namespace {

// Statuses that end an exchange and can be passed on to a client: 101 hands the connection
// to another protocol, and what lies outside 100-599 is no HTTP status.
bool relayable_status(int status) {
  return status >= 100 && status <= 599 && status != 101;
}

// How much a read for the parser asks for: what the buffer has room for without growing,
// within bounds.
std::size_t parse_room(const beast::flat_buffer& buffer) {
  return std::clamp<std::size_t>(buffer.capacity() - buffer.size(), 512, kParseRead);
}

}  // namespace

void TransferSteps::read_head(AsyncTransfer& t) {
  AsyncTransfer::Io& io = *t.io_;
  io.conn->drained = false;
  io.conn->parser.emplace(impl(t).take_spare_fields());
  io.conn->buffer.reserve(kHeadRead);
  io.conn->parser->header_limit(kHeadLimit);
  io.conn->parser->body_limit(boost::none);
  if (io.head_request) io.conn->parser->skip(true);
  parse_head(t);
}

// Parses what the buffer holds of the answer's head, and reads more while it is not whole
// (a read and a parse of the buffer each time, as Beast's reading of a head does).
void TransferSteps::parse_head(AsyncTransfer& t) {
  AsyncTransfer::Io& io = *t.io_;
  Conn& conn = *io.conn;
  while (conn.buffer.size() > 0 && !conn.parser->is_header_done()) {
    error_code ec;
    conn.buffer.consume(conn.parser->put(conn.buffer.data(), ec));
    if (ec == bhttp::error::need_more) break;
    if (ec) return head_failed(t, ec);
  }
  if (conn.parser->is_header_done()) return head_read(t);
  const std::size_t room = parse_room(conn.buffer);
  conn.with_stream([&](auto& stream) {
    stream.async_read_some(
        conn.buffer.prepare(room),
        handler(t, [held = io.conn, room](AsyncTransfer& self, error_code ec, std::size_t n) {
          AnswerParser& parser = *held->parser;
          held->buffer.commit(n);
          held->read_short(n, room);
          if (ec == asio::error::eof) {
            // The upstream closed: before any byte of an answer, or within its head.
            ec = bhttp::error::end_of_stream;
            if (parser.got_some()) parser.put_eof(ec);
            if (!ec) ec = bhttp::error::partial_message;
          }
          if (ec) return head_failed(self, ec);
          parse_head(self);
        }));
  });
}

void TransferSteps::head_failed(AsyncTransfer& t, error_code ec) {
  switch (retry_on_new_connection(t, ec)) {
    case Retry::sent_again:
      return;
    case Retry::may_have_arrived:
      return t.fail("could not read the answer: the upstream closed the connection before answering (" +
                    ec.message() + "); the request was not sent again, as the upstream may have received it");
    case Retry::no:
      return t.fail("could not read the answer: " + ec.message());
  }
}

void TransferSteps::head_read(AsyncTransfer& t) {
  AsyncTransfer::Io& io = *t.io_;
  AnswerParser& parser = *io.conn->parser;
  const int status = parser.head.status;
  if (status >= 100 && status < 200 && status != 101) return read_head(t);  // interim
  if (!relayable_status(status)) {
    return t.fail("the upstream answered with status " + std::to_string(status) + ", which cannot be relayed");
  }
  t.head_ = std::move(parser.head);
  t.head_complete_ = true;
  t.engine_->has_news(t);
  if (parser.is_done()) return complete(t);
  // Body bytes that came with the head go out with it, in one write.
  if (!take_buffered(t)) return;
  if (parser.is_done()) return complete(t);
  if (const auto left = parser.content_length_remaining(); left && !parser.chunked()) {
    io.raw = true;  // what was buffered is taken; the rest is in the socket
    io.raw_left = *left;
  }
  deliver_before_reading(t);
  if (t.done_) return;  // the owner let go of it meanwhile
  read_body(t);
}

// Whether more of the answer can be read at once: after a read that got (nearly) all it
// asked for, bytes waiting in the socket. What the buffer still holds does not count: it has
// been parsed as far as it goes (a piece of framing that needs more), and nothing says that
// more has come.
bool TransferSteps::more_waiting(AsyncTransfer::Io& io, std::size_t last_read, std::size_t asked) {
  if (last_read + kReadSlack < asked) return false;
  int waiting = 0;
  return ::ioctl(io.conn->lowest().native_handle(), FIONREAD, &waiting) == 0 && waiting > 0;
}

bool TransferSteps::take_buffered(AsyncTransfer& t) {
  AsyncTransfer::Io& io = *t.io_;
  beast::flat_buffer& buffer = io.conn->buffer;
  while (buffer.size() > 0 && !io.conn->parser->is_done()) {
    // Straight into the body held for the owner: it cannot take more than is buffered.
    const std::size_t room = buffer.size();
    AnswerParser& parser = *io.conn->parser;
    parser.body_data = static_cast<char*>(t.body_.prepare(room).data());
    parser.body_room = room;
    error_code ec;
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    const std::size_t n = room - parser.body_room;
    t.body_.commit(n);
    if (ec == bhttp::error::need_more) break;
    if (ec && ec != bhttp::error::need_buffer) {
      t.fail("the answer broke off: " + ec.message());
      return false;
    }
    if (used == 0 && n == 0) break;
  }
  return framing_within_bounds(t);
}

// In a chunked body, what the buffer holds once parsed is a piece of framing that needs
// more (a chunk's bytes always go on): the end of the chunk before, then a size line that
// has not ended, or the last chunk's line and a trailer section that has not.
bool TransferSteps::framing_within_bounds(AsyncTransfer& t) {
  const Conn& conn = *t.io_->conn;
  const beast::flat_buffer& buffer = conn.buffer;
  // (What is left after a whole answer is more than it: the connection is not kept.)
  if (buffer.size() <= kChunkLineLimit || !conn.parser->chunked() || conn.parser->is_done()) return true;
  std::string_view held(static_cast<const char*>(buffer.data().data()), buffer.size());
  if (held.starts_with("\r\n")) held.remove_prefix(2);
  const auto line_end = held.find('\n');
  if (line_end == std::string_view::npos) {
    if (held.size() <= kChunkLineLimit) return true;
    t.fail("the answer broke off: a chunk's size line is longer than " + std::to_string(kChunkLineLimit) + " bytes");
    return false;
  }
  if (held.size() - line_end - 1 <= kTrailerLimit) return true;
  t.fail("the answer broke off: its trailer section is longer than " + std::to_string(kTrailerLimit) + " bytes");
  return false;
}

void TransferSteps::read_body(AsyncTransfer& t) {
  AsyncTransfer::Io& io = *t.io_;
  if (io.reading || t.done_ || t.paused_) return;
  const std::size_t hold = t.ready_ && t.ready_() ? kReadyHold : kPassOnSize;
  if (t.body_size() >= hold) {
    t.paused_ = true;
    t.engine_->has_news(t);
    return;
  }
  if (io.raw) return read_raw(t, hold - t.body_size());
  // A plain read into the connection's buffer, parsed here (as the head is): the answer's
  // bytes go through the parser once, straight into the body held for the owner.
  io.reading = true;
  Conn& conn = *io.conn;
  conn.buffer.reserve(kParseRead);
  const std::size_t room = parse_room(conn.buffer);
  conn.with_stream([&](auto& stream) {
    stream.async_read_some(
        conn.buffer.prepare(room),
        handler(t, [held = io.conn, room](AsyncTransfer& self, error_code ec, std::size_t got) {
          AsyncTransfer::Io& x = *self.io_;
          x.reading = false;
          held->buffer.commit(got);
          held->read_short(got, room);
          const std::size_t before = self.body_.size();
          if (!take_buffered(self)) return;
          AnswerParser& parser = *held->parser;
          if (ec == asio::error::eof && !parser.is_done()) {
            // The upstream closed: the end of an answer delimited by the close, else a
            // broken one.
            ec = {};
            parser.put_eof(ec);
          }
          if (self.body_.size() > before) {
            // While the owner could send at once and more of the answer is already here, the
            // next reads are gathered into one write. Anything else goes on now: an event
            // must not wait for the next one.
            if (!self.ready_ || !self.ready_() || !more_waiting(x, got, room)) self.engine_->has_news(self);
          }
          if (parser.is_done()) return complete(self);
          if (ec) return self.fail("the answer broke off: " + ec.message());
          // The next read starts before the owner is told (at the handler's end), so that the
          // owner's write is the last thing the loop does before it waits again. The client
          // that write wakes is mostly woken on this core, and runs only once the loop
          // waits: a read started after the write would keep it waiting for that read's
          // first attempt, a system call that mostly finds nothing.
          read_body(self);
        }));
  });
}

void TransferSteps::read_raw(AsyncTransfer& t, std::size_t room) {
  AsyncTransfer::Io& io = *t.io_;
  io.reading = true;
  const std::size_t asked = static_cast<std::size_t>(std::min<std::uint64_t>({io.raw_left, kRawRead, room}));
  char* into = read_into(t, asked);
  io.conn->with_stream([&](auto& stream) {
    stream.async_read_some(
        asio::buffer(into, asked),
        handler(t, [held = io.conn, asked](AsyncTransfer& self, error_code ec, std::size_t n) {
          AsyncTransfer::Io& x = *self.io_;
          x.reading = false;
          read_ended(self, n);
          held->read_short(n, asked);
          if (n > 0) {
            x.raw_left -= n;
            if (!self.ready_ || !self.ready_() || !more_waiting(x, n, asked)) self.engine_->has_news(self);
          }
          if (x.raw_left == 0) return complete(self);
          if (ec == asio::error::eof) ec = bhttp::error::partial_message;
          if (ec) return self.fail("the answer broke off: " + ec.message());
          deliver_before_reading(self);
          if (self.done_) return;  // the owner let go of it meanwhile
          read_body(self);
        }));
  });
}

char* TransferSteps::read_into(AsyncTransfer& t, std::size_t size) {
  t.filling_ = true;
  return static_cast<char*>(t.body_.prepare(size).data());
}

void TransferSteps::read_ended(AsyncTransfer& t, std::size_t n) {
  t.filling_ = false;
  t.body_.commit(n);
  t.body_.consume(std::exchange(t.given_, 0));
}

void TransferSteps::complete(AsyncTransfer& t) {
  AsyncTransfer::Io& io = *t.io_;
  t.done_ = true;
  io.connected();
  if (io.total_timer) io.total_timer->cancel();
  auto conn = std::move(io.conn);
  // Kept only when nothing is left unread on it (and looked at again when it is taken).
  const bool reusable = conn->parser->keep_alive() && conn->buffer.size() == 0 && conn->quiet();
  impl(t).give_spare(std::move(io.out));
  conn->parser.reset();
  if (reusable) {
    impl(t).idle.keep(std::move(conn));
  } else {
    conn->close();
  }
  --t.engine_->running_;
  t.engine_->has_news(t);
}

}  // namespace app_lib::http
