// A page's message to the window's bridge, taken whole from the input, on the road a
// message of the window's page takes: the bridge's decoding and routing in the window
// host, the command's line to the program and its decoding there, the command table with
// its argument checks and the real commands on a configuration in a temporary folder,
// the reply's line back and the answer the page's script reads.
// Each message is answered exactly once, with a JSON object holding either "ok" or a
// string "error"; only process.exit and process.restart reach the exit handler.
// Nothing outside the temporary folder is touched: the home folder is in it, the agent
// tools are stand-ins, and enable_folder's folder is replaced by one inside it (its other
// arguments stay the input's).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.h"
#include "commands/command_table.h"
#include "daemon/daemon.h"
#include "gtk_shell/bridge.h"

namespace {

using namespace app_lib;
namespace fs = std::filesystem;

constexpr std::string_view kNonce = "fuzz-nonce";

struct Fixture {
  fs::path dir;
  fs::path folder;
  commands::CommandContext context;

  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "teskaron-bridge-fuzz-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    folder = dir / "project";
    context.shell_home = [home = (dir / "home").string()] { return std::optional<std::string>(home); };
    context.agent_home = [home = (dir / "home").string()] { return home; };
    context.agent_clients.detect = [](const std::string&) { return enable::DetectedClients{}; };
    context.agent_clients.connect = [](const commands::ConnectAgentRequest& request,
                                       const std::string&) -> base::Result<commands::AgentMcpConnectResult> {
      if (request.client == "codex") {
        return commands::AgentMcpConnectResult{.client = request.client, .connected = true, .authorization_url = {}};
      }
      return base::fail("stand-in: not connected");
    };
    context.activity = [] { return base::OrderedJson{{"paused", false}, {"connections", base::OrderedJson::array()}}; };
    context.cancel_job = [](const std::string& id) -> base::Status {
      if (id.empty()) return base::fail("no such job");
      return {};
    };
    context.set_paused = [](bool, bool) -> base::Status { return {}; };
  }

  // Each input starts from a fresh configuration and folders, so that an input's outcome
  // is its own.
  void reset() {
    std::error_code ec;
    fs::remove_all(dir / "cfg", ec);
    fs::remove_all(dir / "home", ec);
    fs::remove_all(folder, ec);
    fs::create_directories(dir / "home", ec);
    fs::create_directories(folder, ec);
    context.daemon = daemon::Daemon::load(dir / "cfg");
  }
};

std::string text_of(const base::Json& message, const char* name) {
  const auto it = message.find(name);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// One JSON line of the channel between the window host and the program, read back as the
// other side reads it.
base::Json over_the_channel(const base::Json& message) {
  const std::string line = base::to_compact(message);  // as LineChannel::send writes it
  if (line.find('\n') != std::string::npos) std::abort();  // a message is one line
  auto read = base::parse_json_object(line);  // as LineChannel reads it
  if (!read || !read->is_object()) std::abort();
  return std::move(*read);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  fixture.reset();
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  bool exited = false;
  gtk_shell::BridgeHandlers handlers;
  // As the window host routes: names with a dot are the shell's facilities, every other
  // name is the command table's to answer.
  handlers.is_command = [](std::string_view name) { return name.find('.') == std::string_view::npos; };
  handlers.app_name = "Teskaron";
  handlers.exit = [&](int, bool) { exited = true; };
  handlers.open_dialog = [](const gtk_shell::DialogRequest& request, gtk_shell::CommandReply reply) {
    if (request.title.empty()) std::abort();
    reply(std::string("null"));
  };
  handlers.run_command = [&](const std::string& name, const base::Json& args, gtk_shell::CommandReply reply) {
    // The window host's line to the program, and the program's reading of it.
    const base::Json command = over_the_channel(
        base::Json{{"type", "command"}, {"id", 1}, {"name", name}, {"args", args.dump()}});
    const std::string got_name = text_of(command, "name");
    std::string got_args = text_of(command, "args");
    if (got_name != name) std::abort();
    if (got_name == "enable_folder") {
      auto parsed = base::parse_json(got_args);
      if (!parsed || !parsed->is_object()) std::abort();
      if (const auto f = parsed->find("folder"); f != parsed->end() && f->is_string()) {
        (*parsed)["folder"] = fixture.folder.string();
      }
      got_args = parsed->dump();
    }
    int replies = 0;
    commands::dispatch(fixture.context, got_name, got_args, [&](base::Result<base::OrderedJson> r) {
      ++replies;
      // The program's reply line, and the window host's reading of it.
      const base::Json line = over_the_channel(
          r.ok() ? base::Json{{"op", "reply"}, {"id", 1}, {"value", base::to_compact(*r)}}
                 : base::Json{{"op", "reply"}, {"id", 1}, {"error", r.error()}});
      if (line.contains("error")) {
        reply(base::fail(text_of(line, "error")));
      } else {
        reply(text_of(line, "value"));
      }
    });
    // Without a blocking pool every command answers before dispatch returns.
    if (replies != 1) std::abort();
  };

  int answers = 0;
  gtk_shell::dispatch_bridge_message(text, kNonce, handlers, [&](base::Result<std::string> result) {
    ++answers;
    // What the page's script receives and reads with JSON.parse.
    const std::string answer = result.ok() ? gtk_shell::reply_ok(*result) : gtk_shell::reply_error(result.error());
    auto parsed = base::parse_json(answer);
    if (!parsed || !parsed->is_object() || parsed->size() != 1) std::abort();
    if (!parsed->contains("ok") && !(parsed->contains("error") && (*parsed)["error"].is_string())) std::abort();
  });
  if (answers != 1) std::abort();
  if (exited) {
    auto request = gtk_shell::decode_bridge_message(text, kNonce);
    if (!request || (request->name != "process.exit" && request->name != "process.restart")) std::abort();
  }
  return 0;
}
