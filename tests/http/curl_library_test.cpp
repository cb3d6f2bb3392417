// The client library's module: every way it can fail to open is an error that names the
// file and the reason, and the typed calls pass each argument as the option takes it.
#include "http/curl_library.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace app_lib::http {
namespace {

namespace fs = std::filesystem;

TEST(CurlModule, TheBuiltModuleFitsThisProgram) {
  testing::TempDir dir;
  // The first candidate that exists is the one opened.
  auto module = open_curl_module({dir.path() / "absent.so", CURL_MODULE});
  ASSERT_TRUE(module) << module.error();
  EXPECT_EQ((*module)->abi, kCurlModuleAbi);
  EXPECT_NE((*module)->multi_socket_action, nullptr);
  EXPECT_NE((*module)->multi_assign, nullptr);
}

TEST(CurlModule, AModuleThatCannotBeOpenedIsAnErrorThatSaysWhy) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "garbage.so", "not an ELF file\n");
  struct Case {
    const char* name;
    std::vector<fs::path> candidates;
    std::vector<std::string> said;  // the error names these
  };
  const Case cases[] = {
      {"missing", {dir.path() / "a.so", dir.path() / "b.so"}, {"no teskaron-curl.so", "a.so", "b.so"}},
      {"no candidate at all", {}, {"no teskaron-curl.so"}},
      {"not a shared object", {dir.path() / "garbage.so"}, {"garbage.so"}},
      {"a symbol nothing provides", {STAND_IN_CURL_UNRESOLVED}, {"teskaron_stand_in_nowhere"}},
      {"no entry point", {STAND_IN_CURL_NO_ENTRY}, {"no entry point teskaron_curl_module"}},
      {"another build's table", {STAND_IN_CURL_OTHER_ABI}, {"another version"}},
      // No silent fall-back to another copy after a broken first one.
      {"a broken first candidate", {dir.path() / "garbage.so", CURL_MODULE}, {"garbage.so"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto module = open_curl_module(c.candidates);
    ASSERT_FALSE(module);
    for (const auto& text : c.said) EXPECT_NE(module.error().find(text), std::string::npos) << module.error();
  }
}

// Each setter and getter goes through the entry of its argument's type; a value that came
// back through the wrong one would differ (or crash).
TEST(CurlModule, ValuesGoThroughTheEntryOfTheirType) {
  ASSERT_TRUE(libcurl::load()) << libcurl::load().error();
  CURL* easy = libcurl::easy_init();
  ASSERT_NE(easy, nullptr);
  int marker = 0;
  EXPECT_EQ(libcurl::easy_setopt(easy, CURLOPT_PRIVATE, &marker), CURLE_OK);
  void* back = nullptr;
  EXPECT_EQ(libcurl::easy_getinfo(easy, CURLINFO_PRIVATE, &back), CURLE_OK);
  EXPECT_EQ(back, &marker);
  EXPECT_EQ(libcurl::easy_setopt(easy, CURLOPT_URL, "http://127.0.0.1:9/x"), CURLE_OK);
  const char* url = nullptr;
  EXPECT_EQ(libcurl::easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url), CURLE_OK);
  ASSERT_NE(url, nullptr);
  EXPECT_STREQ(url, "http://127.0.0.1:9/x");
  // An integer option of either width.
  EXPECT_EQ(libcurl::easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 250L), CURLE_OK);
  EXPECT_EQ(libcurl::easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, curl_off_t{1} << 40), CURLE_OK);
  long code = -1;
  EXPECT_EQ(libcurl::easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code), CURLE_OK);
  EXPECT_EQ(code, 0);
  curl_off_t size = -1;
  EXPECT_EQ(libcurl::easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &size), CURLE_OK);
  EXPECT_EQ(size, 0);
  // A callback whose option the module does not know the type of is refused, not passed on.
  EXPECT_EQ(libcurl::easy_setopt(easy, CURLOPT_URL, nullptr), CURLE_OK);
  EXPECT_EQ(libcurl::easy_setopt(easy, CURLOPT_FNMATCH_FUNCTION, +[](void*, const char*, const char*) { return 0; }),
            CURLE_UNKNOWN_OPTION);
  libcurl::easy_cleanup(easy);

  CURLM* multi = libcurl::multi_init();
  ASSERT_NE(multi, nullptr);
  EXPECT_EQ(libcurl::multi_setopt(multi, CURLMOPT_MAXCONNECTS, 8L), CURLM_OK);
  EXPECT_EQ(libcurl::multi_setopt(multi, CURLMOPT_SOCKETFUNCTION,
                                  +[](CURL*, curl_socket_t, int, void*, void*) { return 0; }),
            CURLM_OK);
  EXPECT_EQ(libcurl::multi_setopt(multi, CURLMOPT_TIMERFUNCTION, +[](CURLM*, long, void*) { return 0; }), CURLM_OK);
  EXPECT_EQ(libcurl::multi_setopt(multi, CURLMOPT_SOCKETDATA, &marker), CURLM_OK);
  int running = -1;
  EXPECT_EQ(libcurl::multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running), CURLM_OK);
  EXPECT_EQ(running, 0);
  EXPECT_EQ(libcurl::multi_cleanup(multi), CURLM_OK);
}

}  // namespace
}  // namespace app_lib::http
