// What a loopback connection reads: the request parser (Boost.Beast's, the fields written
// into the room of the last request's), the connection's unread input, and the texts of a
// body that could not be read. Internal to this module.
// Thread contract: an Input and its parser belong to the thread serving the connection
// (its loop, or the worker it is lent to).
#pragma once

#include <algorithm>
#include <boost/beast/http/basic_parser.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "http/field_room.h"
#include "http/http_message.h"

namespace app_lib::http::detail {

// Unread request body the server reads and discards to keep a connection alive.
constexpr std::size_t kDrainLimit = 1 << 20;
// How long a socket we close is read for what the client still sends, so that closing
// does not reset the connection before the client has read our answer.
constexpr auto kLingerTime = std::chrono::milliseconds(1000);
// Input kept allocated between requests; a larger buffer is given back.
constexpr std::size_t kKeptInput = 4096;
// A body of known length is given its room at once up to this size.
constexpr std::size_t kBodyReserve = 16 * 1024 * 1024;

// Reads the lines of a request and the bytes of its body as they are parsed.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // `kept`: the headers of the connection's last request, whose room the fields of this one
  // are written into (a client usually sends the same fields each time, so a request then
  // costs no allocation for them).
  explicit RequestParser(HttpHeaders kept = {}) : headers(std::move(kept)) {
    if (headers.capacity() == 0) headers.reserve(8);  // a usual request's, in one allocation
  }
  std::string method;
  std::string target;
  int version = 11;
  HttpHeaders headers;  // the first `fields_` are this request's once its head is done
  std::string body;     // parsed body bytes not yet handed to the route
  // The body's room grows up to this and no further (the parser's body limit ends a body
  // that would need more).
  std::uint64_t body_room = UINT64_MAX;

 private:
  using sv = boost::beast::string_view;
  using error_code = boost::beast::error_code;
  void on_request_impl(boost::beast::http::verb, sv m, sv t, int v, error_code&) override {
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = v;
  }
  void on_response_impl(int, sv, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, sv name, sv value, error_code&) override {
    put_field(headers, fields_, {name.data(), name.size()}, {value.data(), value.size()});
  }
  void on_header_impl(error_code&) override { headers.resize(fields_); }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    if (length && *length <= body_room && *length <= kBodyReserve) body.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(sv s, error_code&) override {
    append_body(s);
    return s.size();
  }
  void on_chunk_header_impl(std::uint64_t, sv, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, sv s, error_code&) override {
    append_body(s);
    return s.size();
  }
  // Doubles the room as a string does, but never past body_room: a body at its limit
  // holds no more than the limit.
  void append_body(sv s) {
    const std::size_t needed = body.size() + s.size();
    if (needed > body.capacity()) {
      std::uint64_t room = std::max<std::uint64_t>(needed, 2 * std::uint64_t{body.capacity()});
      room = std::max<std::uint64_t>(std::min(room, body_room), needed);
      body.reserve(static_cast<std::size_t>(room));
    }
    body.append(s.data(), s.size());
  }
  void on_finish_impl(error_code&) override {}

  std::size_t fields_ = 0;
};

enum class Fill { ok, closed, timeout, error };

// The text of a body that could not be read.
inline std::string body_failure(Fill f) {
  switch (f) {
    case Fill::ok:
      break;
    case Fill::closed:
      return "the client closed the connection before the end of the body";
    case Fill::timeout:
      return "the request body did not arrive in time";
    case Fill::error:
      break;
  }
  return "the request body could not be received";
}

// What a connection holds between its requests and hands from the loop to a worker and
// back: its unread input and the parser of the request in progress.
struct Input {
  std::string bytes;
  std::size_t pos = 0;
  std::optional<RequestParser> parser;

  std::size_t unread() const { return bytes.size() - pos; }
  void compact() {
    if (pos == 0) return;
    bytes.erase(0, pos);
    pos = 0;
    if (bytes.empty() && bytes.capacity() > kKeptInput) std::string().swap(bytes);
  }
};

}  // namespace app_lib::http::detail
