/*
 * Provides a request whose failures come back as status 0, a least-squares line with the standard
 * error of its slope, and UUIDs that repeat with the generator's seed.
 */
#include "soak_common.h"

namespace app_lib::soak {

volatile std::sig_atomic_t g_stop_requested = 0;

Answer request(const std::string& bytes, std::chrono::milliseconds limit) {
  try {
    TestConnection c(kDaemonPort);
    c.send(bytes);
    auto reply = c.read_reply(limit);
    if (!reply) return {};
    return {reply->status, reply->body};
  } catch (const std::exception&) {
    return {};
  }
}

Line fit(const std::vector<std::pair<double, double>>& pts) {  // (seconds, value)
  Line l;
  l.points = static_cast<int>(pts.size());
  // The error below divides by the point count minus two, so fewer than three points leave the
  // slope at 0.
  if (pts.size() < 3) return l;
  double mx = 0, my = 0;
  for (auto [x, y] : pts) {
    mx += x;
    my += y;
  }
  mx /= pts.size();
  my /= pts.size();
  double sxx = 0, sxy = 0;
  for (auto [x, y] : pts) {
    sxx += (x - mx) * (x - mx);
    sxy += (x - mx) * (y - my);
  }
  // Points that all share one time have no slope.
  if (sxx <= 0) return l;
  const double b = sxy / sxx;
  double sse = 0;
  for (auto [x, y] : pts) {
    const double r = y - (my + b * (x - mx));
    sse += r * r;
  }
  l.slope = b * 60.0;
  // For (0, 0), (60, 1), (120, 5) the slope is 2.5 and its error about 0.87.
  l.stderr_ = std::sqrt(sse / (pts.size() - 2) / sxx) * 60.0;
  return l;
}

std::string uuid_from(std::mt19937_64& rng) {
  unsigned char b[16];
  for (auto& x : b) x = static_cast<unsigned char>(rng());
  // Sets the version and variant bits: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF below.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

}  // namespace app_lib::soak
