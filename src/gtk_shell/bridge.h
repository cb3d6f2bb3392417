// The page's side of the IPC bridge: `window.teskaron.invoke(name, args)` posts one message
// to the native side and receives one answer. This file holds the message format, the
// routing of a name to a product command or a permitted shell facility, the dispatch of a
// message to them, and the script injected into the page. Nothing here needs GTK: the
// window hands in what only it can do (run a command, show a file dialog) as functions.
// Plain functions, callable from any thread (the dispatch calls its handlers on the
// caller's thread).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace app_lib::gtk_shell {

// Name of the script message handler the injected script posts to.
inline constexpr std::string_view kMessageHandler = "teskaron";

struct BridgeRequest {
  std::string name;
  base::Json args;  // always an object
};

// Decodes one message of the injected script: {"name":..., "args":{...}, "nonce":...}.
// A message without the window's nonce did not come from our own script in the top
// frame (for example a framed page) and is refused.
base::Result<BridgeRequest> decode_bridge_message(std::string_view text, std::string_view nonce);

// The shell facilities the page may call beside the product's commands.
enum class Facility { none, dialog_open, process_restart, process_exit, app_version, app_name };

struct Route {
  enum class Kind { command, facility } kind = Kind::command;
  Facility facility = Facility::none;
};

// Where a name goes: a product command (is_command says so) or a permitted facility. A
// refusal fails with the text the page receives (an unknown command, or a facility the
// window does not offer).
base::Result<Route> route_for(std::string_view name,
                              const std::function<bool(std::string_view)>& is_command);

// The answer of a command or facility: the JSON text of its value, or its error string.
// Called once.
using CommandReply = std::function<void(base::Result<std::string>)>;

// What the page's dialog.open asks for: {directory, multiple, title}, each optional.
struct DialogRequest {
  bool directory = false;
  bool multiple = false;
  std::string title;  // never empty: "폴더 선택" or "파일 선택" when the page gives none
};

// Decodes dialog.open's arguments; the error is the text the page receives.
base::Result<DialogRequest> decode_dialog_request(const base::Json& args);

// What a message of the page can reach.
struct BridgeHandlers {
  // Whether a name is one of the product's commands.
  std::function<bool(std::string_view)> is_command;
  // Runs a product command; answers through the reply (now or later).
  std::function<void(const std::string& name, const base::Json& args, CommandReply reply)> run_command;
  // app.name's answer.
  std::string app_name;
  // process.exit (with its code) and process.restart (code 0, restart true), called after
  // the page has been answered.
  std::function<void(int code, bool restart)> exit;
  // dialog.open: answers with the chosen path, a list of them (multiple) or null.
  std::function<void(const DialogRequest& request, CommandReply reply)> open_dialog;
};

// Decodes one message of the page (see decode_bridge_message) and answers it through
// `answer`: a product command runs through `run_command`, a permitted facility is served
// (app.version, app.name, process.exit, process.restart, dialog.open), and anything else,
// or a message that cannot be decoded, is answered with an error the page can show.
void dispatch_bridge_message(std::string_view text, std::string_view nonce, const BridgeHandlers& handlers,
                             const CommandReply& answer);

// The answer texts the injected script understands.
std::string reply_ok(std::string_view json_value_text);
std::string reply_error(std::string_view message);

// The script that hands the page one event from the native side: it dispatches
// `new CustomEvent("teskaron:<name>", {detail})` on the page's window. The detail goes in as
// JSON text inside a string literal and is decoded by JSON.parse in the page, so whatever
// text it carries (quotes, backslashes, "</script>", line separators) arrives unchanged
// and nothing of it is ever run as script.
std::string page_event_script(std::string_view name, const base::OrderedJson& detail);
// The same with the detail as JSON text already (as the window host receives it).
std::string page_event_script_from_text(std::string_view name, std::string_view detail_json);

// The script injected at document start into the top frame of the window's own pages.
std::string bridge_script(std::string_view nonce);

}  // namespace app_lib::gtk_shell
