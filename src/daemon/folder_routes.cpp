#include "daemon/folder_routes.h"

#include "base/json.h"
#include "daemon/folder_enablement.h"

namespace app_lib::daemon {

namespace {

using base::Json;

// The request as the one operation takes it.
FolderEnablement enablement_of(EnableRequest request) {
  FolderEnablement out{.folder = std::move(request.folder), .workspace_id = std::move(request.workspace_id)};
  if (!request.clients.empty()) out.clients = std::move(request.clients);
  if (request.agent_node_id) {
    out.agent_choice = Json{{"agent_node_id", *request.agent_node_id}};
  } else if (request.new_agent_name) {
    out.agent_choice = Json{{"new_agent_name", *request.new_agent_name}};
  }
  return out;
}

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

  auto result = enable_folder(*call.api.daemon, enablement_of(std::move(*request)), call.api.home);
  if (!result && result.code() == FolderEnablementError::workspace_not_paired) {
    return json_response(409, error_body("이 워크스페이스는 아직 이 기기에 연결되지 않았습니다. Teskaron 데스크탑 "
                                         "설정에서 먼저 연결하세요."));
  }
  if (!result) return json_response(422, error_body(result.error()));

  Json files = Json::array();
  for (const auto& f : result->files) files.push_back(f);
  return json_response(200, Json{{"connection_key", result->connection_key},
                                 {"files", std::move(files)},
                                 {"note", "다음 세션부터 적용됩니다"},
                                 {"ok", true}});
}

}  // namespace app_lib::daemon
