// The loopback API's dispatch with arbitrary requests: method, target, headers and body
// taken from the input. Only routes that touch nothing outside a temporary folder are
// reachable (the target's path is forced onto /health, /workspaces, /pair or an unknown
// path).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "daemon/daemon.h"
#include "daemon/routes.h"

namespace {

using namespace app_lib::daemon;

struct Fixture {
  std::filesystem::path dir;
  Api api;
  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "teskaron-fuzz-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    api.daemon = Daemon::load(dir / "cfg");
    api.settings.web_app_origin = "https://app.example";
    api.settings.main_site_origin = "https://example";
    api.home = (dir / "home").string();
  }
};

// Splits the input into NUL-separated fields.
std::vector<std::string> fields(std::string_view in) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= in.size(); ++i) {
    if (i == in.size() || in[i] == '\0') {
      out.emplace_back(in.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  auto f = fields(std::string_view(reinterpret_cast<const char*>(data), size));
  f.resize(std::max<std::size_t>(f.size(), 4));
  static const char* kPaths[] = {"/health", "/workspaces", "/pair", "/nowhere"};
  const std::string target = kPaths[(f[1].empty() ? 0 : static_cast<unsigned char>(f[1][0])) % 4] +
                             (f[1].size() > 1 ? "?" + f[1].substr(1) : "");
  HttpHeaders headers;
  for (std::size_t i = 3; i + 1 < f.size(); i += 2) headers.push_back({f[i], f[i + 1]});
  StringBodyReader body(f[2]);
  Request request{.method = f[0], .target = target, .headers = headers, .body = &body, .local_port = 8791};
  const Response r = handle(fixture.api, request);
  if (r.status < 200 || r.status > 599) std::abort();
  if (!r.relay && !r.body.empty() && !app_lib::base::parse_json(r.body).ok()) std::abort();
  return 0;
}
