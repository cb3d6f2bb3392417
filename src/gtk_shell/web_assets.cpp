/*
 * Answers requests for the pages and icons compiled into the program as a GResource, and supplies
 * the rules the web view runs under: its start address, which addresses count as the program's
 * own, and the content security policy. A page path is normalised and checked first, then looked
 * up in the resource, except for one settings document that is built on request.
 */
#include "gtk_shell/web_assets.h"

#include <gio/gio.h>

#include <mutex>

#include "base/json.h"
#include "base/service_settings.h"

extern "C" GResource* teskaron_web_get_resource(void);
extern "C" void teskaron_web_register_resource(void);

namespace app_lib::gtk_shell {

namespace {

constexpr std::string_view kWebPrefix = "/app/teskaron/web";
constexpr std::string_view kIconPrefix = "/app/teskaron/icons/";

std::optional<std::string> lookup(const std::string& resource_path) {
  // The embedded resource is set up on first use.
  static std::once_flag once;
  std::call_once(once, [] { teskaron_web_register_resource(); });
  GBytes* bytes = g_resource_lookup_data(teskaron_web_get_resource(), resource_path.c_str(),
                                         G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (bytes == nullptr) return std::nullopt;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // Copied by length, so zero bytes in images and fonts survive. An embedded file of no length
  // gives an empty string, which callers can tell from the nullopt of a missing one.
  std::string out(data == nullptr ? "" : std::string(data, size));
  g_bytes_unref(bytes);
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::optional<Asset> find_web_asset(std::string_view path) {
  std::string p(path);
  if (p.empty() || p == "/") p = "/index.html";
  if (p.front() != '/') return std::nullopt;
  // Refuses parent steps and doubled slashes: "/a/../b" and "/a/.." give nullopt, while "/a..b"
  // passes.
  if (p.find("/../") != std::string::npos || ends_with(p, "/..") || p.find("//") != std::string::npos) {
    return std::nullopt;
  }
  if (p.back() == '/') p += "index.html";
  // Tested before the lookup, so an embedded file of this name would not be served.
  if (p == "/build-settings.json") {
    // What the pages need to know about this build.
    const base::Json settings = {{"version", base::kVersion},
                                 {"web_app_origin", base::ServiceSettings::builtin().web_app_origin}};
    return Asset{base::to_compact(settings), mime_type_for(p)};
  }
  // The prefix has no trailing slash because p begins with one: "/" ends up as
  // "/app/teskaron/web/index.html".
  auto body = lookup(std::string(kWebPrefix) + p);
  if (!body) return std::nullopt;
  return Asset{std::move(*body), mime_type_for(p)};
}

std::optional<std::string> find_icon(std::string_view file_name) {
  if (file_name.find('/') != std::string_view::npos) return std::nullopt;
  return lookup(std::string(kIconPrefix) + std::string(file_name));
}

std::string mime_type_for(std::string_view path) {
  struct Entry {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".json", "application/json"},
      {".svg", "image/svg+xml"},             {".png", "image/png"},
      {".ico", "image/x-icon"},              {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& e : kTypes) {
    // The comparison is case-sensitive, so "A.PNG" gets the fallback type.
    if (ends_with(path, e.ext)) return std::string(e.type);
  }
  return "application/octet-stream";
}

CspHosts builtin_csp_hosts() {
  return CspHosts{base::ServiceSettings::builtin().web_app_origin, TESKARON_CSP_BACKEND_DOMAIN,
                  TESKARON_CSP_IMAGE_HOST, TESKARON_CSP_CDN};
}

std::string content_security_policy(const CspHosts& h) {
  std::string csp;
  csp += "default-src 'self'; ";
  // No outside host is listed here, so the CDN can supply styles and fonts but not script files.
  csp += "script-src 'self' 'unsafe-inline'; ";
  csp += "style-src 'self' 'unsafe-inline' " + h.cdn + "; ";
  csp += "font-src 'self' data: " + h.cdn + "; ";
  csp += "img-src 'self' data: blob: https:; ";
  csp += "frame-src 'self' https: http://localhost:* http://127.0.0.1:*; ";
  // The wildcard covers subdomains only: with a backend domain of example.com, api.example.com
  // matches and example.com itself does not.
  csp += "connect-src 'self' " + h.web_app_origin + " https://*." + h.backend_domain + " wss://*." +
         h.backend_domain + " " + h.image_host + " " + h.cdn;
  return csp;
}

std::string start_url() {
#if TESKARON_WEB_DEV_SERVER
  return std::string(kDevServerOrigin) + "/";
#else
  return std::string(kAppOrigin) + "/index.html";
#endif
}

bool is_own_page(std::string_view uri) {
  const auto under = [&](std::string_view origin) {
    return uri.starts_with(origin) && (uri.size() == origin.size() || uri[origin.size()] == '/');
  };
  if (under(kAppOrigin)) return true;
#if TESKARON_WEB_DEV_SERVER
  if (under(kDevServerOrigin)) return true;
#endif
  return false;
}

}  // namespace app_lib::gtk_shell
