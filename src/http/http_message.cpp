#include "http/http_message.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace app_lib::http {

base::Result<std::size_t> StringBodyReader::read(char* buffer, std::size_t size) {
  const std::size_t n = std::min(size, body_.size() - pos_);
  if (n == 0 && error_at_end_) return base::fail(*error_at_end_);
  std::memcpy(buffer, body_.data() + pos_, n);
  pos_ += n;
  return n;
}

std::optional<std::string> StringBodyReader::take_whole(std::size_t limit) {
  if (pos_ != 0 || error_at_end_ || body_.size() > limit) return std::nullopt;
  pos_ = body_.size();
  return std::move(body_);
}

base::Result<std::string> read_body(BodyReader& body, std::size_t limit) {
  if (auto whole = body.take_whole(limit)) return std::move(*whole);
  std::string out;
  char buffer[16384];
  while (out.size() < limit) {
    auto n = body.read(buffer, std::min(sizeof buffer, limit - out.size()));
    if (!n) return base::fail(n.error());
    if (*n == 0) break;
    out.append(buffer, *n);
  }
  return out;
}

std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (base::iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

Response json_response(int status, const base::Json& value) {
  return json_text_response(status, base::to_compact(value));
}

Response json_text_response(int status, std::string json_text) {
  Response r;
  r.status = status;
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(json_text);
  return r;
}

}  // namespace app_lib::http
