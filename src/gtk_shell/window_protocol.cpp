/*
 * Turns the typed messages of both directions into JSON objects and back. Messages to the host are
 * told apart by their "op" member, messages from it by "type". Each encode visits the variant and
 * writes that member plus the fields of the alternative held; the matching decode reads the member
 * first and then picks the struct to fill. The member names are plain literals on both sides, so a
 * rename has to be made in encode and decode together.
 */
#include "gtk_shell/window_protocol.h"

#include <string_view>

namespace app_lib::gtk_shell::protocol {

namespace {

using base::Json;

// Merges several lambdas into one callable for std::visit, which picks by the alternative's type.
// An alternative added to a variant without a lambda here fails to compile, whereas the decoders
// would just return nothing for it.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Read in both directions, by kind in encode and by name in decode_to_host, so a new kind needs
// just one row here to travel both ways.
constexpr std::pair<WindowOp::Kind, std::string_view> kWindowOps[] = {
    {WindowOp::Kind::show, "show"},         {WindowOp::Kind::hide, "hide"},
    {WindowOp::Kind::unminimize, "unminimize"}, {WindowOp::Kind::minimize, "minimize"},
    {WindowOp::Kind::focus, "focus"},
};

std::string text(const Json& message, std::string_view name) { return base::string_at(message, {name}).value_or(""); }
bool flag(const Json& message, std::string_view name) { return base::boolean_at(message, {name}).value_or(false); }

}  // namespace

Json encode(const ToHost& message) {
  return std::visit(Overloaded{
                        [](const WindowOp& m) {
                          for (const auto& [kind, name] : kWindowOps) {
                            if (kind == m.kind) return Json{{"op", name}};
                          }
                          // Reached only by a kind that has no row in the table.
                          return Json{{"op", "show"}};
                        },
                        [](const PageEvent& m) { return Json{{"op", "event"}, {"name", m.name}, {"detail", m.detail}}; },
                        [](const CommandAnswer& m) {
                          // Exactly one of "value" and "error" is written, and the decoder relies
                          // on that.
                          return m.value ? Json{{"op", "reply"}, {"id", m.id}, {"value", *m.value}}
                                         : Json{{"op", "reply"}, {"id", m.id}, {"error", m.error}};
                        },
                        [](const Evaluate& m) { return Json{{"op", "eval"}, {"id", m.id}, {"script", m.script}}; },
                    },
                    message);
}

Json encode(const FromHost& message) {
  return std::visit(
      Overloaded{
          [](const Command& m) { return Json{{"type", "command"}, {"id", m.id}, {"name", m.name}, {"args", m.args}}; },
          [](const CloseAsked&) { return Json{{"type", "close"}}; },
          [](const ExitAsked& m) { return Json{{"type", "exit"}, {"code", m.code}, {"restart", m.restart}}; },
          [](const PageState& m) { return Json{{"type", "page"}, {"open", m.open}}; },
          [](const Visibility& m) { return Json{{"type", "visible"}, {"visible", m.visible}}; },
          [](const Minimized& m) { return Json{{"type", "minimized"}, {"minimized", m.minimized}}; },
          [](const BrowserOpened& m) {
            return Json{{"type", "browser"}, {"url", m.url}, {"opened", m.opened}, {"error", m.error}};
          },
          [](const Evaluated& m) { return Json{{"type", "evaluated"}, {"id", m.id}, {"ok", m.ok}, {"value", m.value}}; },
      },
      message);
}

std::optional<ToHost> decode_to_host(const Json& message) {
  const std::string op = text(message, "op");
  // Window operations carry nothing but their name, so they are settled before any other member is
  // read.
  for (const auto& [kind, name] : kWindowOps) {
    if (op == name) return WindowOp{kind};
  }
  const std::int64_t id = base::integer_at(message, {"id"}).value_or(-1);
  if (op == "event") return PageEvent{text(message, "name"), text(message, "detail")};
  if (op == "reply") {
    // The presence of "error" decides, not its text: an empty error still decodes as a failure. A
    // reply with neither member becomes a set but empty value.
    if (message.contains("error")) return CommandAnswer{id, std::nullopt, text(message, "error")};
    return CommandAnswer{id, text(message, "value"), {}};
  }
  if (op == "eval") return Evaluate{id, text(message, "script")};
  return std::nullopt;
}

std::optional<FromHost> decode_from_host(const Json& message) {
  const std::string type = text(message, "type");
  // Kept optional, unlike in decode_to_host, so that a missing id can be told from a real one.
  const auto id = base::integer_at(message, {"id"});
  if (type == "command") {
    if (!id) return std::nullopt;  // its answer would have nowhere to go
    std::string args = text(message, "args");
    if (args.empty()) args = "{}";
    return Command{*id, text(message, "name"), std::move(args)};
  }
  if (type == "close") return CloseAsked{};
  if (type == "exit") {
    return ExitAsked{static_cast<int>(base::integer_at(message, {"code"}).value_or(0)), flag(message, "restart")};
  }
  if (type == "page") return PageState{flag(message, "open")};
  if (type == "visible") return Visibility{flag(message, "visible")};
  if (type == "minimized") return Minimized{flag(message, "minimized")};
  if (type == "browser") return BrowserOpened{text(message, "url"), flag(message, "opened"), text(message, "error")};
  if (type == "evaluated") {
    // Without an id the result could not be matched to its Evaluate.
    if (!id) return std::nullopt;
    return Evaluated{*id, flag(message, "ok"), text(message, "value")};
  }
  return std::nullopt;
}

}  // namespace app_lib::gtk_shell::protocol
