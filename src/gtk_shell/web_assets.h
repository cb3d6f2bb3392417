// The embedded web pages and icons (compiled into the program as a GResource), the
// window's content security policy and the addresses the window loads.
// All functions may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace app_lib::gtk_shell {

// The URI scheme under which the embedded pages are served to the window, and the
// window's start page.
inline constexpr std::string_view kAppScheme = "teskaron-app";
inline constexpr std::string_view kAppOrigin = "teskaron-app://app";
inline constexpr std::string_view kDevServerOrigin = "http://localhost:3000";

struct Asset {
  std::string body;
  std::string mime_type;
};

// The embedded file for a request path ("/" and "" mean "/index.html"); nullopt when
// there is none. Paths containing ".." segments are never served.
std::optional<Asset> find_web_asset(std::string_view path);

// An embedded icon ("teskaron-32.png", ...), or nullopt.
std::optional<std::string> find_icon(std::string_view file_name);

// Media type for a file name by its extension; "application/octet-stream" when unknown.
std::string mime_type_for(std::string_view path);

struct CspHosts {
  std::string web_app_origin;  // https://app.example
  std::string backend_domain;  // example-db.io: any subdomain, over HTTPS and WSS
  std::string image_host;      // https://images.example
  std::string cdn;             // https://cdn.example
};

// The hosts of this build (build settings).
CspHosts builtin_csp_hosts();

// The content security policy sent with every embedded page.
std::string content_security_policy(const CspHosts& hosts);

// What the window loads first: the embedded index page, or the development server when
// the build points there.
std::string start_url();

// Whether a top-level address belongs to the window's own pages (the embedded scheme,
// or the development server in a build that uses it). Everything else opens in the
// user's browser or not at all.
bool is_own_page(std::string_view uri);

}  // namespace app_lib::gtk_shell
