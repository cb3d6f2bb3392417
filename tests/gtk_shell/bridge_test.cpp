// The bridge between the page and the program without a window: the message format, the
// routing of names, the dispatch of a message to a command or a facility, and the page
// event script.
#include "gtk_shell/bridge.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/service_settings.h"

namespace app_lib::gtk_shell {
namespace {

// Decoding is checked from both sides: a matching nonce yields the name and arguments, and each
// malformed or unauthorised message yields its own fixed error text.
TEST(Bridge, DecodesOnlyMessagesCarryingTheNonce) {
  auto ok = decode_bridge_message(R"({"name":"daemon_status","args":{"a":1},"nonce":"n1"})", "n1");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->name, "daemon_status");
  EXPECT_EQ(ok->args, base::Json({{"a", 1}}));
  // Null arguments decode to an empty object, so a command handler can rely on getting an object.
  EXPECT_EQ(decode_bridge_message(R"({"name":"x","args":null,"nonce":"n1"})", "n1")->args, base::Json::object());
  // A missing nonce and a wrong one give the same error. A repeated key, as in the last case,
  // counts as unreadable just like text that is not JSON, so neither of the two names is picked.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"name":"x","args":{}})", "이 페이지에서는 명령을 호출할 수 없습니다"},
      {R"({"name":"x","args":{},"nonce":"n2"})", "이 페이지에서는 명령을 호출할 수 없습니다"},
      {R"({"name":"","args":{},"nonce":"n1"})", "명령 이름이 없습니다"},
      {R"({"name":"x","args":[1],"nonce":"n1"})", "명령의 인자는 JSON 객체여야 합니다"},
      {R"(not json)", "창에서 온 요청을 읽지 못했습니다"},
      {R"({"name":"x","name":"y","nonce":"n1"})", "창에서 온 요청을 읽지 못했습니다"},
  };
  for (const auto& c : cases) {
    auto r = decode_bridge_message(c.text, "n1");
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // Here the message's nonce equals the expected one, both empty, and it must still be refused; a
  // plain equality test would let it through.
  EXPECT_FALSE(decode_bridge_message(R"({"name":"x","nonce":""})", "").ok()) << "an empty nonce never matches";
}

// The predicate stands in for the command table. A facility the page may not use and an unknown
// command are refused with different messages, each ending in the refused name.
TEST(Bridge, RoutesCommandsPermittedFacilitiesAndRefusesTheRest) {
  const auto is_command = [](std::string_view n) { return n == "daemon_status"; };
  EXPECT_EQ(route_for("daemon_status", is_command)->kind, Route::Kind::command);
  EXPECT_EQ(route_for("dialog.open", is_command)->facility, Facility::dialog_open);
  EXPECT_EQ(route_for("process.restart", is_command)->facility, Facility::process_restart);
  EXPECT_EQ(route_for("process.exit", is_command)->facility, Facility::process_exit);
  EXPECT_EQ(route_for("autostart.enable", is_command).error(), "창에서 사용할 수 없는 기능입니다: autostart.enable");
  EXPECT_FALSE(route_for("updater.download_and_install", is_command).ok());
  EXPECT_EQ(route_for("enable_folder_at", is_command).error(), "알 수 없는 명령입니다: enable_folder_at");
  // An error is text, so its quotes are escaped; a success is already JSON and goes in as it is,
  // so [1,2] stays an array rather than becoming a string.
  EXPECT_EQ(reply_error("실패 \"x\""), R"({"error":"실패 \"x\""})");
  EXPECT_EQ(reply_ok("[1,2]"), R"({"ok":[1,2]})");
}

// The page event's script holds the detail as the text of a string literal, so it is
// decoded by JSON.parse and never evaluated as script. Line and paragraph separators are
// escaped for engines that do not take them raw inside a literal.
TEST(Bridge, PageEventScriptCarriesItsDetailAsAStringLiteral) {
  base::OrderedJson detail;
  // The literal is split after \xA8 and \xA9 because the letters that follow, d and e, are hex
  // digits and would otherwise be read as part of the escape.
  detail["text"] = "a\"b\\c</script>\xE2\x80\xA8" "d\xE2\x80\xA9" "e 한";
  detail["n"] = 1;
  // Two layers of escaping show here: a quote in the detail becomes \" in the JSON text, then \\\"
  // in the script literal. The separators get a single backslash, so the literal turns them back
  // into characters before JSON.parse sees them. Keys keep their insertion order, text before n.
  EXPECT_EQ(page_event_script("activity", detail),
            "window.dispatchEvent(new CustomEvent(\"teskaron:activity\", {detail: JSON.parse("
            R"J("{\"text\":\"a\\\"b\\\\c</script>\u2028d\u2029e 한\",\"n\":1}")}));)J");
  // The same bytes elsewhere in a character are left alone: only U+2028 and U+2029 change.
  EXPECT_EQ(page_event_script("x", base::OrderedJson("\xE2\x80\xA7\xE2\x80\xAA")),
            "window.dispatchEvent(new CustomEvent(\"teskaron:x\", {detail: JSON.parse("
            "\"\\\"\xE2\x80\xA7\xE2\x80\xAA\\\"\")}));");
}

// What one message to the dispatch led to: its answer and the calls it made.
struct Dispatched {
  // Empty until a reply comes, which keeps "never answered" apart from an error answer.
  std::optional<base::Result<std::string>> answer;
  // Counted separately because a second reply would overwrite the first answer unnoticed.
  int answers = 0;
  std::vector<std::string> calls;
};

// Sends one message with a valid nonce through the dispatcher, with handlers that record into the
// result. They hold a reference to this function's local, so a reply has to come before the
// dispatch call returns. Without handlers, only the predicate and the application name are set.
Dispatched dispatch(const std::string& name, const std::string& args_json, bool with_handlers = true) {
  Dispatched d;
  BridgeHandlers h;
  if (with_handlers) {
    h.is_command = [](std::string_view n) { return n == "daemon_status"; };
    h.run_command = [&d](const std::string& n, const base::Json& args, CommandReply reply) {
      d.calls.push_back("command " + n + " " + base::to_compact(args));
      reply(std::string("{\"ok\":1}"));
    };
    h.exit = [&d](int code, bool restart) {
      // The page has its answer before the process goes.
      d.calls.push_back("exit " + std::to_string(code) + (restart ? " restart" : "") +
                        (d.answers == 1 ? " after the answer" : " BEFORE the answer"));
    };
    // The title is recorded as the handler receives it, so a default filled in by the dispatcher
    // shows up in the call text.
    h.open_dialog = [&d](const DialogRequest& r, CommandReply reply) {
      d.calls.push_back(std::string("dialog ") + (r.directory ? "directory " : "file ") +
                        (r.multiple ? "multiple " : "single ") + r.title);
      reply(std::string("null"));
    };
  } else {
    h.is_command = [](std::string_view n) { return n == "daemon_status"; };
  }
  h.app_name = "Teskaron";
  // The arguments are spliced in unquoted, so a case can pass null or an array as well as an
  // object: app.name with null gives {"name":"app.name","args":null,"nonce":"n1"}.
  const std::string text = R"({"name":")" + name + R"(","args":)" + args_json + R"(,"nonce":"n1"})";
  dispatch_bridge_message(text, "n1", h, [&d](base::Result<std::string> r) {
    ++d.answers;
    d.answer = std::move(r);
  });
  return d;
}

std::string shown(const Dispatched& d) {
  if (!d.answer) return "(no answer)";
  // The first dereference opens the optional, the second the result inside it.
  return d.answer->ok() ? **d.answer : "error: " + d.answer->error();
}

TEST(BridgeDispatch, CommandsAndFacilitiesAnswerOnceAndTheRestIsRefused) {
  struct Case {
    const char* name;
    const char* args;
    std::string answer;
    std::vector<std::string> calls;
  };
  // The page receives JSON, so the version is expected with its quotes.
  const std::string version = std::string("\"") + base::kVersion + "\"";
  // An exit code that is absent or null means 0, while "3" and 1.5 are refused and nothing exits.
  // An absent or empty dialog title falls back to one chosen by the directory flag. Refused cases
  // have an empty call list: the error must come without any handler having run.
  const Case cases[] = {
      {"daemon_status", R"({"a":[1]})", R"({"ok":1})", {R"(command daemon_status {"a":[1]})"}},
      {"app.version", "{}", version, {}},
      {"app.name", "null", "\"Teskaron\"", {}},
      {"process.exit", R"({"code":3})", "null", {"exit 3 after the answer"}},
      {"process.exit", "{}", "null", {"exit 0 after the answer"}},
      {"process.exit", R"({"code":null})", "null", {"exit 0 after the answer"}},
      {"process.exit", R"({"code":"3"})", "error: process.exit의 code는 정수여야 합니다", {}},
      {"process.exit", R"({"code":1.5})", "error: process.exit의 code는 정수여야 합니다", {}},
      {"process.restart", "{}", "null", {"exit 0 restart after the answer"}},
      {"dialog.open", "{}", "null", {"dialog file single 파일 선택"}},
      {"dialog.open", R"({"directory":true,"multiple":true})", "null", {"dialog directory multiple 폴더 선택"}},
      {"dialog.open", R"({"directory":false,"title":"고르기","multiple":null})", "null",
       {"dialog file single 고르기"}},
      {"dialog.open", R"({"directory":true,"title":""})", "null", {"dialog directory single 폴더 선택"}},
      {"dialog.open", R"({"directory":"yes"})",
       "error: dialog.open의 인자가 올바르지 않습니다: directory와 multiple은 true 또는 false, title은 문자열입니다", {}},
      {"dialog.open", R"({"title":7})",
       "error: dialog.open의 인자가 올바르지 않습니다: directory와 multiple은 true 또는 false, title은 문자열입니다", {}},
      {"autostart.enable", "{}", "error: 창에서 사용할 수 없는 기능입니다: autostart.enable", {}},
      {"enable_folder_at", "{}", "error: 알 수 없는 명령입니다: enable_folder_at", {}},
      {"daemon_status", "[1]", "error: 명령의 인자는 JSON 객체여야 합니다", {}},
  };
  for (const auto& c : cases) {
    const auto d = dispatch(c.name, c.args);
    EXPECT_EQ(d.answers, 1) << c.name << " " << c.args;
    EXPECT_EQ(shown(d), c.answer) << c.name << " " << c.args;
    EXPECT_EQ(d.calls, c.calls) << c.name << " " << c.args;
  }
}

// The predicate accepts every name and working handlers are set, so the nonce check alone can stop
// these two messages. One has a wrong nonce, the other none.
TEST(BridgeDispatch, AMessageWithoutTheNonceReachesNothing) {
  int calls = 0;
  BridgeHandlers h;
  h.is_command = [](std::string_view) { return true; };
  h.run_command = [&](const std::string&, const base::Json&, CommandReply reply) {
    ++calls;
    reply(std::string("null"));
  };
  h.exit = [&](int, bool) { ++calls; };
  std::vector<std::string> answers;
  // Values and errors land in the same list, so a message that wrongly succeeded would show up in
  // the comparison below.
  const CommandReply answer = [&](base::Result<std::string> r) { answers.push_back(r.ok() ? *r : r.error()); };
  dispatch_bridge_message(R"({"name":"daemon_status","args":{},"nonce":"n2"})", "n1", h, answer);
  dispatch_bridge_message(R"({"name":"process.exit","args":{}})", "n1", h, answer);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(answers, (std::vector<std::string>{"이 페이지에서는 명령을 호출할 수 없습니다",
                                               "이 페이지에서는 명령을 호출할 수 없습니다"}));
}

// The name still routes as a command because the predicate is set; only the runner is absent. The
// page must get one error reply rather than be left waiting.
TEST(BridgeDispatch, WithoutACommandRunnerACommandIsAnsweredWithAnError) {
  const auto d = dispatch("daemon_status", "{}", false);
  EXPECT_EQ(d.answers, 1);
  EXPECT_EQ(shown(d), "error: 명령을 처리할 수 없습니다: daemon_status");
}

}  // namespace
}  // namespace app_lib::gtk_shell
