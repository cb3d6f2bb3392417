#include "daemon/folder_routes.h"

#include "base/json.h"
#include "enable/detect.h"
#include "enable/enable.h"

namespace app_lib::daemon {

namespace {

using base::Json;

Json error_body(std::string message) { return Json{{"error", std::move(message)}}; }

}  // namespace

base::Result<EnableRequest> decode_enable_request(std::string_view text) {
  auto parsed = base::parse_json_object(text);
  if (!parsed) return parsed.failure();
  EnableRequest out;
  base::FieldReader fields(*parsed);
  fields.required("folder", out.folder)
      .optional("clients", out.clients)
      .optional("workspace_id", out.workspace_id)
      .optional("agent_node_id", out.agent_node_id)
      .optional("new_agent_name", out.new_agent_name);
  if (!fields) return base::fail(fields.error());
  return out;
}

Response route_enable(RouteCall& call) {
  if (call.request.method != "POST") return json_response(405, error_body("POST only"));
  auto body = read_body(*call.request.body);
  if (!body) return json_response(400, error_body("unreadable body"));
  auto request = decode_enable_request(*body);
  if (!request) return json_response(400, error_body("잘못된 요청: " + request.error()));

  if (request->workspace_id && !call.api.daemon->snapshot().tokens.contains(*request->workspace_id)) {
    return json_response(409, error_body("이 워크스페이스는 아직 이 기기에 연결되지 않았습니다. Teskaron 데스크탑 "
                                         "설정에서 먼저 연결하세요."));
  }
  std::vector<std::string> clients = request->clients;
  if (clients.empty()) clients = enable::detect_home_clients(call.api.home);

  auto result = enable::enable_folder_at(request->folder, clients, request->workspace_id, call.api.home);
  if (!result) return json_response(422, error_body(result.error()));

  std::optional<Json> choice;
  if (request->agent_node_id) {
    choice = Json{{"agent_node_id", *request->agent_node_id}};
  } else if (request->new_agent_name) {
    choice = Json{{"new_agent_name", *request->new_agent_name}};
  }
  if (choice) {
    // The choice waits for the web interface; a failure to write it does not undo the
    // enablement.
    (void)call.api.daemon->update(AgentChoiceChange{result->connection_key, *choice});
  }

  Json files = Json::array();
  for (const auto& f : result->files) files.push_back(f);
  return json_response(200, Json{{"connection_key", result->connection_key},
                                 {"files", std::move(files)},
                                 {"note", "다음 세션부터 적용됩니다"},
                                 {"ok", true}});
}

// ---- /agent-clients and /connect-agent ----

namespace {

// The home folder the agent-client operations work in.
std::string agent_home(const Api& api) { return api.home.empty() ? enable::home_dir() : api.home; }

// A browser answer whose body keeps the record's declared member order.
Response browser_record(const RouteCall& call, int status, const base::OrderedJson& record) {
  Response r = call.browser(status, Json::object());
  r.body = base::to_compact(record);
  return r;
}

}  // namespace

base::Result<ConnectAgentRequest> decode_connect_agent_request(std::string_view text) {
  // The browser page is told no more than that the request is wrong.
  auto parsed = base::parse_json_object(text);
  if (!parsed) return base::fail("invalid request");
  ConnectAgentRequest out;
  base::FieldReader fields(*parsed);
  fields.required("client", out.client).optional("browser_handoff", out.browser_handoff);
  if (!fields) return base::fail("invalid request");
  return out;
}

Response route_agent_clients(RouteCall& call) {
  if (!call.origin_allowed) return json_response(403, error_body("origin not allowed"));
  if (call.request.method != "GET") return call.browser(405, error_body("GET only"));
  const std::string home = agent_home(call.api);
  if (call.api.detect_agent_clients) return browser_record(call, 200, call.api.detect_agent_clients(home));
  return browser_record(call, 200, enable::to_json(enable::detect_agent_clients_for_home(home, {})));
}

Response route_connect_agent(RouteCall& call) {
  if (!call.origin_allowed) return json_response(403, error_body("origin not allowed"));
  if (call.request.method != "POST") return call.browser(405, error_body("POST only"));
  // An unpaired device is answered before the body is looked at.
  if (call.api.daemon->snapshot().tokens.empty()) {
    return call.browser(409, error_body("이 기기를 워크스페이스에 먼저 연결하세요."));
  }
  auto body = read_body(*call.request.body, kConnectAgentBodyLimit);
  if (!body) return call.browser(400, error_body("unreadable body"));
  auto request = decode_connect_agent_request(*body);
  if (!request) return call.browser(400, error_body("invalid request"));
  if (!call.api.connect_agent) {
    return call.browser(422, error_body("이 프로그램에서는 에이전트를 연결할 수 없습니다."));
  }
  auto result = call.api.connect_agent(request->client, request->browser_handoff, agent_home(call.api));
  if (!result) return call.browser(422, error_body(result.error()));
  return browser_record(call, 200, *result);
}

}  // namespace app_lib::daemon
