#include "http/http_message.h"

#include <algorithm>
#include <cstdint>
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

bool is_valid_header_value(std::string_view value) {
  // Eight bytes at a time, each test exact for every byte of the word (no carry or borrow
  // crosses from one byte to the next): values are short, and valid nearly always.
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = kOnes * 0x80;
  constexpr std::uint64_t kLow = kOnes * 0x7F;
  // The high bit of each byte of `x` that is zero.
  const auto zero_bytes = [](std::uint64_t x) { return ~(((x & kLow) + kLow) | x) & kHigh; };
  std::size_t i = 0;
  for (; i + 8 <= value.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, value.data() + i, sizeof w);
    const std::uint64_t control = ~((w | kHigh) - kOnes * 0x20) & ~w & kHigh;  // below 0x20
    if (((control & ~zero_bytes(w ^ (kOnes * '\t'))) | zero_bytes(w ^ (kOnes * 0x7F))) != 0) return false;
  }
  for (; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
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
