// The loopback API's dispatch and routes, independent of the socket server: origin and
// host rules, the two response builders, the route table and its routes. Every
// function may be called from any thread; `handle` runs on a worker thread for a route that
// may block and on the server's event loop for the others (see Route::blocks).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/problems.h"
#include "base/service_settings.h"
#include "daemon/config_changes.h"
#include "daemon/daemon.h"
#include "http/http_message.h"
#include "http/upstream.h"
#include "http/server.h"

namespace app_lib::daemon {

// The transport's types, as the routes use them.
using http::BodyReader;
using http::find_header;
using http::HttpHeader;
using http::HttpHeaders;
using http::json_response;
using http::json_text_response;
using http::read_body;
using http::Request;
using http::Response;
using http::StringBodyReader;
using http::UpstreamOptions;

// The /health body, kept for the daemon revision it was made at (Daemon::revision).
struct KeptHealthBody {
  std::mutex mutex;
  std::uint64_t revision = 0;  // 0: none kept
  std::uint64_t problems_revision = 0;
  std::string text;
};

struct Api;

// What a route function receives.
struct RouteCall {
  const Api& api;
  Request& request;
  std::string_view path;
  std::optional<std::string_view> origin;  // the first Origin header, when not empty
  bool origin_allowed = false;

  // browser_response echoing this request's origin (only when origin_allowed).
  Response browser(int status, const base::Json& value) const;
};

// Who a route serves, which decides what the dispatch does before the route runs.
enum class Audience {
  // Web pages in a browser: OPTIONS is a preflight that the dispatch answers.
  browser,
  // Local programs: a request with a foreign origin is refused before the route runs,
  // and OPTIONS reaches the route like any other method.
  local,
};

// A route of this module is a plain function; a module above that owns a route binds
// what it needs into its function.
using RouteFn = std::function<Response(RouteCall& call)>;

// The most bytes of a request body a route other than the relay accepts (its JSON, or a
// body it ignores); a longer body is answered 413 before the route runs.
inline constexpr std::size_t kRequestBodyLimit = 256 * 1024;
// The most bytes of a request body the relay accepts and sends on (MCP messages, tool
// calls with their arguments).
inline constexpr std::size_t kRelayBodyLimit = 8 * 1024 * 1024;

struct Route {
  std::string_view path;
  Audience audience;
  RouteFn run;
  // The route may block (file writes, agent tools, requests it waits for): it runs on a
  // worker thread of the server, not on its event loop.
  bool blocks = true;
  // A browser route that serves only pages of an allowed origin.
  bool origin_required = false;
  std::size_t body_limit = kRequestBodyLimit;
};

// What the routes work with. Shared by every request (shared references).
struct Api {
  std::shared_ptr<Daemon> daemon;
  // Told of a change of the credentials (a browser pairing) on the request's worker, before
  // the answer; unset: nothing follows.
  CredentialsListener credentials_changed;
  base::ServiceSettings settings;  // web_app_origin and main_site_origin are allowed origins
  UpstreamOptions upstream;        // how the cloud is reached (tests add their own CA)
  // The home folder /enable works in (the Hermes entry, the clients detected when none
  // are named); the agent clients' routes take the user's (enable::home_dir) when empty.
  std::string home;
  // The cloud MCP endpoint the relay and the agents list use, when it was resolved once at
  // start (the program's environment does not change while it runs); empty:
  // remote_url(settings) at each request.
  std::string mcp_url = {};
  // Shared by the copies of this Api; unset: /health is made afresh each time.
  std::shared_ptr<KeptHealthBody> health_body = std::make_shared<KeptHealthBody>();
  // The program's current problems, whose codes /health lists; unset: none.
  std::shared_ptr<const base::ProblemList> problems = nullptr;

  // The routes the modules above own (the agent clients' routes of the window's commands
  // module), served beside this module's own; the application adds them. Their paths
  // differ from this module's.
  std::vector<Route> routes = {};
};

// The loopback port serves the account the program runs as: what a connection from any
// other account (or one whose account cannot be found) is answered, with 403.
inline constexpr std::string_view kOtherAccountError = "이 기기의 다른 사용자 계정에서 온 요청은 받지 않습니다.";
inline constexpr std::string_view kUnknownAccountError = "요청한 프로그램의 사용자 계정을 확인할 수 없어 요청을 받지 않습니다.";

// Answers one request: the rules on its head (head_answer), then the route of its path.
Response handle(const Api& api, Request& request);

// The answer a request gets from its head alone, before a byte of its body is read, or
// nothing when its route is to run: the host rule; a request a browser marks as sent by
// another site (Sec-Fetch-Site "cross-site" or "same-site") without an allowed origin; an
// unlisted path (404); the preflight of a browser route; a browser route that requires an
// allowed origin without one; a local route with a foreign origin.
std::optional<Response> head_answer(const Api& api, const Request& head);

// What the server does with a request from its head (http::HeadRule): head_answer, and
// otherwise the route's body limit and whether it may block.
http::HeadDecision decide_head(const Api& api, const Request& head);

// The body of every error answer: {"error": message}.
base::Json error_body(std::string message);

// json_response plus the five cross-origin headers echoing `origin`.
Response browser_response(int status, const base::Json& value, std::string_view origin);
// Adds those five headers to `r`.
void add_cross_origin_headers(Response& r, std::string_view origin);

// The target up to, not including, the first "?".
std::string_view request_path(std::string_view target);

// The service's web-application or main-site origin, or, when the settings allow loopback
// origins, "http://localhost:<any>" or "http://127.0.0.1:<any>" (case-sensitive). Empty
// is never allowed.
bool is_allowed_origin(std::string_view origin, const base::ServiceSettings& settings);

// Whether a Host header names this server: "127.0.0.1:<port>" or "localhost:<port>",
// the name compared ignoring ASCII case. Refusing every other name keeps pages that
// reach the loopback address through a rebound DNS name away from the API.
bool is_allowed_host(std::string_view host, std::uint16_t port);

// Of a pairing body, the first bytes that are decoded.
inline constexpr std::size_t kPairBodyLimit = 131072;

}  // namespace app_lib::daemon
