#include "commands/agent_mcp.h"

#include "agent_sessions/stream_text.h"
#include "base/text.h"
#include "commands/connection_status.h"
#include "commands/tool_run.h"

namespace app_lib::commands {

namespace {

constexpr std::string_view kServerName = "teskaron";

bool supported(std::string_view client) { return client == "claude" || client == "codex"; }

ToolRun unlimited(const AgentTools& tools) {
  return ToolRun{.limit = std::nullopt, .children = tools.children.get()};
}

std::string trimmed_text(std::string_view bytes) {
  return std::string(base::trim(agent_sessions::utf8_lossy(bytes)));
}

}  // namespace

AgentTools AgentTools::from_process(const base::ServiceSettings& settings,
                                    std::shared_ptr<ChildRegistry> children) {
  AgentTools tools;
  tools.env = agent_sessions::AgentEnvironment::from_process();
  tools.cloud_mcp_url = settings.cloud_mcp_url;
  tools.legacy_mcp_address = address_without_scheme(settings.legacy_mcp_url);
  tools.children = std::move(children);
  return tools;
}

std::string address_without_scheme(std::string_view url) {
  if (const auto sep = url.find("://"); sep != std::string_view::npos) url.remove_prefix(sep + 3);
  return std::string(url);
}

base::OrderedJson to_json(const AgentMcpConnectResult& result) {
  base::OrderedJson out = base::OrderedJson::object();
  out["client"] = result.client;
  out["connected"] = result.connected;
  if (result.authorization_url) out["authorization_url"] = *result.authorization_url;
  return out;
}

std::optional<std::filesystem::path> find_agent_tool(std::string_view client,
                                                     const AgentTools& tools) {
  if (client == "claude") return agent_sessions::find_claude_executable(tools.env);
  if (client == "codex") return agent_sessions::find_codex_app_server_executable(tools.env);
  return std::nullopt;
}

namespace {

// The last line of what a terminal showed that holds anything but white space.
std::string last_shown_line(std::string_view shown) {
  const std::string text = terminal_text(shown);
  std::string_view rest = text;
  std::string last;
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    const std::string_view line = base::trim(rest.substr(0, lf));
    if (!line.empty()) last = std::string(line);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
  }
  return last;
}

// One registration or sign-in step, without a time limit; on a terminal when the tool
// needs one. The error of a terminal run is the last line it showed.
base::Result<std::string> run_step(const std::filesystem::path& program, const std::string& home,
                                   const std::vector<std::string>& args, const AgentTools& tools,
                                   bool terminal) {
  ToolRun run = unlimited(tools);
  run.terminal = terminal;
  auto outcome = run_tool(program, home, args, run);
  if (!outcome) return base::fail("MCP 연결 명령을 시작하지 못했습니다: " + outcome.error());
  if (outcome->end == ToolOutcome::End::stopped) {
    return base::fail("프로그램이 종료되고 있어 MCP 연결 명령을 중단했습니다.");
  }
  if (terminal) {
    if (outcome->success()) return std::string(base::trim(terminal_text(agent_sessions::utf8_lossy(outcome->out))));
    return base::fail(last_shown_line(agent_sessions::utf8_lossy(outcome->out)));
  }
  std::string out = trimmed_text(outcome->out);
  if (outcome->success()) return out;
  std::string err = trimmed_text(outcome->err);
  return base::fail(err.empty() ? std::move(out) : std::move(err));
}

}  // namespace

base::Result<std::string> run_mcp_command(const std::filesystem::path& program,
                                          const std::string& home,
                                          const std::vector<std::string>& args,
                                          const AgentTools& tools) {
  return run_step(program, home, args, tools, false);
}

namespace {

// The registered URL as "mcp get" reports it: nothing when the tool says it has no such
// server (an unsuccessful run) or names no URL. A lookup that could not give an answer
// (over its time limit, or ended because the program is stopping) is an error: it says
// nothing about what is registered.
base::Result<std::optional<std::string>> lookup_configured_url(std::string_view client,
                                                               const std::filesystem::path& program,
                                                               const std::string& home,
                                                               const AgentTools& tools) {
  std::vector<std::string> args{"mcp", "get", std::string(kServerName)};
  if (client == "codex") args.emplace_back("--json");
  auto outcome = run_tool(program, home, args,
                          ToolRun{.limit = tools.check_limit, .children = tools.children.get()});
  if (!outcome) return std::optional<std::string>();
  if (outcome->end == ToolOutcome::End::timed_out) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(tools.check_limit).count();
    return base::fail(std::string(client) + " mcp get 명령이 " + std::to_string(seconds) +
                      "초 안에 끝나지 않아 기존 등록을 확인하지 못했습니다. 아무것도 등록하지 않았습니다.");
  }
  if (outcome->end == ToolOutcome::End::stopped) {
    return base::fail("프로그램이 종료되고 있어 MCP 연결 명령을 중단했습니다.");
  }
  if (!outcome->success()) return std::optional<std::string>();
  return parse_configured_mcp_url(client, agent_sessions::utf8_lossy(outcome->out));
}

}  // namespace

std::optional<std::string> configured_mcp_url(std::string_view client, const std::string& home,
                                              const AgentTools& tools) {
  if (!supported(client)) return std::nullopt;
  const auto program = find_agent_tool(client, tools);
  if (!program) return std::nullopt;
  auto url = lookup_configured_url(client, *program, home, tools);
  if (!url) return std::nullopt;
  return *url;
}

std::optional<std::string> parse_configured_mcp_url(std::string_view client, std::string_view text) {
  if (client == "codex") {
    auto parsed = base::parse_json(text);
    if (!parsed) return std::nullopt;
    return base::string_at(*parsed, {"transport", "url"});
  }
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    line = base::trim(line);
    if (line.size() >= 4 && line.starts_with("URL:")) return std::string(base::trim(line.substr(4)));
  }
  return std::nullopt;
}

base::Result<AgentMcpConnectResult> connect_agent_mcp_for_home(std::string_view client,
                                                               const std::string& home,
                                                               const AgentTools& tools) {
  if (!supported(client)) return base::fail("지원하지 않는 에이전트입니다.");
  const auto program = find_agent_tool(client, tools);
  if (!program) return base::fail(std::string(client) + "가 설치되어 있지 않습니다.");
  const bool claude = client == "claude";
  const std::string name(kServerName);

  const std::vector<std::string> add =
      claude ? std::vector<std::string>{"mcp", "add", "--transport", "http", "--scope", "user", name,
                                        tools.cloud_mcp_url}
             : std::vector<std::string>{"mcp", "add", name, "--url", tools.cloud_mcp_url};
  const std::vector<std::string> remove =
      claude ? std::vector<std::string>{"mcp", "remove", name, "--scope", "user"}
             : std::vector<std::string>{"mcp", "remove", name};

  const AgentMcpConnectResult connected{.client = std::string(client), .connected = true, .authorization_url = {}};
  const auto lookup = lookup_configured_url(client, *program, home, tools);
  if (!lookup) return base::fail(lookup.error());
  const std::optional<std::string>& configured = *lookup;
  bool added = false;
  if (!configured) {
    if (auto r = run_mcp_command(*program, home, add, tools); !r) return base::fail(r.error());
    added = true;
  } else if (*configured == tools.cloud_mcp_url) {
    // Already registered with the right address.
  } else if (!tools.legacy_mcp_address.empty() &&
             configured->find(tools.legacy_mcp_address) != std::string::npos) {
    if (auto r = run_mcp_command(*program, home, remove, tools); !r) return base::fail(r.error());
    if (auto r = run_mcp_command(*program, home, add, tools); !r) return base::fail(r.error());
    added = true;
  } else {
    return base::fail("기존 teskaron MCP가 다른 주소(" + *configured +
                      ")를 가리키고 있어 자동으로 덮어쓰지 않았습니다.");
  }

  // Codex signs in to a server that offers it while adding it; a second sign-in in the
  // browser would only ask the user again. Claude Code reports a server that needs no
  // sign-in as connected right away, and its sign-in step fails against such a server.
  if ((added || claude) && teskaron_mcp_connected(client, home, tools)) return connected;

  // Claude Code signs in only on a terminal (it refuses with a closed standard input).
  if (auto r = run_step(*program, home, {"mcp", "login", name}, tools, claude); !r) {
    return base::fail(r.error());
  }
  return connected;
}

}  // namespace app_lib::commands
