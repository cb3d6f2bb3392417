// The upstream engine's answer parser: Beast's HTTP/1.1 parsing of an upstream's answer,
// its status and fields written straight into the head handed to the owner (into the room
// of an earlier answer's fields), its body bytes into the room the reader gives. Internal
// to this module.
// Thread contract: a parser belongs to the thread that reads its answer (the engine's).
#pragma once

#include <algorithm>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "http/field_room.h"
#include "http/upstream.h"

namespace app_lib::http::detail {

using Fields = decltype(UpstreamHead::headers);

// Reads an upstream's answer: its status and fields straight into the head handed to the
// owner, its body bytes into the room the reader gives (as Beast's buffer_body would,
// without keeping a copy of the fields in between).
class AnswerParser final : public boost::beast::http::basic_parser<false> {
 public:
  // `kept`: the fields of an earlier answer, whose room this one's are written into.
  explicit AnswerParser(Fields kept = {}) {
    head.headers = std::move(kept);
    if (head.headers.capacity() == 0) head.headers.reserve(8);  // a usual answer's, in one allocation
  }

  UpstreamHead head;
  // Where body bytes go next, and the room left there.
  char* body_data = nullptr;
  std::size_t body_room = 0;

 private:
  using sv = boost::beast::string_view;
  using error_code = boost::system::error_code;
  void on_request_impl(boost::beast::http::verb, sv, sv, int, error_code&) override {}
  void on_response_impl(int code, sv, int, error_code&) override { head.status = code; }
  void on_field_impl(boost::beast::http::field, sv name, sv value, error_code&) override {
    put_field(head.headers, fields_, {name.data(), name.size()}, {value.data(), value.size()});
  }
  void on_header_impl(error_code&) override { head.headers.resize(fields_); }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(sv bytes, error_code& ec) override { return take(bytes, ec); }
  void on_chunk_header_impl(std::uint64_t, sv, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, sv bytes, error_code& ec) override {
    return take(bytes, ec);
  }
  void on_finish_impl(error_code&) override {}

  // What fits; the parser stops with need_buffer when not all of it did.
  std::size_t take(sv bytes, error_code& ec) {
    const std::size_t n = body_data == nullptr ? 0 : std::min(bytes.size(), body_room);
    if (n > 0) std::memcpy(body_data, bytes.data(), n);
    body_data += n;
    body_room -= n;
    if (n < bytes.size()) ec = boost::beast::http::error::need_buffer;
    return n;
  }

  std::size_t fields_ = 0;  // of head.headers, this answer's
};

}  // namespace app_lib::http::detail
