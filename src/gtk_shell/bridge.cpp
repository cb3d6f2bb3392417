/*
 * Turns one text message from the page into exactly one route, either a product command or a
 * built-in facility, and builds the script that sends such messages. A message is decoded and its
 * nonce checked first, then its name is routed, and only then does a handler run or a facility
 * answer. Failures at any of these stages go back through the same reply function as error text.
 * The reply builders produce the "ok" or "error" object that the injected script unpacks into a
 * resolved or rejected promise. Events in the other direction are built as script text with their
 * data quoted as string literals.
 */
#include "gtk_shell/bridge.h"

#include "base/service_settings.h"

namespace app_lib::gtk_shell {

namespace {

constexpr std::string_view kNotThisPage = "이 페이지에서는 명령을 호출할 수 없습니다";
constexpr std::string_view kNoName = "명령 이름이 없습니다";
constexpr std::string_view kArgsNotAnObject = "명령의 인자는 JSON 객체여야 합니다";
constexpr std::string_view kBadDialogArgs =
    "dialog.open의 인자가 올바르지 않습니다: directory와 multiple은 true 또는 false, title은 문자열입니다";

// The page is told what it did wrong in its own terms, one text per member.
std::string bridge_message_text(const base::FieldProblem& problem) {
  if (problem.name == "nonce") return std::string(kNotThisPage);
  if (problem.name == "name") return std::string(kNoName);
  return std::string(kArgsNotAnObject);
}

std::string dialog_request_text(const base::FieldProblem&) { return std::string(kBadDialogArgs); }

}  // namespace

base::Result<BridgeRequest> decode_bridge_message(std::string_view text, std::string_view nonce) {
  auto parsed = base::parse_json_object(text);
  if (!parsed) return base::fail("창에서 온 요청을 읽지 못했습니다");
  std::string got_nonce;
  std::string name;
  std::optional<base::Json::object_t> args;
  base::FieldReader reader(*parsed, bridge_message_text);
  reader.required("nonce", got_nonce);
  // Checked before the name is read, so a message with a wrong nonce learns nothing about its
  // other members. An empty expected nonce refuses every message; otherwise one carrying
  // "nonce":"" would match it.
  if (reader.ok() && (nonce.empty() || got_nonce != nonce)) return base::fail(std::string(kNotThisPage));
  reader.required("name", name);
  if (reader.ok() && name.empty()) return base::fail(std::string(kNoName));
  reader.optional("args", args);
  if (!reader) return base::fail(reader.error());
  // Omitted args become an empty object, which keeps the rule that handlers always receive an
  // object.
  return BridgeRequest{std::move(name), args ? base::Json(std::move(*args)) : base::Json::object()};
}

base::Result<Route> route_for(std::string_view name,
                              const std::function<bool(std::string_view)>& is_command) {
  // Commands are asked first, so a command sharing a facility's name would take its place. Without
  // an is_command function, only the facilities can match.
  if (is_command && is_command(name)) return Route{Route::Kind::command, Facility::none};
  struct Entry {
    std::string_view name;
    Facility facility;
  };
  static constexpr Entry kFacilities[] = {
      {"dialog.open", Facility::dialog_open},     {"process.restart", Facility::process_restart},
      {"process.exit", Facility::process_exit},   {"app.version", Facility::app_version},
      {"app.name", Facility::app_name},
  };
  for (const auto& e : kFacilities) {
    if (e.name == name) return Route{Route::Kind::facility, e.facility};
  }
  const std::string n(name);
  // The order picks the most specific refusal: "updater.check" gets the package update hint,
  // "fs.read" the unavailable facility text, and a plain "foo" falls through to unknown command.
  // Testing for the dot first would hide the update hint.
  if (name.starts_with("updater.")) {
    return base::fail("Linux에서는 앱 안에서 업데이트하지 않습니다. 패키지로 업데이트하세요: " + n);
  }
  if (name.find('.') != std::string_view::npos) {
    return base::fail("창에서 사용할 수 없는 기능입니다: " + n);
  }
  return base::fail("알 수 없는 명령입니다: " + n);
}

base::Result<DialogRequest> decode_dialog_request(const base::Json& args) {
  std::optional<bool> directory;
  std::optional<bool> multiple;
  std::optional<std::string> title;
  base::FieldReader reader(args, dialog_request_text);
  reader.optional("directory", directory).optional("multiple", multiple).optional("title", title);
  if (!reader) return base::fail(reader.error());
  DialogRequest out;
  // An absent member keeps the default from DialogRequest, which is false for both flags.
  out.directory = directory.value_or(out.directory);
  out.multiple = multiple.value_or(out.multiple);
  out.title = title.value_or("");
  // Must follow the directory assignment, as the default title depends on it. A missing title and
  // an empty one are treated alike.
  if (out.title.empty()) out.title = out.directory ? "폴더 선택" : "파일 선택";
  return out;
}

void dispatch_bridge_message(std::string_view text, std::string_view nonce, const BridgeHandlers& handlers,
                             const CommandReply& answer) {
  auto request = decode_bridge_message(text, nonce);
  if (!request.ok()) {
    answer(base::fail(request.error()));
    return;
  }
  const auto route = route_for(request->name, handlers.is_command);
  if (!route) {
    answer(route.failure());
    return;
  }
  switch (route->kind) {
    case Route::Kind::command:
      if (!handlers.run_command) {
        answer(base::fail("명령을 처리할 수 없습니다: " + request->name));
        return;
      }
      // The reply is handed on and may be called later, so this function must not answer as well
      // after this point.
      handlers.run_command(request->name, request->args, answer);
      return;
    case Route::Kind::facility:
      break;
  }
  // A missing or null code means 0, so {} exits with 0 and {"code":3} with 3, while 3.5 or "3" is
  // an error.
  const auto exit_code = [&]() -> base::Result<int> {
    const auto c = request->args.find("code");
    if (c == request->args.end() || c->is_null()) return 0;
    if (!c->is_number_integer()) return base::fail("process.exit의 code는 정수여야 합니다");
    return c->get<int>();
  };
  switch (route->facility) {
    case Facility::app_version:
      // The reply carries JSON text, not raw text, so the version goes out as a quoted JSON
      // string.
      answer(base::to_compact(base::Json(std::string(base::kVersion))));
      return;
    case Facility::app_name:
      answer(base::to_compact(base::Json(handlers.app_name)));
      return;
    case Facility::process_exit: {
      // Decoded before anything is answered: a bad code gives the page an error and the program
      // keeps running.
      auto code = exit_code();
      if (!code.ok()) {
        answer(base::fail(code.error()));
        return;
      }
      // Answered before the exit handler is called, since after it there may be no page left to
      // receive the reply.
      answer(std::string("null"));
      if (handlers.exit) handlers.exit(*code, false);
      return;
    }
    case Facility::process_restart:
      answer(std::string("null"));
      if (handlers.exit) handlers.exit(0, true);
      return;
    case Facility::dialog_open: {
      auto dialog = decode_dialog_request(request->args);
      if (!dialog.ok()) {
        answer(base::fail(dialog.error()));
        return;
      }
      // With no dialog handler the page gets null, the same answer as when nothing was chosen.
      if (!handlers.open_dialog) {
        answer(std::string("null"));
        return;
      }
      handlers.open_dialog(*dialog, answer);
      return;
    }
    case Facility::none:
      break;
  }
  // Reached only when no facility was set on the route; it keeps the promise that the page gets an
  // answer.
  answer(base::fail("알 수 없는 명령입니다: " + request->name));
}

std::string reply_ok(std::string_view json_value_text) {
  // The value is spliced in as it stands, so it must already be valid JSON text: null gives
  // {"ok":null}. An error message, by contrast, is plain text and is escaped by the JSON writer.
  return "{\"ok\":" + std::string(json_value_text) + "}";
}

std::string reply_error(std::string_view message) {
  return base::to_compact(base::Json{{"error", std::string(message)}});
}

namespace {

// A JSON string literal that is also a JavaScript one in engines older than the JSON
// superset: U+2028 and U+2029 are written as escapes. (Their bytes can only stand inside
// strings, as JSON text has no other place for anything outside ASCII.)
std::string script_string_literal(std::string_view text) {
  const std::string json = base::to_compact(base::Json(std::string(text)));
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    // Both characters are three bytes in UTF-8, E2 80 A8 and E2 80 A9. The length test comes
    // before the third byte is read, and other characters starting with E2 80 are copied byte by
    // byte.
    if (json.compare(i, 2, "\xE2\x80") == 0 && i + 2 < json.size() &&
        (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Together with the loop's own increment this steps over all three bytes.
      i += 2;
    } else {
      out += json[i];
    }
  }
  return out;
}

}  // namespace

std::string page_event_script(std::string_view name, const base::OrderedJson& detail) {
  return page_event_script_from_text(name, base::to_compact(detail));
}

std::string page_event_script_from_text(std::string_view name, std::string_view detail_json) {
  // The detail is encoded twice: {"a":1} becomes the literal "{\"a\":1}", which JSON.parse turns
  // back into an object. detail_json must therefore be valid JSON, or the parse throws in the
  // page.
  return "window.dispatchEvent(new CustomEvent(" + script_string_literal("teskaron:" + std::string(name)) +
         ", {detail: JSON.parse(" + script_string_literal(detail_json) + ")}));";
}

std::string bridge_script(std::string_view nonce) {
  // The handler is taken once, before the page's own scripts run, and the nonce stays in
  // this closure: a framed page of another origin can neither read it nor call through
  // window.teskaron.
  std::string s = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.)JS";
  // Inserted straight after a dot, so the name must be a valid JavaScript identifier.
  s += kMessageHandler;
  // Binding keeps the handler as the receiver when post is later called as a plain function.
  s += R"JS(;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const nonce = )JS";
  // Written as a JSON string, which supplies the quotes and escapes the script needs.
  s += base::to_compact(base::Json(std::string(nonce)));
  // JSON.stringify throws on cyclic values, for example, and the catch turns that into a
  // rejection, so callers handle one kind of failure. An answer with its own "error" member
  // rejects with that string; any other resolves to its "ok" value. Freezing the object and fixing
  // the property stop later page scripts from replacing invoke.
  s += R"JS(;
  const invoke = (name, args) => {
    if (typeof name !== "string") return Promise.reject("명령 이름은 문자열이어야 합니다");
    let message;
    try {
      message = JSON.stringify({ name, args: args === undefined ? {} : args, nonce });
    } catch (e) {
      return Promise.reject("명령의 인자를 JSON으로 바꾸지 못했습니다: " + e.message);
    }
    return post(message).then((text) => {
      const answer = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(answer, "error")) throw answer.error;
      return answer.ok;
    });
  };
  Object.defineProperty(window, "teskaron", {
    value: Object.freeze({ invoke }), writable: false, configurable: false, enumerable: false,
  });
})();
)JS";
  return s;
}

}  // namespace app_lib::gtk_shell
