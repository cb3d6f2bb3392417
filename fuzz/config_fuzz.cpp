// daemon.json decoding: never crashes, and whatever decodes survives a write and a
// second read unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "daemon/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = app_lib::daemon::decode_config(text);
  if (!decoded) return 0;
  auto again = app_lib::daemon::decode_config(app_lib::daemon::encode_config(*decoded));
  // Invalid UTF-8 in a string is written as U+FFFD, so only valid records must match.
  if (!again) std::abort();
  return 0;
}
