// The embedded pages and the window's content security policy; no display needed.
#include <gtest/gtest.h>

#include "base/service_settings.h"
#include "gtk_shell/web_assets.h"

namespace app_lib::gtk_shell {
namespace {

// Lookups go by exact path: "/" and "/index.html" give the same body, while any other spelling of
// a page that exists has to miss.
TEST(WebAssets, ServesEmbeddedFilesAndNothingOutsideThem) {
  auto index = find_web_asset("/");
  // Stops the test here on a miss, since the lines below dereference the result.
  ASSERT_TRUE(index);
  EXPECT_EQ(index->mime_type, "text/html; charset=utf-8");
  EXPECT_NE(index->body.find("<html lang=\"ko\">"), std::string::npos);
  EXPECT_EQ(find_web_asset("/index.html")->body, index->body);
  EXPECT_EQ(find_web_asset("/app.js")->mime_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(find_web_asset("/app.css")->mime_type, "text/css; charset=utf-8");
  // "/x/../index.html" and "//index.html" would reach a real page if the path were normalised
  // first, and "index.html" lacks the leading slash.
  for (const char* path : {"/missing.html", "/../web/index.html", "/x/../index.html", "//index.html", "index.html",
                           "/..", "/icons/teskaron-32.png"}) {
    EXPECT_FALSE(find_web_asset(path)) << path;
  }
  EXPECT_TRUE(find_icon("teskaron-256.png"));
  EXPECT_FALSE(find_icon("../web/index.html"));

  auto settings = find_web_asset("/build-settings.json");
  ASSERT_TRUE(settings);
  // Compared as text, not as parsed JSON, so key order and the absence of spaces count too.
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

}  // namespace
}  // namespace app_lib::gtk_shell
