#include "daemon/routes.h"

#include <array>
#include <tuple>
#include <utility>
#include <span>

#include "base/text.h"
#include "daemon/folder_routes.h"
#include "daemon/relay.h"

namespace app_lib::daemon {

namespace {

using base::Json;

// ---- /health ----

std::string health_text(const StoredConfig& config, const base::ProblemList* problems) {
  Json workspaces = Json::array();
  for (const auto& [id, token] : config.tokens) workspaces.push_back(id);
  Json codes = Json::array();
  if (problems) {
    for (auto& code : base::problem_codes(problems->snapshot())) codes.push_back(std::move(code));
  }
  return base::to_compact(Json{
      {"app_version", base::kVersion},
      {"daemon", "teskaron"},
      {"device_name", config.device_name ? Json(*config.device_name) : Json(nullptr)},
      {"install_id", config.install_id ? Json(*config.install_id) : Json(nullptr)},
      {"ok", true},
      {"platform", base::kPlatform},
      {"problems", std::move(codes)},
      {"workspaces", std::move(workspaces)},
  });
}

// Pages and the tray poll /health: its body is made again only after the record changed.
std::string kept_health_text(const Api& api) {
  const base::ProblemList* problems = api.problems.get();
  if (!api.health_body) return health_text(api.daemon->snapshot(), problems);
  KeptHealthBody& kept = *api.health_body;
  // Read before the copy: a change that lands in between gives a newer body under the
  // older revision, which the next request makes again.
  const std::uint64_t revision = api.daemon->revision();
  const std::uint64_t problems_revision = problems ? problems->revision() : 0;
  {
    const std::lock_guard lock(kept.mutex);
    if (kept.revision == revision && kept.problems_revision == problems_revision) return kept.text;
  }
  std::string text = health_text(api.daemon->snapshot(), problems);
  const std::lock_guard lock(kept.mutex);
  kept.revision = revision;
  kept.problems_revision = problems_revision;
  kept.text = text;
  return text;
}

Response route_health(RouteCall& call) {
  Response r = json_text_response(200, kept_health_text(call.api));
  if (call.origin_allowed) add_cross_origin_headers(r, *call.origin);
  return r;
}

// ---- /workspaces ----

Response route_workspaces(RouteCall& call) {
  const StoredConfig config = call.api.daemon->snapshot();
  Json list = Json::array();
  for (const auto& [id, token] : config.tokens) {
    const auto name = config.workspace_names.find(id);
    list.push_back(Json{
        {"default", config.default_workspace_id == id},
        {"id", id},
        {"name", name != config.workspace_names.end() ? name->second : id},
    });
  }
  return json_response(200, Json{{"workspaces", std::move(list)}});
}

// ---- /pair ----

base::Result<PairingRequest> decode_pair_request(std::string_view text) {
  auto parsed = base::parse_json_object(text);
  if (!parsed) return parsed.failure();
  PairingRequest out;
  base::FieldReader fields(*parsed);
  fields.required("workspace_id", out.workspace_id)
      .required("workspace_name", out.workspace_name)
      .required("token", out.token)
      .required("device_name", out.device_name)
      .optional("make_default", out.make_default);
  if (!fields) return base::fail(fields.error());
  return out;
}

Response route_pair(RouteCall& call) {
  if (!call.origin_allowed) return json_response(403, error_body("origin not allowed"));
  if (call.request.method != "POST") return call.browser(405, error_body("POST only"));

  auto bytes = read_body(*call.request.body, kPairBodyLimit);
  if (!bytes) return call.browser(400, error_body("unreadable body"));
  auto request = decode_pair_request(*bytes);
  if (!request) return call.browser(400, error_body(request.error()));
  auto pairing = check_pairing(*request, PairingRules::browser);
  if (!pairing) return call.browser(422, error_body(pairing.error()));
  // The follow-ups (skills, launch at login, tray, runner) run before the answer.
  if (auto st = ConfigChanges(call.api.daemon, call.api.credentials_changed).pair(*pairing); !st)
    return call.browser(500, error_body(st.error()));
  return call.browser(200, Json{{"ok", true}});
}

// This module's routes. A route is added as one line here.
const std::array<Route, 6> kRoutes{{
    {"/health", Audience::browser, route_health, false},
    {"/workspaces", Audience::local, route_workspaces, false},
    {"/pair", Audience::browser, route_pair, true, true},
    {"/enable", Audience::local, route_enable},
    {"/agents", Audience::local, route_agents},
    {"/mcp", Audience::local, route_mcp, false, false, kRelayBodyLimit},  // relayed on the loop
}};

const Route* find_route(const Api& api, std::string_view path) {
  for (const Route& r : kRoutes) {
    if (r.path == path) return &r;
  }
  for (const Route& r : api.routes) {
    if (r.path == path) return &r;
  }
  return nullptr;
}

}  // namespace

// Whether a browser says the request comes from a page of another site: its own pages'
// requests carry their allowed Origin, local programs send no Sec-Fetch-Site at all.
bool sent_by_another_site(const HttpHeaders& headers) {
  const auto site = find_header(headers, "Sec-Fetch-Site");
  return site && (base::iequals(*site, "cross-site") || base::iequals(*site, "same-site"));
}

// The first Origin header, when not empty, and whether it is allowed.
std::pair<std::optional<std::string_view>, bool> origin_of(const Api& api, const HttpHeaders& headers) {
  if (auto origin = find_header(headers, "Origin"); origin && !origin->empty()) {
    return {origin, is_allowed_origin(*origin, api.settings)};
  }
  return {std::nullopt, false};
}

Json error_body(std::string message) { return Json{{"error", std::move(message)}}; }

Response browser_response(int status, const Json& value, std::string_view origin) {
  Response r = json_response(status, value);
  add_cross_origin_headers(r, origin);
  return r;
}

void add_cross_origin_headers(Response& r, std::string_view origin) {
  r.headers.push_back({"Access-Control-Allow-Origin", std::string(origin)});
  r.headers.push_back({"Access-Control-Allow-Methods", "GET, POST, OPTIONS"});
  r.headers.push_back({"Access-Control-Allow-Headers", "Content-Type"});
  r.headers.push_back({"Access-Control-Allow-Private-Network", "true"});
  r.headers.push_back({"Vary", "Origin"});
}

std::string_view request_path(std::string_view target) {
  return target.substr(0, target.find('?'));
}

bool is_allowed_origin(std::string_view origin, const base::ServiceSettings& settings) {
  if (origin.empty()) return false;
  if (origin == settings.web_app_origin || origin == settings.main_site_origin) return true;
  return settings.allow_loopback_origins && origin.size() >= 17 &&
         (origin.starts_with("http://localhost:") || origin.starts_with("http://127.0.0.1:"));
}

bool is_allowed_host(std::string_view host, std::uint16_t port) {
  const auto colon = host.rfind(':');
  if (colon == std::string_view::npos || host.substr(colon + 1) != std::to_string(port)) return false;
  const std::string_view name = host.substr(0, colon);
  return name == "127.0.0.1" || base::iequals(name, "localhost");
}

Response RouteCall::browser(int status, const Json& value) const {
  return browser_response(status, value, origin_allowed ? *origin : std::string_view());
}

std::optional<Response> head_answer(const Api& api, const Request& head) {
  for (const auto& h : head.headers) {
    if (base::iequals(h.name, "Host") && !is_allowed_host(h.value, head.local_port)) {
      return json_response(403, error_body("host not allowed"));
    }
  }
  const auto [origin, origin_allowed] = origin_of(api, head.headers);
  // A page's <img>, form or no-cors fetch carries no Origin; the browser still says where
  // it comes from.
  if (!origin_allowed && sent_by_another_site(head.headers)) {
    return json_response(403, error_body("origin not allowed"));
  }

  const Route* route = find_route(api, request_path(head.target));
  if (route == nullptr) return json_response(404, error_body("not found"));

  switch (route->audience) {
    case Audience::browser:
      if (head.method == "OPTIONS") {
        return origin_allowed ? browser_response(204, Json::object(), *origin)
                              : json_response(403, error_body("origin not allowed"));
      }
      if (route->origin_required && !origin_allowed) return json_response(403, error_body("origin not allowed"));
      break;
    case Audience::local:
      if (origin && !origin_allowed) return json_response(403, error_body("origin not allowed"));
      break;
  }
  return std::nullopt;
}

http::HeadDecision decide_head(const Api& api, const Request& head) {
  http::HeadDecision decision;
  decision.answer = head_answer(api, head);
  if (decision.answer) return decision;
  const Route* route = find_route(api, request_path(head.target));
  decision.blocks = route->blocks;
  decision.body_limit = route->body_limit;
  return decision;
}

Response handle(const Api& api, Request& request) {
  if (auto answer = head_answer(api, request)) return std::move(*answer);
  RouteCall call{
      .api = api, .request = request, .path = request_path(request.target), .origin = std::nullopt};
  std::tie(call.origin, call.origin_allowed) = origin_of(api, request.headers);
  return find_route(api, call.path)->run(call);
}

}  // namespace app_lib::daemon
