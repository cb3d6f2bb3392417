#include "commands/command_table.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "base/log.h"
#include "base/service_settings.h"
#include "base/text.h"
#include "daemon/config.h"
#include "daemon/folder_enablement.h"
#include "enable/enable.h"

namespace app_lib::commands {

namespace {

constexpr std::string_view kTarget = "app_lib::commands";
constexpr std::string_view kWorkspaceNotPaired =
    "이 워크스페이스는 아직 이 기기에 연결되지 않았습니다. 먼저 워크스페이스를 연결하세요.";
constexpr std::string_view kNoHome = "사용자 홈 폴더를 찾지 못했습니다.";
constexpr std::string_view kTaskLost = "MCP 연결 작업이 중단됐습니다: ";
constexpr std::string_view kRunnerTaskLost = "작업 러너에 요청하지 못했습니다: ";

using Json = base::OrderedJson;
using Answer = base::Result<Json>;

base::Error arg_error(std::string_view detail) {
  return base::fail(std::string(kArgumentError) + std::string(detail));
}

Answer nothing() { return Json(nullptr); }

Answer from_status(const base::Status& status) {
  if (!status) return base::fail(status.error());
  return nothing();
}

// ----- the commands -----------------------------------------------------------------

Json status_json(const daemon::StoredConfig& c) {
  auto optional = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  std::vector<std::pair<std::string, std::string>> workspaces;
  for (const auto& [id, token] : c.tokens) {
    const auto name = c.workspace_names.find(id);
    workspaces.emplace_back(id, name != c.workspace_names.end() ? name->second : id);
  }
  std::stable_sort(workspaces.begin(), workspaces.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  Json list = Json::array();
  for (const auto& [id, name] : workspaces) list.push_back(Json::array({id, name}));
  Json choices = Json::object();
  for (const auto& [key, value] : c.pending_agent_choices) choices[key] = value;
  Json status = Json::object();
  status["running"] = true;
  status["port"] = base::kDaemonPort;
  status["device_name"] = optional(c.device_name);
  status["install_id"] = optional(c.install_id);
  status["platform"] = base::kPlatform;
  status["app_version"] = base::kVersion;
  status["default_workspace_id"] = optional(c.default_workspace_id);
  status["workspaces"] = std::move(list);
  status["pending_folder_keys"] = c.pending_folder_keys;
  status["pending_agent_choices"] = std::move(choices);
  return status;
}

void daemon_status(const CommandContext& ctx, const Arguments&, CommandReply& reply) {
  reply(status_json(ctx.daemon->snapshot()));
}

daemon::ConfigChanges changes(const CommandContext& ctx) {
  return daemon::ConfigChanges(ctx.daemon, ctx.credentials_changed);
}

void daemon_store_credential(const CommandContext& ctx, const Arguments& args, CommandReply& reply) {
  auto workspace_id = args.string("workspaceId");
  auto workspace_name = args.string("workspaceName");
  auto token = args.string("token");
  auto device_name = args.string("deviceName");
  auto make_default = args.boolean("makeDefault");
  for (const auto* e : {&workspace_id, &workspace_name, &token, &device_name})
    if (!*e) return reply(base::fail(e->error()));
  if (!make_default) return reply(base::fail(make_default.error()));

  auto pairing = daemon::check_pairing(
      daemon::PairingRequest{*workspace_id, *workspace_name, *token, *device_name, *make_default},
      daemon::PairingRules::window);
  if (!pairing) return reply(base::fail(pairing.error()));
  reply(from_status(changes(ctx).pair(*pairing)));
}

void daemon_store_folder_credential(const CommandContext& ctx, const Arguments& args, CommandReply& reply) {
  auto key = args.string("connectionKey");
  auto token = args.string("token");
  if (!key) return reply(base::fail(key.error()));
  if (!token) return reply(base::fail(token.error()));
  reply(from_status(changes(ctx).store_folder_credential(*key, *token)));
}

void daemon_credential_matches(const CommandContext& ctx, const Arguments& args, CommandReply& reply) {
  auto workspace_id = args.optional_string("workspaceId");
  auto key = args.optional_string("connectionKey");
  auto token = args.string("token");
  if (!workspace_id) return reply(base::fail(workspace_id.error()));
  if (!key) return reply(base::fail(key.error()));
  if (!token) return reply(base::fail(token.error()));
  bool matches = false;
  {
    const auto guard = ctx.daemon->lock();
    const auto& c = guard.config();
    const auto same = [&](const std::map<std::string, std::string>& map, const std::string& id) {
      const auto it = map.find(id);
      return it != map.end() && it->second == *token;
    };
    if (*workspace_id && !*key) matches = same(c.tokens, **workspace_id);
    if (!*workspace_id && *key) matches = same(c.folder_tokens, **key);
  }
  reply(Json(matches));
}

void daemon_set_device_name(const CommandContext& ctx, const Arguments& args, CommandReply& reply) {
  auto device_name = args.string("deviceName");
  if (!device_name) return reply(base::fail(device_name.error()));
  reply(from_status(changes(ctx).rename_device(*device_name)));
}

void daemon_remove_credential(const CommandContext& ctx, const Arguments& args, CommandReply& reply) {
  auto workspace_id = args.string("workspaceId");
  if (!workspace_id) return reply(base::fail(workspace_id.error()));
  reply(from_status(changes(ctx).remove_workspace(*workspace_id)));
}

// Runs `work` on the blocking pool (or here when there is none) and replies with its
// answer; a lost task is answered with `lost_prefix` and the pool's reason.
void on_pool(const CommandContext& ctx, std::function<Answer()> work, std::string lost_prefix,
             CommandReply& reply) {
  auto shared = std::make_shared<CommandReply>(std::move(reply));
  if (!ctx.spawn_blocking) return (*shared)(work());
  ctx.spawn_blocking([shared, work = std::move(work)] { (*shared)(work()); },
                     [shared, lost_prefix = std::move(lost_prefix)](const std::string& reason) {
                       (*shared)(base::fail(lost_prefix + reason));
                     });
}

void detect_agent_clients(const CommandContext& ctx, const Arguments&, CommandReply& reply) {
  const std::string home = ctx.shell_home().value_or("/");
  // The overview runs the agents' own tools, so it stays off the main thread.
  on_pool(ctx, [detect = ctx.agent_clients.detect, home] { return Answer(enable::to_json(detect(home))); },
          "에이전트 클라이언트 확인 작업이 중단됐습니다: ", reply);
}

void enable_folder(const CommandContext& ctx, const Arguments& args, CommandReply& reply) {
  auto folder = args.string("folder");
  auto clients = args.string_list("clients");
  auto workspace_id = args.optional_string("workspaceId");
  if (!folder) return reply(base::fail(folder.error()));
  if (!clients) return reply(base::fail(clients.error()));
  if (!workspace_id) return reply(base::fail(workspace_id.error()));
  // The list goes through as given: an empty one enables nothing.
  auto result = daemon::enable_folder(
      *ctx.daemon, daemon::FolderEnablement{.folder = *folder, .clients = *clients, .workspace_id = *workspace_id},
      ctx.agent_home());
  if (!result && result.code() == daemon::FolderEnablementError::workspace_not_paired)
    return reply(base::fail(std::string(kWorkspaceNotPaired)));
  if (!result) return reply(base::fail(result.error()));
  reply(enable::to_json(*result));
}

void connect_agent_mcp(const CommandContext& ctx, const Arguments& args, CommandReply& reply) {
  auto client = args.string("client");
  if (!client) return reply(base::fail(client.error()));
  const auto home = ctx.shell_home();
  if (!home) return reply(base::fail(std::string(kNoHome)));
  on_pool(
      ctx,
      [connect = ctx.agent_clients.connect, home = *home, client = *client]() -> Answer {
        auto result = connect(ConnectAgentRequest{.client = client}, home);
        if (!result) return base::fail(result.error());
        return to_json(*result);
      },
      std::string(kTaskLost), reply);
}

// ----- the runner's activity -----------------------------------------------------------

void runner_activity(const CommandContext& ctx, const Arguments&, CommandReply& reply) {
  if (!ctx.activity) return reply(base::fail(std::string(kNotReady)));
  reply(ctx.activity());
}

void runner_cancel_job(const CommandContext& ctx, const Arguments& args, CommandReply& reply) {
  auto session_id = args.string("sessionId");
  if (!session_id) return reply(base::fail(session_id.error()));
  if (!ctx.cancel_job) return reply(base::fail(std::string(kNotReady)));
  on_pool(ctx, [cancel = ctx.cancel_job, id = *session_id] { return from_status(cancel(id)); },
          std::string(kRunnerTaskLost), reply);
}

void runner_set_paused(const CommandContext& ctx, const Arguments& args, CommandReply& reply) {
  auto paused = args.boolean("paused");
  auto now = args.optional_boolean("now");
  if (!paused) return reply(base::fail(paused.error()));
  if (!now) return reply(base::fail(now.error()));
  if (!ctx.set_paused) return reply(base::fail(std::string(kNotReady)));
  // "지금 중지" (`now`) goes with the pause only: resuming has nothing to stop.
  const bool stop_now = *paused && now->value_or(false);
  on_pool(ctx, [set = ctx.set_paused, value = *paused, stop_now] { return from_status(set(value, stop_now)); },
          std::string(kRunnerTaskLost), reply);
}

void runner_job_detail(const CommandContext& ctx, const Arguments& args, CommandReply& reply) {
  auto session_id = args.string("sessionId");
  auto count = args.optional_integer("count");
  if (!session_id) return reply(base::fail(session_id.error()));
  if (!count) return reply(base::fail(count.error()));
  if (*count && **count < 1) return reply(arg_error("'count' 값은 1 이상이어야 합니다"));
  if (!ctx.job_detail) return reply(base::fail(std::string(kNotReady)));
  const std::size_t entries =
      *count ? static_cast<std::size_t>(std::min<std::int64_t>(**count, kDetailEntriesMax)) : kDetailEntries;
  on_pool(ctx, [detail = ctx.job_detail, id = *session_id, entries] { return detail(id, entries); },
          std::string(kRunnerTaskLost), reply);
}

void runner_watch_job(const CommandContext& ctx, const Arguments& args, CommandReply& reply) {
  auto session_id = args.optional_string("sessionId");
  if (!session_id) return reply(base::fail(session_id.error()));
  if (!ctx.watch_job) return reply(base::fail(std::string(kNotReady)));
  ctx.watch_job(*session_id);
  reply(nothing());
}

void runner_clear_finished(const CommandContext& ctx, const Arguments&, CommandReply& reply) {
  if (!ctx.clear_finished) return reply(base::fail(std::string(kNotReady)));
  on_pool(ctx, [clear = ctx.clear_finished] { return clear(); }, std::string(kRunnerTaskLost), reply);
}

void runner_open_job_folder(const CommandContext& ctx, const Arguments& args, CommandReply& reply) {
  auto session_id = args.string("sessionId");
  if (!session_id) return reply(base::fail(session_id.error()));
  if (!ctx.open_job_folder) return reply(base::fail(std::string(kNotReady)));
  on_pool(ctx, [open = ctx.open_job_folder, id = *session_id] { return from_status(open(id)); },
          std::string(kRunnerTaskLost), reply);
}

void runner_set_policy(const CommandContext& ctx, const Arguments& args, CommandReply& reply) {
  auto policy = args.object("policy");
  if (!policy) return reply(base::fail(policy.error()));
  if (!ctx.set_policy) return reply(base::fail(std::string(kNotReady)));
  on_pool(ctx, [set = ctx.set_policy, value = std::move(*policy)] { return set(value); },
          std::string(kRunnerTaskLost), reply);
}

// The user's action on a shown problem ("다시 시도", "다시 연결").
void problem_action(const CommandContext& ctx, const Arguments& args, CommandReply& reply) {
  auto code = args.string("code");
  if (!code) return reply(base::fail(code.error()));
  auto subject = args.optional_string("subject");
  if (!subject) return reply(base::fail(subject.error()));
  if (!ctx.problem_action) return reply(base::fail(std::string(kNotReady)));
  on_pool(ctx, [act = ctx.problem_action, c = *code, s = subject->value_or("")] { return from_status(act(c, s)); },
          std::string(kRunnerTaskLost), reply);
}

void notification_settings(const CommandContext& ctx, const Arguments&, CommandReply& reply) {
  if (!ctx.notification_settings) return reply(base::fail(std::string(kNotReady)));
  reply(ctx.notification_settings());
}

void set_notification_settings(const CommandContext& ctx, const Arguments& args, CommandReply& reply) {
  auto enabled = args.boolean("enabled");
  if (!enabled) return reply(base::fail(enabled.error()));
  auto job_ends = args.boolean("jobEnds");
  if (!job_ends) return reply(base::fail(job_ends.error()));
  auto problems = args.boolean("problems");
  if (!problems) return reply(base::fail(problems.error()));
  if (!ctx.set_notification_settings) return reply(base::fail(std::string(kNotReady)));
  reply(from_status(ctx.set_notification_settings(*enabled, *job_ends, *problems)));
}

using CommandFn = void (*)(const CommandContext&, const Arguments&, CommandReply&);

struct Command {
  std::string_view name;
  CommandFn run;
};

constexpr Command kCommands[] = {
    {"daemon_status", daemon_status},
    {"daemon_store_credential", daemon_store_credential},
    {"daemon_store_folder_credential", daemon_store_folder_credential},
    {"daemon_credential_matches", daemon_credential_matches},
    {"daemon_set_device_name", daemon_set_device_name},
    {"daemon_remove_credential", daemon_remove_credential},
    {"detect_agent_clients", detect_agent_clients},
    {"enable_folder", enable_folder},
    {"connect_agent_mcp", connect_agent_mcp},
    {"runner_activity", runner_activity},
    {"runner_cancel_job", runner_cancel_job},
    {"runner_set_paused", runner_set_paused},
    {"runner_job_detail", runner_job_detail},
    {"runner_watch_job", runner_watch_job},
    {"runner_clear_finished", runner_clear_finished},
    {"runner_open_job_folder", runner_open_job_folder},
    {"runner_set_policy", runner_set_policy},
    {"problem_action", problem_action},
    {"notification_settings", notification_settings},
    {"set_notification_settings", set_notification_settings},
};

// The window's texts for a member that cannot be read, after kArgumentError.
std::string argument_text(const base::FieldProblem& problem) {
  const std::string key = "'" + std::string(problem.name) + "' ";
  if (problem.kind == base::FieldProblem::Kind::missing) return std::string(kArgumentError) + key + "값이 없습니다";
  std::string_view type;
  switch (problem.expected) {
    case base::FieldType::string: type = problem.null_allowed ? "문자열 또는 null" : "문자열"; break;
    case base::FieldType::integer: type = "정수"; break;
    case base::FieldType::boolean: type = "true 또는 false"; break;
    case base::FieldType::object: type = "JSON 객체"; break;
    case base::FieldType::array: type = "배열"; break;
    case base::FieldType::string_list: type = "문자열 배열"; break;
    case base::FieldType::string_map: type = "문자열 값의 객체"; break;
  }
  return std::string(kArgumentError) + key + "값은 " + std::string(type) + "이어야 합니다";
}

// One member through the reader with the window's texts.
template <class T>
base::Result<T> read_required(const base::Json& object, std::string_view key) {
  T out{};
  base::FieldReader fields(object, argument_text);
  if (!fields.required(key, out)) return base::fail(fields.error());
  return out;
}

}  // namespace

// ----- arguments ---------------------------------------------------------------------

base::Result<Arguments> Arguments::parse(std::string_view json_text) {
  if (base::trim(json_text).empty()) return Arguments(base::Json::object());
  auto parsed = base::parse_json(json_text);
  if (!parsed) return arg_error("JSON이 아닙니다: " + parsed.error());
  if (!parsed->is_object()) return arg_error("인자는 JSON 객체여야 합니다");
  return Arguments(std::move(*parsed));
}

base::Result<std::string> Arguments::string(std::string_view key) const {
  return read_required<std::string>(object_, key);
}

base::Result<std::optional<std::string>> Arguments::optional_string(std::string_view key) const {
  std::optional<std::string> out;
  base::FieldReader fields(object_, argument_text);
  if (!fields.optional(key, out)) return base::fail(fields.error());
  return out;
}

base::Result<bool> Arguments::boolean(std::string_view key) const { return read_required<bool>(object_, key); }

base::Result<std::optional<bool>> Arguments::optional_boolean(std::string_view key) const {
  std::optional<bool> out;
  base::FieldReader fields(object_, argument_text);
  if (!fields.optional(key, out)) return base::fail(fields.error());
  return out;
}

base::Result<std::optional<std::int64_t>> Arguments::optional_integer(std::string_view key) const {
  std::optional<std::int64_t> out;
  base::FieldReader fields(object_, argument_text);
  if (!fields.optional(key, out)) return base::fail(fields.error());
  return out;
}

base::Result<std::vector<std::string>> Arguments::string_list(std::string_view key) const {
  return read_required<std::vector<std::string>>(object_, key);
}

base::Result<base::Json> Arguments::object(std::string_view key) const {
  auto members = read_required<base::Json::object_t>(object_, key);
  if (!members) return members.failure();
  return base::Json(std::move(*members));
}

// ----- the table ---------------------------------------------------------------------

CommandContext default_context(std::shared_ptr<daemon::Daemon> daemon) {
  CommandContext ctx;
  ctx.daemon = std::move(daemon);
  ctx.shell_home = [] { return std::optional<std::string>(enable::home_dir()); };
  ctx.agent_home = [] { return enable::home_dir(); };
  ctx.credentials_changed = daemon::follow_ups_listener({.agent_home = enable::home_dir()});
  ctx.agent_clients = agent_client_operations(AgentTools::from_process(base::ServiceSettings::builtin(), nullptr),
                                              nullptr);
  return ctx;
}

void dispatch(const CommandContext& context, const std::string& name, const std::string& args_json,
              CommandReply reply) {
  const auto command = std::find_if(std::begin(kCommands), std::end(kCommands),
                                    [&](const Command& c) { return c.name == name; });
  if (command == std::end(kCommands)) return reply(base::fail("알 수 없는 명령입니다: " + name));
  auto args = Arguments::parse(args_json);
  if (!args) return reply(base::fail(args.error()));
  try {
    command->run(context, *args, reply);
  } catch (const std::exception& e) {
    // A poisoned configuration lock: the command fails, the program goes on.
    base::log_warn(kTarget, std::string("teskaron runner: command ") + name + " failed: " + e.what());
    if (reply) reply(base::fail(e.what()));
  }
}

std::vector<std::string_view> command_names() {
  std::vector<std::string_view> names;
  for (const auto& c : kCommands) names.push_back(c.name);
  return names;
}

}  // namespace app_lib::commands
