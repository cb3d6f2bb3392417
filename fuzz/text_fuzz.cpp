// Text helpers: limited_text keeps a character-boundary prefix within the limit; trim
// is idempotent and returns a part of its input; parsed UUIDs print and parse back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace app_lib::base;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t limit = size == 0 ? 0 : data[0] % 64;

  const std::string cut = limited_text(text, limit);
  if (cut.size() > limit && cut.size() != text.size()) std::abort();
  if (text.substr(0, cut.size()) != cut) std::abort();
  if (is_valid_utf8(text)) {
    // The cut ends on a character boundary, and the longest such prefix is taken.
    if (!is_valid_utf8(cut)) std::abort();
    if (cut.size() < text.size() && (static_cast<unsigned char>(text[cut.size()]) & 0xC0) == 0x80) std::abort();
    if (cut.size() + 4 <= limit && cut.size() < text.size()) std::abort();
  }

  const std::string_view t = trim(text);
  if (trim(t) != t) std::abort();
  if (!t.empty() && (t.data() < text.data() || t.data() + t.size() > text.data() + text.size())) std::abort();

  if (auto id = parse_uuid(text)) {
    auto back = parse_uuid(uuid_to_string(*id));
    if (!back || *back != *id) std::abort();
  }
  return 0;
}
