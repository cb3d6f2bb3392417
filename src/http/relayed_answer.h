// The answer a loopback connection relays from an upstream, sent as it arrives: the
// transfer on the loop's engine, our head in place of the upstream's (or our own complete
// answer when no head could be obtained), the body framed around the upstream's bytes
// without a copy (chunked to an HTTP/1.1 client; to an older one, up to the close), a
// paused transfer resumed once the client has taken what it held, and a watch on the
// client while the upstream answers. Internal to this module.
// Thread contract: a relayed answer belongs to its connection's loop thread.
//
// `Owner` is the connection, which holds its relayed answer and passes itself to each call
// (nothing here is virtual: the calls are made, and compiled, in connection.cpp). It
// provides its phase (`relaying()`: open and relaying; `relayed()`: this object), its
// socket (`fd()`; `await_socket(what, then)`, a wait that counts until `cancel_waits()` or
// the close, then `then(owner, error)`), its one deadline (`set_deadline(at, Due)` with
// `Due::first_look` and `Due::look`, whose arrival it hands to first_look() and
// look_at_client(); `clear_deadline()`), its writer (`out()`, the bytes sent before ours,
// which are empty with the writer idle; `keep_alive()`; `writing()`; `all_sent()`;
// `write_out(done)`, which sends out(), then bytes()) and its ends (`answer(response,
// version, head)`; `after_answer()`, the next request or the close; `close()`).
#pragma once

#include <sys/socket.h>

#include <boost/asio/socket_base.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/http_message.h"
#include "http/response_writer.h"
#include "http/upstream.h"
#include "http/upstream_engine.h"

namespace app_lib::http::detail {

// How long a relayed answer may go without a head before its client is watched.
constexpr auto kFirstLook = std::chrono::milliseconds(200);
// How often a relay looks at a client that has sent bytes of a next request (its socket
// stays readable, so readiness no longer tells when it leaves).
constexpr auto kLookInterval = std::chrono::seconds(1);

// What a relayed answer gives its connection's writer to send after the connection's own
// bytes (the head, a chunk's size line): the upstream's body bytes as the transfer handed
// them over, then the framing after them. Their rooms are kept from one answer to the next.
struct RelayedBytes {
  boost::beast::flat_buffer body;
  std::size_t body_pos = 0;
  std::string tail;
  std::size_t tail_pos = 0;

  std::string_view body_view() const { return {static_cast<const char*>(body.data().data()), body.size()}; }
  bool all_sent() const { return body_pos >= body.size() && tail_pos >= tail.size(); }
  // Once all is sent: the rooms serve the rest of the answer.
  void clear() {
    body.clear();
    body_pos = 0;
    tail.clear();
    tail_pos = 0;
  }
};

template <class Owner>
class RelayedAnswer {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the transfer of `relay`, the answer to a request of HTTP `version` (`head`: a
  // HEAD request).
  void start(Owner& owner, UpstreamEngine& engine, std::shared_ptr<const Relay> relay, int version, bool head) {
    relay_ = std::move(relay);
    version_ = version;
    head_method_ = head;
    head_sent_ = false;
    chunked_ = false;
    ended_ = End::no;
    client_sent_more_ = false;
    transfer_ = engine.start(relay_->request, relay_->options, [&owner] { owner.relayed().on_upstream(owner); });
    transfer_->set_ready([&owner] { return owner.all_sent(); });
    // The client is watched once the answer turns out to take a while: from its head when
    // the body is still to come (an event stream), or after kFirstLook without a head. A
    // short answer has come and gone by then, and a watch costs a system call per request.
    client_watched_ = false;
    owner.set_deadline(Clock::now() + kFirstLook, Owner::Due::first_look);
  }

  // Ends the transfer at once (the connection closes).
  void abort() {
    if (!transfer_) return;
    transfer_->abort();
    transfer_.reset();
  }

  RelayedBytes& bytes() { return bytes_; }
  const RelayedBytes& bytes() const { return bytes_; }

  // The deadline of the first look has come: the client is watched from now on.
  void first_look(Owner& owner) {
    if (!client_watched_) watch_client(owner);
  }

  // Whether the client is still there (a look at its socket), and the next look.
  void look_at_client(Owner& owner) {
    char byte;
    const ssize_t n = ::recv(owner.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      return owner.close();  // gone: the transfer is aborted with the connection
    }
    if (n > 0) client_sent_more_ = true;
    watch_client(owner);
  }

 private:
  enum class End { no, complete, broken };

  // While the upstream answers, a client that leaves aborts the transfer at once (the
  // connection closes; the server's stop closes it too). A client that has sent bytes of a
  // next request keeps its socket readable: from then on it is looked at once a second
  // instead.
  void watch_client(Owner& owner) {
    client_watched_ = true;
    if (!client_sent_more_) {
      owner.await_socket(boost::asio::socket_base::wait_read, [](Owner& c, const boost::system::error_code& ec) {
        if (!c.relaying()) return;
        if (ec) return c.close();
        c.relayed().look_at_client(c);
      });
    } else {
      owner.set_deadline(Clock::now() + kLookInterval, Owner::Due::look);
    }
  }

  // The transfer has news (notify).
  void on_upstream(Owner& owner) {
    if (!owner.relaying() || !transfer_) return;
    AsyncTransfer& t = *transfer_;
    if (!head_sent_) {
      if (!t.head_complete() || t.head().status == 0) {
        if (!t.done()) return;
        // No answer could be obtained.
        Response r = relay_->answer_failure(t.error());
        transfer_.reset();
        return end_with(owner, r);
      }
      Response r = relay_->answer_head(t.head());
      chunked_ = version_ >= 11;
      bool& keep_alive = owner.keep_alive();
      if (!chunked_) keep_alive = false;
      const bool body_allowed = has_body_status(r.status);
      std::string& out = owner.out();
      out.clear();
      append_response_head(out, r, std::nullopt, body_allowed && chunked_, keep_alive, version_);
      head_sent_ = true;
      if (!body_allowed || head_method_) {
        transfer_->abort();
        transfer_.reset();
        ended_ = End::complete;
      }
    }
    if (!client_watched_ && transfer_ && !transfer_->done()) {
      owner.clear_deadline();
      watch_client(owner);
    }
    if (!owner.writing()) pump(owner);
  }

  // Our own answer instead of the upstream's.
  void end_with(Owner& owner, const Response& r) {
    owner.cancel_waits();  // the client watch
    owner.answer(r, version_, head_method_);
  }

  // Frames what the upstream sent since the last write and sends it; with nothing to send,
  // resumes a paused transfer or ends the answer.
  void pump(Owner& owner) {
    if (transfer_ && transfer_->has_body()) {
      if (chunked_) {
        char size_line[24];
        // The body is handed over, not copied: the framing goes around it.
        owner.out() += chunk_size_line(size_line, transfer_->body_size());
        transfer_->take_body_into(bytes_.body);
        bytes_.tail += "\r\n";
      } else {
        transfer_->take_body_into(bytes_.body);
      }
    }
    if (transfer_ && transfer_->done() && !transfer_->has_body()) {
      if (transfer_->error().empty()) {
        if (chunked_) (bytes_.body.size() == 0 ? owner.out() : bytes_.tail) += "0\r\n\r\n";
        ended_ = End::complete;
      } else {
        if (relay_->broke_off) relay_->broke_off(transfer_->error());
        ended_ = End::broken;
      }
      transfer_.reset();
    }
    if (!owner.all_sent()) {
      // Done at once when the socket takes it all, else when it can take the rest.
      return owner.write_out([](Owner& c) {
        if (c.relaying()) c.relayed().pump(c);
      });
    }
    if (ended_ != End::no) return finish(owner);
    if (transfer_ && transfer_->paused()) {
      transfer_->resume();
      if (transfer_ && (transfer_->has_body() || transfer_->done())) return pump(owner);
    }
  }

  void finish(Owner& owner) {
    const End end = ended_;
    owner.cancel_waits();  // ends the client watch
    owner.clear_deadline();
    relay_.reset();
    if (end == End::broken) return owner.close();  // the answer must not look whole
    owner.after_answer();
  }

  std::shared_ptr<const Relay> relay_;
  std::shared_ptr<AsyncTransfer> transfer_;
  RelayedBytes bytes_;
  bool client_watched_ = false;  // the client's socket (or the look timer) is watched
  int version_ = 11;
  bool head_method_ = false;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool client_sent_more_ = false;
  End ended_ = End::no;
};

}  // namespace app_lib::http::detail
