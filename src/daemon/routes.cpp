#include "daemon/routes.h"

#include <array>
#include <span>

#include "base/text.h"
#include "daemon/folder_routes.h"
#include "daemon/relay.h"

namespace app_lib::daemon {

namespace {

using base::Json;

Json error_body(std::string message) {
  return Json{{"error", std::move(message)}};
}

// ---- /health ----

std::string health_text(const StoredConfig& config) {
  Json workspaces = Json::array();
  for (const auto& [id, token] : config.tokens) workspaces.push_back(id);
  return base::to_compact(Json{
      {"app_version", base::kVersion},
      {"daemon", "teskaron"},
      {"device_name", config.device_name ? Json(*config.device_name) : Json(nullptr)},
      {"install_id", config.install_id ? Json(*config.install_id) : Json(nullptr)},
      {"ok", true},
      {"platform", base::kPlatform},
      {"workspaces", std::move(workspaces)},
  });
}

// Pages and the tray poll /health: its body is made again only after the record changed.
std::string kept_health_text(const Api& api) {
  if (!api.health_body) return health_text(api.daemon->snapshot());
  KeptHealthBody& kept = *api.health_body;
  // Read before the copy: a change that lands in between gives a newer body under the
  // older revision, which the next request makes again.
  const std::uint64_t revision = api.daemon->revision();
  {
    const std::lock_guard lock(kept.mutex);
    if (kept.revision == revision) return kept.text;
  }
  std::string text = health_text(api.daemon->snapshot());
  const std::lock_guard lock(kept.mutex);
  kept.revision = revision;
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

// The route table. A route is added as one line here.
constexpr std::array<Route, 8> kRoutes{{
    {"/health", Audience::browser, route_health, false},
    {"/workspaces", Audience::local, route_workspaces, false},
    {"/pair", Audience::browser, route_pair},
    {"/agent-clients", Audience::browser, route_agent_clients},
    {"/connect-agent", Audience::browser, route_connect_agent},
    {"/enable", Audience::local, route_enable},
    {"/agents", Audience::local, route_agents},
    {"/mcp", Audience::local, route_mcp, false},  // relayed on the loop
}};

const Route* find_route(std::string_view path) {
  for (const Route& r : kRoutes) {
    if (r.path == path) return &r;
  }
  return nullptr;
}

}  // namespace

bool may_block(const Request& head) {
  const Route* route = find_route(request_path(head.target));
  return route != nullptr && route->blocks;
}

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

Response handle(const Api& api, Request& request) {
  for (const auto& h : request.headers) {
    if (base::iequals(h.name, "Host") && !is_allowed_host(h.value, request.local_port)) {
      return json_response(403, error_body("host not allowed"));
    }
  }

  RouteCall call{
      .api = api, .request = request, .path = request_path(request.target), .origin = std::nullopt};
  if (auto origin = find_header(request.headers, "Origin"); origin && !origin->empty()) {
    call.origin = origin;
    call.origin_allowed = is_allowed_origin(*origin, api.settings);
  }

  const Route* route = find_route(call.path);
  if (route == nullptr) return json_response(404, error_body("not found"));

  switch (route->audience) {
    case Audience::browser:
      if (request.method == "OPTIONS") {
        return call.origin_allowed ? call.browser(204, Json::object())
                                   : json_response(403, error_body("origin not allowed"));
      }
      break;
    case Audience::local:
      if (call.origin && !call.origin_allowed)
        return json_response(403, error_body("origin not allowed"));
      break;
  }
  return route->run(call);
}

}  // namespace app_lib::daemon
