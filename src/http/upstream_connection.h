// One connection of the upstream engine to an upstream, directly or through a proxy's
// tunnel, plain or TLS: its socket, the buffer and parser of the answer being read, and
// what tells whether it may be kept (nothing waits on it) for the next transfer with the
// same credential. Also the names the engine's files use for Asio and Beast. Internal to
// this module.
// Thread contract: a connection belongs to its engine's thread (see upstream_engine.h).
#pragma once

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "http/transport_detail.h"
#include "http/upstream_answer_parser.h"
#include "http/upstream_bounds.h"
#include "http/upstream_engine.h"

namespace app_lib::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// One connection to an upstream, directly or through a proxy's tunnel.
struct UpstreamEngine::Conn {
  Conn(asio::io_context& io, std::string to, std::string with)
      : upstream(std::move(to)), credential(std::move(with)), plain(std::in_place, io) {}

  tcp::socket& lowest() { return tls ? tls->next_layer() : *plain; }
  template <class F>
  void with_stream(F&& f) {
    if (tls) {
      f(*tls);
    } else {
      f(*plain);
    }
  }
  void close() {
    error_code ignored;
    lowest().close(ignored);
  }
  // As it is kept: the buffer lets go of what a large answer grew.
  void kept() {
    buffer.clear();
    if (buffer.capacity() > detail::kHeadRead) buffer.shrink_to_fit();
  }
  // Whether nothing waits on the connection: no byte (of an upstream that sent more than
  // its answer, then or a moment later, which must never be taken for the next answer) and
  // no close. Asked before a connection is kept (where a short last read has told already)
  // and again when it is taken for a transfer.
  bool quiet() {
    if (tls && ::SSL_pending(tls->native_handle()) > 0) return false;
    if (drained) return true;
    char byte;
    const ssize_t n = ::recv(lowest().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  std::string upstream;    // the upstream (and proxy) it reaches
  std::string credential;  // the Authorization of every request it carries
  std::optional<tcp::socket> plain;
  std::shared_ptr<TlsTrust::Loaded> trust;  // outlives `tls`
  std::optional<ssl::stream<tcp::socket>> tls;
  // What a pending read works on: the connection outlives it, as every handler of an
  // operation on the connection holds the connection.
  beast::flat_buffer buffer;
  std::optional<detail::AnswerParser> parser;
  std::string out;      // a request being written (see TransferSteps::send)
  bool reused = false;  // carried a transfer before this one
  // The last read got less than it asked for: the socket held nothing more at that moment
  // (said of plain sockets only: a read through TLS does not tell what the socket holds).
  // A connection kept right after such a read needs no look at its socket; one taken again
  // later always gets one.
  bool drained = false;
  void read_short(std::size_t got, std::size_t asked) { drained = !tls && got < asked; }
  std::chrono::steady_clock::time_point idle_since;
};

}  // namespace app_lib::http
