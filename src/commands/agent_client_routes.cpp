#include "commands/agent_client_routes.h"

#include <memory>
#include <string>

#include "base/json.h"
#include "enable/enable.h"

namespace app_lib::commands {

namespace {

using daemon::error_body;
using daemon::Response;
using daemon::RouteCall;

// The home folder the agent-client operations work in.
std::string agent_home(const daemon::Api& api) { return api.home.empty() ? enable::home_dir() : api.home; }

// A browser answer whose body keeps the record's declared member order.
Response browser_record(const RouteCall& call, int status, const base::OrderedJson& record) {
  Response r = call.browser(status, base::Json::object());
  r.body = base::to_compact(record);
  return r;
}

Response route_agent_clients(const AgentClientOperations& ops, RouteCall& call) {
  if (!call.origin_allowed) return daemon::json_response(403, error_body("origin not allowed"));
  if (call.request.method != "GET") return call.browser(405, error_body("GET only"));
  return browser_record(call, 200, enable::to_json(ops.detect(agent_home(call.api))));
}

Response route_connect_agent(const AgentClientOperations& ops, RouteCall& call) {
  if (!call.origin_allowed) return daemon::json_response(403, error_body("origin not allowed"));
  if (call.request.method != "POST") return call.browser(405, error_body("POST only"));
  // An unpaired device is answered before the body is looked at.
  if (call.api.daemon->snapshot().tokens.empty()) {
    return call.browser(409, error_body("이 기기를 워크스페이스에 먼저 연결하세요."));
  }
  auto body = daemon::read_body(*call.request.body, kConnectAgentBodyLimit);
  if (!body) return call.browser(400, error_body("unreadable body"));
  auto request = decode_connect_agent_request(*body);
  if (!request) return call.browser(400, error_body("invalid request"));
  auto result = ops.connect(*request, agent_home(call.api));
  if (!result) return call.browser(422, error_body(result.error()));
  return browser_record(call, 200, to_json(*result));
}

}  // namespace

base::Result<ConnectAgentRequest> decode_connect_agent_request(std::string_view text) {
  auto parsed = base::parse_json_object(text);
  if (!parsed) return base::fail("invalid request");
  ConnectAgentRequest out;
  base::FieldReader fields(*parsed);
  fields.required("client", out.client).optional("browser_handoff", out.browser_handoff);
  if (!fields) return base::fail("invalid request");
  return out;
}

std::vector<daemon::Route> agent_client_routes(AgentClientOperations operations) {
  auto ops = std::make_shared<const AgentClientOperations>(std::move(operations));
  using daemon::Audience;
  return {
      {"/agent-clients", Audience::browser, [ops](RouteCall& call) { return route_agent_clients(*ops, call); },
       true, true},
      {"/connect-agent", Audience::browser, [ops](RouteCall& call) { return route_connect_agent(*ops, call); },
       true, true},
  };
}

}  // namespace app_lib::commands
