// The embedded pages, the window's content security policy and the bridge's message
// format and routing; no display needed.
#include <gtest/gtest.h>

#include "base/service_settings.h"
#include "gtk_shell/bridge.h"
#include "gtk_shell/web_assets.h"

namespace app_lib::gtk_shell {
namespace {

TEST(WebAssets, ServesEmbeddedFilesAndNothingOutsideThem) {
  auto index = find_web_asset("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->mime_type, "text/html; charset=utf-8");
  EXPECT_NE(index->body.find("<html lang=\"ko\">"), std::string::npos);
  EXPECT_EQ(find_web_asset("/index.html")->body, index->body);
  EXPECT_EQ(find_web_asset("/app.js")->mime_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(find_web_asset("/app.css")->mime_type, "text/css; charset=utf-8");
  for (const char* path : {"/missing.html", "/../web/index.html", "/x/../index.html", "//index.html", "index.html",
                           "/..", "/icons/teskaron-32.png"}) {
    EXPECT_FALSE(find_web_asset(path)) << path;
  }
  EXPECT_TRUE(find_icon("teskaron-256.png"));
  EXPECT_FALSE(find_icon("../web/index.html"));

  auto settings = find_web_asset("/build-settings.json");
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->body, R"({"version":")" + std::string(base::kVersion) + R"(","web_app_origin":")" +
                                base::ServiceSettings::builtin().web_app_origin + "\"}");
}

TEST(WebAssets, ContentSecurityPolicyNamesTheServiceHosts) {
  const CspHosts hosts{"https://app.example", "db.example", "https://img.example", "https://cdn.example"};
  EXPECT_EQ(content_security_policy(hosts),
            "default-src 'self'; "
            "script-src 'self' 'unsafe-inline'; "
            "style-src 'self' 'unsafe-inline' https://cdn.example; "
            "font-src 'self' data: https://cdn.example; "
            "img-src 'self' data: blob: https:; "
            "frame-src 'self' https: http://localhost:* http://127.0.0.1:*; "
            "connect-src 'self' https://app.example https://*.db.example wss://*.db.example https://img.example "
            "https://cdn.example");
}

TEST(WebAssets, OnlyTheProgramsOwnPagesCountAsTheWindows) {
  EXPECT_TRUE(is_own_page("teskaron-app://app/index.html"));
  EXPECT_TRUE(is_own_page("teskaron-app://app"));
  EXPECT_FALSE(is_own_page("teskaron-app://application/index.html"));
  EXPECT_FALSE(is_own_page("teskaron-app://app.evil/index.html"));
  EXPECT_FALSE(is_own_page("https://app.teskaron.app/"));
  EXPECT_FALSE(is_own_page("about:blank"));
}

TEST(Bridge, DecodesOnlyMessagesCarryingTheNonce) {
  auto ok = decode_bridge_message(R"({"name":"daemon_status","args":{"a":1},"nonce":"n1"})", "n1");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->name, "daemon_status");
  EXPECT_EQ(ok->args, base::Json({{"a", 1}}));
  EXPECT_EQ(decode_bridge_message(R"({"name":"x","args":null,"nonce":"n1"})", "n1")->args, base::Json::object());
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
  EXPECT_FALSE(decode_bridge_message(R"({"name":"x","nonce":""})", "").ok()) << "an empty nonce never matches";
}

TEST(Bridge, RoutesCommandsPermittedFacilitiesAndRefusesTheRest) {
  const auto is_command = [](std::string_view n) { return n == "daemon_status"; };
  EXPECT_EQ(route_for("daemon_status", is_command)->kind, Route::Kind::command);
  EXPECT_EQ(route_for("dialog.open", is_command)->facility, Facility::dialog_open);
  EXPECT_EQ(route_for("process.restart", is_command)->facility, Facility::process_restart);
  EXPECT_EQ(route_for("process.exit", is_command)->facility, Facility::process_exit);
  EXPECT_EQ(route_for("autostart.enable", is_command).error(), "창에서 사용할 수 없는 기능입니다: autostart.enable");
  EXPECT_FALSE(route_for("updater.download_and_install", is_command).ok());
  EXPECT_EQ(route_for("enable_folder_at", is_command).error(), "알 수 없는 명령입니다: enable_folder_at");
  EXPECT_EQ(reply_error("실패 \"x\""), R"({"error":"실패 \"x\""})");
  EXPECT_EQ(reply_ok("[1,2]"), R"({"ok":[1,2]})");
}

// The page event's script holds the detail as the text of a string literal, so it is
// decoded by JSON.parse and never evaluated as script. Line and paragraph separators are
// escaped for engines that do not take them raw inside a literal.
TEST(Bridge, PageEventScriptCarriesItsDetailAsAStringLiteral) {
  base::OrderedJson detail;
  detail["text"] = "a\"b\\c</script>\xE2\x80\xA8" "d\xE2\x80\xA9" "e 한";
  detail["n"] = 1;
  EXPECT_EQ(page_event_script("activity", detail),
            "window.dispatchEvent(new CustomEvent(\"teskaron:activity\", {detail: JSON.parse("
            R"J("{\"text\":\"a\\\"b\\\\c</script>\u2028d\u2029e 한\",\"n\":1}")}));)J");
  // The same bytes elsewhere in a character are left alone: only U+2028 and U+2029 change.
  EXPECT_EQ(page_event_script("x", base::OrderedJson("\xE2\x80\xA7\xE2\x80\xAA")),
            "window.dispatchEvent(new CustomEvent(\"teskaron:x\", {detail: JSON.parse("
            "\"\\\"\xE2\x80\xA7\xE2\x80\xAA\\\"\")}));");
}

}  // namespace
}  // namespace app_lib::gtk_shell
