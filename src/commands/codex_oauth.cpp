#include "commands/codex_oauth.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "agent_sessions/codex_app_server.h"
#include "agent_sessions/discovery.h"
#include "base/log.h"
#include "base/panic.h"
#include "commands/connection_status.h"

namespace app_lib::commands {

namespace {

using agent_sessions::JsonChannel;
using base::Json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLogTarget = "app_lib::commands";
constexpr std::string_view kCompletedMethod = "mcpServer/oauthLogin/completed";
constexpr std::string_view kStopping = "프로그램이 종료되고 있어 Codex 연결 준비를 중단했습니다.";

// Kills and reaps the app-server's process, then ends its reader.
void finish(CodexSignIns::AppServer& app_server) {
  std::optional<base::Subprocess> child;
  {
    std::lock_guard lock(app_server.mutex);
    child = std::move(app_server.child);
    app_server.child.reset();
  }
  if (child) {
    (void)child->kill();  // the whole process group
    (void)child->wait();
  }
  if (app_server.channel) app_server.channel->close_receiving();
  if (app_server.reader) app_server.reader->join();
}

void watch_body(CodexSignIns::AppServer& app_server, std::chrono::milliseconds limit,
                std::chrono::milliseconds slice) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    auto received = app_server.channel->receive_until(std::min(deadline, now + slice));
    if (received.outcome == JsonChannel::Outcome::closed) break;
    if (received.outcome == JsonChannel::Outcome::message && received.message.is_object()) {
      const auto method = received.message.find("method");
      if (method != received.message.end() && *method == kCompletedMethod) break;
    }
  }
}

}  // namespace

std::string authorization_prefix(const std::string& authorize_host) {
  if (!authorize_host.starts_with("https://") || authorize_host.size() <= 8) return {};
  return authorize_host + "/oauth/authorize?";
}

CodexSignIns::~CodexSignIns() { stop(); }

bool CodexSignIns::track(const AppServerPtr& app_server) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  app_servers_.insert(app_server);
  return true;
}

void CodexSignIns::forget(const AppServerPtr& app_server) {
  std::lock_guard lock(mutex_);
  app_servers_.erase(app_server);
}

void CodexSignIns::end(const AppServerPtr& app_server) {
  finish(*app_server);
  forget(app_server);
}

base::Status CodexSignIns::watch(const AppServerPtr& app_server, base::UniqueFd stdin_pipe,
                                 std::chrono::milliseconds limit, std::chrono::milliseconds slice) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return base::fail(std::string(kStopping));
  }
  auto input = std::make_shared<base::UniqueFd>(std::move(stdin_pipe));
  auto started = watchers_.spawn("codex sign-in", [this, app_server, input, limit, slice] {
    base::run_thread_body(kLogTarget, [&] { watch_body(*app_server, limit, slice); });
    input->reset();  // the app-server's input closes first
    finish(*app_server);
    forget(app_server);
  });
  if (started) return {};
  if (watchers_.stop_requested()) return base::fail(std::string(kStopping));
  return base::fail("Codex 연결 서비스를 시작하지 못했습니다: " + started.error());
}

void CodexSignIns::stop() { (void)stop(base::TaskGroup::Clock::time_point::max()); }

bool CodexSignIns::stop(base::TaskGroup::Clock::time_point deadline) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      stopping_ = true;
      for (const auto& app_server : app_servers_) {
        {
          std::lock_guard child_lock(app_server->mutex);
          if (app_server->child) (void)app_server->child->kill();
        }
        // Whoever waits on the app-server's answers stops waiting now.
        if (app_server->channel) app_server->channel->close_sending();
      }
    }
  }
  watchers_.request_stop();
  return watchers_.wait(deadline);
}

std::size_t CodexSignIns::running() const {
  std::lock_guard lock(mutex_);
  return app_servers_.size();
}

base::Result<AgentMcpConnectResult> prepare_codex_oauth_for_home(const std::string& home,
                                                                 const AgentTools& tools,
                                                                 CodexSignIns& sign_ins,
                                                                 const CodexOauthOptions& options) {
  const auto program = agent_sessions::find_codex_app_server_executable(tools.env);
  if (!program) return base::fail("codex가 설치되어 있지 않습니다.");

  const std::optional<std::string> configured = configured_mcp_url("codex", home, tools);
  const bool configured_cloud = configured && *configured == tools.cloud_mcp_url;
  if (configured && !configured_cloud &&
      (tools.legacy_mcp_address.empty() ||
       configured->find(tools.legacy_mcp_address) == std::string::npos)) {
    return base::fail("기존 teskaron MCP가 다른 주소(" + *configured +
                      ")를 가리키고 있어 자동으로 덮어쓰지 않았습니다.");
  }

  if (teskaron_mcp_connected("codex", home, tools)) {
    return AgentMcpConnectResult{.client = "codex", .connected = true, .authorization_url = {}};
  }

  base::Command command;
  command.program = *program;
  command.args = {"app-server"};
  command.work_dir = home;
  command.stdin_mode = base::Stdio::piped;
  command.stdout_mode = base::Stdio::piped;
  command.stderr_mode = base::Stdio::null;
  // Its own process group, so that killing it also ends whatever it started and its
  // output pipe closes.
  command.own_process_group = true;
  auto child = base::Subprocess::spawn(command);
  if (!child) return base::fail("Codex 연결 서비스를 시작하지 못했습니다: " + child.error());
  agent_sessions::CodexAppServerClient client(agent_sessions::kCodexSignInTexts,
                                              agent_sessions::kCodexSignInIds, child->take_stdin());
  base::UniqueFd output = child->take_stdout();

  auto app_server = std::make_shared<CodexSignIns::AppServer>();
  app_server->channel = std::make_shared<JsonChannel>();
  app_server->child = std::move(*child);
  auto fail_after_start = [&](base::Error error) -> base::Result<AgentMcpConnectResult> {
    client.close();
    sign_ins.end(app_server);
    return error;
  };
  if (!client.is_open()) return fail_after_start(base::fail("Codex 입력 채널을 열지 못했습니다."));
  if (!output.valid()) return fail_after_start(base::fail("Codex 응답 채널을 열지 못했습니다."));
  auto reader = agent_sessions::JsonLineReader::start(std::move(output), app_server->channel);
  if (!reader) {
    base::log_warn(kLogTarget, "teskaron daemon could not start the Codex reader: " + reader.error());
    return fail_after_start(base::fail("Codex 연결 서비스를 시작하지 못했습니다: " + reader.error()));
  }
  app_server->reader = std::move(*reader);
  if (!sign_ins.track(app_server)) {
    return fail_after_start(base::fail(std::string(kStopping)));
  }

  JsonChannel& channel = *app_server->channel;
  // One request and the wait for its answer.
  auto request = [&](const agent_sessions::CodexMessage& message,
                     std::chrono::milliseconds limit) -> base::Result<Json> {
    auto id = client.request(message.method, message.params);
    if (!id) return id.failure();
    return agent_sessions::wait_for_app_server_response(channel, *id, limit);
  };

  if (auto r = request(agent_sessions::codex_initialize_request(), options.response_limit); !r) {
    return fail_after_start(r.failure());
  }
  if (auto written = client.notify("initialized", Json::object()); !written) {
    return fail_after_start(written.failure());
  }
  if (!configured_cloud) {
    const auto write_config = agent_sessions::CodexMessage::make_request(
        "config/value/write", Json{{"keyPath", "mcp_servers.teskaron"},
                                   {"mergeStrategy", "replace"},
                                   {"value", {{"url", tools.cloud_mcp_url}}}});
    if (auto r = request(write_config, options.response_limit); !r) return fail_after_start(r.failure());
    if (auto r = request(agent_sessions::CodexMessage::make_request("config/mcpServer/reload", std::nullopt),
                         options.response_limit);
        !r) {
      return fail_after_start(r.failure());
    }
  }
  const auto login = agent_sessions::CodexMessage::make_request(
      "mcpServer/oauth/login", Json{{"name", "teskaron"}, {"timeoutSecs", 300}});
  const auto login_deadline = Clock::now() + options.login_limit;
  auto started = request(login, options.login_limit);
  // The app-server applies a reloaded configuration in the background: right after the
  // write, the sign-in may not know the server yet. Ask again for a while.
  while (!configured_cloud && !started &&
         started.code() == agent_sessions::AppServerErrc::unknown_mcp_server &&
         Clock::now() + options.reload_retry < login_deadline) {
    std::this_thread::sleep_for(options.reload_retry);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(login_deadline - Clock::now());
    started = request(login, left);
  }
  if (!started) return fail_after_start(started.failure());

  const std::string prefix = authorization_prefix(options.authorize_host);
  std::string url;
  if (started->is_object()) {
    const auto found = started->find("authorizationUrl");
    if (found != started->end() && found->is_string()) url = found->get<std::string>();
  }
  if (prefix.empty() || url.size() < prefix.size() || !url.starts_with(prefix)) {
    return fail_after_start(base::fail("Codex가 안전한 Teskaron 인증 주소를 반환하지 않았습니다."));
  }

  // The watcher owns the app-server's input from here on: closing it ends the sign-in.
  if (auto watching = sign_ins.watch(app_server, client.take_input(), options.watch_limit,
                                     options.watch_slice);
      !watching) {
    return fail_after_start(watching.failure());
  }
  return AgentMcpConnectResult{.client = "codex", .connected = false, .authorization_url = url};
}

}  // namespace app_lib::commands
