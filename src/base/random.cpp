/*
 * Fills a buffer from getentropy piece by piece, so a caller gets every byte it asked for or the
 * process ends.
 */
#include "base/random.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/text.h"

namespace app_lib::base {

std::vector<std::uint8_t> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  std::size_t done = 0;
  while (done < count) {
    // 600 bytes take three calls, of 256, 256 and 88; a count of 0 makes none.
    const std::size_t chunk = std::min<std::size_t>(256, count - done);  // getentropy's limit
    if (getentropy(out.data() + done, chunk) != 0) {
      std::fputs("teskaron: the system's random generator is unavailable\n", stderr);
      std::abort();
    }
    done += chunk;
  }
  return out;
}

std::string random_hex(std::size_t count) { return hex_lower(random_bytes(count)); }

}  // namespace app_lib::base
