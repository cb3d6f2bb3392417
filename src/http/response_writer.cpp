#include "http/response_writer.h"

#include <boost/beast/http/status.hpp>
#include <charconv>

#include "base/log.h"
#include "http/server.h"

namespace app_lib::http {

namespace bhttp = boost::beast::http;

using namespace std::string_view_literals;

namespace {

bool safe_header_text(std::string_view s) {
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// Appends a number in decimal.
template <class Number>
void append_number(std::string& out, Number n) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

}  // namespace

std::string_view chunk_size_line(char (&buffer)[24], std::size_t size) {
  char* end = std::to_chars(buffer, buffer + sizeof buffer - 2, size, 16).ptr;
  *end++ = '\r';
  *end++ = '\n';
  return {buffer, static_cast<std::size_t>(end - buffer)};
}

bool has_body_status(int status) {
  return status >= 200 && status != 204 && status != 304;
}

std::string response_head(const Response& r, std::optional<std::size_t> length, bool chunked,
                          bool keep_alive, int request_version) {
  std::string out;
  out.reserve(256);
  append_response_head(out, r, length, chunked, keep_alive, request_version);
  return out;
}

void append_response_head(std::string& out, const Response& r, std::optional<std::size_t> length,
                          bool chunked, bool keep_alive, int request_version) {
  out += "HTTP/1.1 "sv;
  append_number(out, r.status);
  out += ' ';
  out += bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(r.status)));
  out += "\r\n"sv;
  for (const auto& h : r.headers) {
    if (h.name.empty() || !safe_header_text(h.name) || !safe_header_text(h.value)) continue;
    out += h.name;
    out += ": "sv;
    out += h.value;
    out += "\r\n"sv;
  }
  if (length) {
    out += "Content-Length: "sv;
    append_number(out, *length);
    out += "\r\n"sv;
  }
  if (chunked) out += "Transfer-Encoding: chunked\r\n"sv;
  if (!keep_alive) {
    out += "Connection: close\r\n"sv;
  } else if (request_version < 11) {
    out += "Connection: keep-alive\r\n"sv;
  }
  out += "\r\n"sv;
}

std::string complete_response_bytes(const Response& r, bool keep_alive, int request_version,
                                    bool head) {
  const bool body = has_body_status(r.status);
  std::string out = response_head(r, body ? std::optional(r.body.size()) : std::nullopt, false,
                                  keep_alive, request_version);
  if (body && !head) out += r.body;
  return out;
}

Response failed_request(std::string_view why) {
  base::log_warn(kLogTarget, "teskaron daemon: request failed: " + std::string(why));
  return json_response(500, base::Json{{"error", "internal error"}});
}

}  // namespace app_lib::http
