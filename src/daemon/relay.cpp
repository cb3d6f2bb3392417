#include "daemon/relay.h"

#include <array>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "http/http_message.h"
#include "http/upstream.h"

namespace app_lib::daemon {

namespace {

using base::Json;

// Request headers passed on to the cloud, in this order and spelled like this.
constexpr std::array<std::string_view, 6> kForwardedHeaders{
    "content-type", "accept", "mcp-session-id", "last-event-id", "x-teskaron-workspace", "x-teskaron-connection",
};
// Where the two that choose the credential stand in that list.
constexpr std::size_t kWorkspaceHeader = 4;
constexpr std::size_t kConnectionHeader = 5;
static_assert(kForwardedHeaders[kWorkspaceHeader] == "x-teskaron-workspace" &&
              kForwardedHeaders[kConnectionHeader] == "x-teskaron-connection");

// The cloud MCP endpoint: the one resolved at start, else the settings' (see Api::mcp_url).
std::string mcp_endpoint(const Api& api) {
  return api.mcp_url.empty() ? remote_url(api.settings) : api.mcp_url;
}

}  // namespace

std::optional<std::string> agents_workspace_id(std::string_view target) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  for (;;) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (piece.starts_with("workspace_id=")) return std::string(piece.substr(13));
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

std::string agents_url(std::string_view mcp_url) {
  std::string out;
  for (std::size_t i = 0; i < mcp_url.size();) {
    if (mcp_url.substr(i, 4) == "/mcp") {
      out += "/agents";
      i += 4;
    } else {
      out += mcp_url[i++];
    }
  }
  return out;
}

Response route_mcp(RouteCall& call) {
  // The forwarded headers' values, found in one pass: the first of each name counts.
  std::array<const std::string*, kForwardedHeaders.size()> forwarded{};
  for (const HttpHeader& h : call.request.headers) {
    for (std::size_t i = 0; i < kForwardedHeaders.size(); ++i) {
      if (forwarded[i] == nullptr && base::iequals(h.name, kForwardedHeaders[i])) {
        forwarded[i] = &h.value;
        break;
      }
    }
  }
  const auto copy = [&forwarded](std::size_t i) {
    return forwarded[i] != nullptr ? std::optional<std::string>(*forwarded[i]) : std::nullopt;
  };
  auto token = call.api.daemon->token_for(copy(kConnectionHeader), copy(kWorkspaceHeader));
  if (!token) return json_response(401, error_body(token.error()));

  auto body = read_body(*call.request.body);
  if (!body) return json_response(400, error_body("unreadable body"));

  http::UpstreamRequest upstream{call.request.method, mcp_endpoint(call.api), {}, std::move(*body)};
  upstream.headers.reserve(1 + kForwardedHeaders.size());
  upstream.headers.emplace_back("Authorization", "Bearer " + *token);
  for (std::size_t i = 0; i < kForwardedHeaders.size(); ++i) {
    if (forwarded[i] != nullptr) upstream.headers.emplace_back(std::string(kForwardedHeaders[i]), *forwarded[i]);
  }

  // The server performs the transfer itself, on its event loop.
  auto relay = std::make_shared<http::Relay>();
  relay->request = std::move(upstream);
  relay->options = call.api.upstream;
  relay->answer_head = [](const http::UpstreamHead& head) {
    Response r;
    r.status = head.status;
    r.headers.reserve(2);
    for (const char* name : {"Content-Type", "Mcp-Session-Id"}) {
      if (auto v = head.header(name); v && http::is_valid_header_value(*v)) r.headers.push_back({name, std::string(*v)});
    }
    return r;
  };
  relay->answer_failure = [](const std::string& error) {
    return json_response(502, error_body("Teskaron 서버에 연결할 수 없습니다: " + error));
  };
  relay->broke_off = [](const std::string& error) {
    base::log_warn(kLogTarget, "teskaron daemon: relayed answer broke off: " + error);
  };
  Response r;
  r.relay = std::move(relay);
  return r;
}

Response route_agents(RouteCall& call) {
  auto token = call.api.daemon->token_for(std::nullopt, agents_workspace_id(call.request.target));
  if (!token) return json_response(401, error_body(token.error()));

  // A list of agents is small: fetch's default bound on the answer's body holds.
  http::FetchOptions options = call.api.upstream;
  options.total_timeout = std::chrono::seconds(20);
  http::UpstreamRequest request{"GET", agents_url(mcp_endpoint(call.api)), {{"Authorization", "Bearer " + *token}}, ""};
  auto answer = http::fetch(request, options);
  const std::string prefix = "에이전트 목록을 가져오지 못했습니다: ";
  if (!answer) return json_response(502, error_body(prefix + answer.error()));
  if (answer->head.status < 200 || answer->head.status >= 300) {
    return json_response(502, error_body(prefix + "HTTP status " + std::to_string(answer->head.status)));
  }
  Json value = Json::parse(answer->body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return json_response(200, Json{{"agents", Json::array()}});
  return json_response(200, value);
}

}  // namespace app_lib::daemon
