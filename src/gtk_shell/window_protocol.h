// What the program and its window host say to each other over their line channel: one
// typed message each way per line, encoded and decoded here for both ends. A value that
// must keep its members' order (a command's arguments and answer, a page event's detail)
// travels as compact JSON text, since the channel's objects sort their members.
//
// Thread contract: plain values and functions, for any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/json.h"

namespace app_lib::gtk_shell::protocol {

// ---- the program to the host ------------------------------------------------------------

// What becomes of the window.
struct WindowOp {
  enum class Kind { show, hide, unminimize, minimize, focus };
  Kind kind = Kind::show;
};
// A page event: its name and its detail's JSON text.
struct PageEvent {
  std::string name;
  std::string detail;
};
// The answer to one of the page's commands: the value's JSON text, or the error.
struct CommandAnswer {
  std::int64_t id = -1;
  std::optional<std::string> value;  // unset: `error`
  std::string error;
};
// Tests: a script to run in the page (a host started with --test-eval).
struct Evaluate {
  std::int64_t id = -1;
  std::string script;
};
using ToHost = std::variant<WindowOp, PageEvent, CommandAnswer, Evaluate>;

// ---- the host to the program ------------------------------------------------------------

// One of the page's commands: its name and its arguments' JSON text ("{}" when none).
struct Command {
  std::int64_t id = -1;
  std::string name;
  std::string args;
};
// The window's close button: the program decides.
struct CloseAsked {};
// The page asked the program to end (and maybe start again).
struct ExitAsked {
  int code = 0;
  bool restart = false;
};
// The page opened or closed; the window became visible or not, minimised or not.
struct PageState {
  bool open = false;
};
struct Visibility {
  bool visible = false;
};
struct Minimized {
  bool minimized = false;
};
// The window opened an address in the user's browser, or could not (why not).
struct BrowserOpened {
  std::string url;
  bool opened = false;
  std::string error;
};
// The outcome of an Evaluate: whether it resolved, and its value or the error's text.
struct Evaluated {
  std::int64_t id = -1;
  bool ok = false;
  std::string value;
};
using FromHost =
    std::variant<Command, CloseAsked, ExitAsked, PageState, Visibility, Minimized, BrowserOpened, Evaluated>;

base::Json encode(const ToHost& message);
base::Json encode(const FromHost& message);

// Nothing for a message of an unknown kind, or one whose id is missing where an answer
// must find its way back (a command); other missing members take their defaults.
std::optional<ToHost> decode_to_host(const base::Json& message);
std::optional<FromHost> decode_from_host(const base::Json& message);

}  // namespace app_lib::gtk_shell::protocol
