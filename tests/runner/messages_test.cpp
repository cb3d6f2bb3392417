// The runner's messages and addresses: job parsing, event texts and their cuts, the
// gateway URL, WebSocket URLs, header values and the choice of proxy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "base/json.h"
#include "http/http_message.h"
#include "http/websocket_client.h"
#include "runner/job.h"
#include "runner/runner.h"

namespace app_lib::runner {
namespace {

using agent_sessions::LocalAgentRun;

constexpr const char* kJob =
    R"({"type":"job","session_id":"s-1","runtime_kind":"claude_code","lease_token":"l-1","prompt":"p","cwd":"/tmp"})";

TEST(RunnerJobParse, AcceptsTheSixStringMembersAndSkipsOthers) {
  const auto job = parse_runner_job(kJob);
  ASSERT_TRUE(job);
  EXPECT_EQ(*job, (RunnerJob{"job", "s-1", "claude_code", "l-1", "p", "/tmp"}));

  // Extra members of any kind, nested duplicates and duplicated unknown keys are skipped.
  const auto extra = parse_runner_job(
      R"( {"n":1,"type":"job","x":{"a":1,"a":2},"session_id":"s","y":[1,{"b":null}],"runtime_kind":"k",)"
      R"("lease_token":"l","prompt":"한국어 \"따옴표\"","cwd":"c","n":true}  )"
      "\n");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->prompt, "한국어 \"따옴표\"");
  EXPECT_EQ(extra->cwd, "c");

  // A job member's name inside another member's value is that value's business.
  const auto nested = parse_runner_job(
      R"({"meta":{"cwd":1,"cwd":[2]},"type":"job","session_id":"s","runtime_kind":"k","lease_token":"l",)"
      R"("prompt":"p","cwd":"c","list":[{"type":null,"type":0}]})");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->cwd, "c");
  EXPECT_EQ(nested->type, "job");

  // The type is kept as sent; the worker ignores anything but "job".
  const auto capital = parse_runner_job(
      R"({"type":"Job","session_id":"s","runtime_kind":"k","lease_token":"l","prompt":"p","cwd":"c"})");
  ASSERT_TRUE(capital);
  EXPECT_EQ(capital->type, "Job");
}

TEST(RunnerJobParse, RejectsWhatDoesNotParse) {
  const std::string base =
      R"("type":"job","session_id":"s","runtime_kind":"k","lease_token":"l","prompt":"p")";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"not json", "job please"},
      {"array", "[" + std::string(kJob) + "]"},
      {"string", R"("job")"},
      {"missing cwd", "{" + base + "}"},
      {"cwd null", "{" + base + R"(,"cwd":null})"},
      {"cwd number", "{" + base + R"(,"cwd":5})"},
      {"cwd object", "{" + base + R"(,"cwd":{"p":"x"}})"},
      {"cwd array", "{" + base + R"(,"cwd":["x"]})"},
      {"duplicate cwd", "{" + base + R"(,"cwd":"a","cwd":"a"})"},
      {"duplicate type", "{" + base + R"(,"cwd":"a","type":"job"})"},
      {"trailing text", std::string(kJob) + " x"},
      {"two objects", std::string(kJob) + std::string(kJob)},
      {"unterminated", std::string(kJob).substr(0, 40)},
      {"case of key", "{" + base + R"(,"CWD":"a"})"},
  };
  for (const auto& [name, text] : cases) {
    EXPECT_FALSE(parse_runner_job(text)) << name;
  }
}

const RunnerJob kSampleJob{"job", "sess-\"1\"", "claude_code", "lease/1", "p", "c"};

TEST(RunnerEvent, EmptyRunHasElevenNullsInKeyOrder) {
  LocalAgentRun run;
  run.kind = "claude_code";
  run.status = "running";
  EXPECT_EQ(event_json(kSampleJob, run),
            R"({"auth_url":null,"auth_user_code":null,"error":null,"error_code":null,"external_session_id":null,)"
            R"("external_turn_id":null,"final_message":null,"lease_token":"lease/1","session_id":"sess-\"1\"",)"
            R"("status":"running","surface_handoff_error":null,"surface_handoff_status":null,"surface_kind":null,)"
            R"("surface_session_id":null,"type":"event"})");
}

TEST(RunnerEvent, EveryRunFieldMapsToItsMember) {
  LocalAgentRun run{"claude_code", "succeeded", "ext", "turn", "끝\n", "https://a", "CODE", "code", "오류",
                    "claude_desktop", "desk-1", "opened", "hand"};
  const auto event = base::parse_json(event_json(kSampleJob, run));
  ASSERT_TRUE(event);
  const std::map<std::string, std::string> expected = {
      {"auth_url", "https://a"},        {"auth_user_code", "CODE"},      {"error", "오류"},
      {"error_code", "code"},           {"external_session_id", "ext"},  {"external_turn_id", "turn"},
      {"final_message", "끝\n"},        {"lease_token", "lease/1"},      {"session_id", "sess-\"1\""},
      {"status", "succeeded"},          {"surface_handoff_error", "hand"}, {"surface_handoff_status", "opened"},
      {"surface_kind", "claude_desktop"}, {"surface_session_id", "desk-1"}, {"type", "event"}};
  ASSERT_EQ(event->size(), expected.size());
  for (const auto& [key, value] : expected) EXPECT_EQ((*event)[key], value) << key;
  // Non-ASCII text is written as is, not escaped.
  EXPECT_NE(event_json(kSampleJob, run).find("오류"), std::string::npos);
}

TEST(RunnerEvent, LongFieldsAreCutOnCharacterBoundaries) {
  const std::string two_byte = "é";  // 2 bytes
  const std::string three_byte = "가";
  struct Cut {
    const char* member;
    std::string text;
    std::size_t expected;
  };
  const std::vector<Cut> cuts = {
      {"final_message", std::string(600000, 'a'), 524288},
      {"final_message", std::string(524287, 'a') + two_byte, 524287},  // 524289 bytes
      {"final_message", std::string(524288, 'a'), 524288},
      {"error", std::string(16384, 'e'), 16384},
      {"error", std::string(16383, 'e') + three_byte, 16383},
      {"error", std::string(16382, 'e') + three_byte, 16382},
      {"error", std::string(16381, 'e') + three_byte, 16384},
      {"surface_handoff_error", std::string(5000, 'h'), 4096},
      {"surface_handoff_error", std::string(4095, 'h') + two_byte, 4095},
  };
  for (const auto& cut : cuts) {
    LocalAgentRun run;
    run.status = "failed";
    const std::string m = cut.member;
    if (m == "final_message") run.final_message = cut.text;
    if (m == "error") run.error = cut.text;
    if (m == "surface_handoff_error") run.surface_handoff_error = cut.text;
    const auto event = base::parse_json(event_json(kSampleJob, run));
    ASSERT_TRUE(event);
    const std::string got = (*event)[m].get<std::string>();
    EXPECT_EQ(got.size(), cut.expected) << m << " of " << cut.text.size();
    EXPECT_EQ(got, cut.text.substr(0, cut.expected)) << m;
  }
}

TEST(RunnerEvent, StartFailureHasSixMembers) {
  EXPECT_EQ(start_failure_event_json(kSampleJob, ""),
            R"({"error":"","error_code":"local_runner_start_failed","lease_token":"lease/1",)"
            R"("session_id":"sess-\"1\"","status":"failed","type":"event"})");
  const auto long_error = base::parse_json(start_failure_event_json(kSampleJob, std::string(20000, 'x')));
  ASSERT_TRUE(long_error);
  EXPECT_EQ((*long_error)["error"].get<std::string>().size(), 16384u);
}

TEST(RunnerGatewayUrl, Table) {
  struct Case {
    std::optional<std::string> runner_remote;
    std::string mcp;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "https://mcp.example.test/mcp", "wss://mcp.example.test/runner"},
      {std::nullopt, "http://127.0.0.1:4100/mcp", "ws://127.0.0.1:4100/runner"},
      {std::nullopt, "https://h.test/mcp/", "wss://h.test/mcp//runner"},
      {std::nullopt, "https://h.test/a/mcp", "wss://h.test/a/runner"},
      {std::nullopt, "https://h.test/mcp/mcp", "wss://h.test/mcp/runner"},
      {std::nullopt, "h.test/mcp", "h.test/runner"},
      {std::nullopt, "/mcp", "/runner"},
      {std::nullopt, "", "/runner"},
      {std::nullopt, "HTTPS://h.test/mcp", "HTTPS://h.test/runner"},
      {"wss://elsewhere.test/custom", "https://h.test/mcp", "wss://elsewhere.test/custom"},
      {"wss://elsewhere.test", "https://h.test/mcp", "wss://elsewhere.test"},
      {"", "https://h.test/mcp", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gateway_url(c.runner_remote, c.mcp), c.expected) << c.mcp;
  }
  // A URL without a scheme is not a valid request target.
  EXPECT_FALSE(http::parse_websocket_url(gateway_url(std::nullopt, "h.test/mcp")));
}

}  // namespace
}  // namespace app_lib::runner

namespace app_lib::http {
namespace {

TEST(WebSocketUrlParse, Table) {
  struct Case {
    std::string url;
    std::optional<WebSocketUrl> expected;
  };
  const std::vector<Case> cases = {
      {"ws://127.0.0.1:8080/runner", WebSocketUrl{false, "127.0.0.1", 8080, "/runner"}},
      {"wss://gw.test/runner?x=1", WebSocketUrl{true, "gw.test", 443, "/runner?x=1"}},
      {"WSS://gw.test", WebSocketUrl{true, "gw.test", 443, "/"}},
      {"ws://gw.test?q", WebSocketUrl{false, "gw.test", 80, "/?q"}},
      {"ws://[::1]:9/r", WebSocketUrl{false, "::1", 9, "/r"}},
      {"https://gw.test/runner", std::nullopt},
      {"gw.test/runner", std::nullopt},
      {"ws://", std::nullopt},
      {"ws://:80/", std::nullopt},
      {"ws://gw.test:0/", std::nullopt},
      {"ws://gw.test:65536/", std::nullopt},
      {"ws://gw.test:8x/", std::nullopt},
      {"ws://user:pw@gw.test/", std::nullopt},
      {"ws://gw.test/a b", std::nullopt},
      {"ws://gw.test/a#frag", std::nullopt},
      {"ws://[::1/", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_websocket_url(c.url);
    if (c.expected) {
      ASSERT_TRUE(parsed) << c.url << ": " << parsed.error();
      EXPECT_EQ(*parsed, *c.expected) << c.url;
    } else {
      EXPECT_FALSE(parsed) << c.url;
    }
  }
}

TEST(HeaderValue, ControlBytesOtherThanTabAreRefused) {
  EXPECT_TRUE(is_valid_header_value("Bearer tsk_abc"));
  EXPECT_TRUE(is_valid_header_value("Bearer a\tb"));
  EXPECT_TRUE(is_valid_header_value("Bearer 한글"));
  EXPECT_FALSE(is_valid_header_value("Bearer a\r\nX-Evil: 1"));
  EXPECT_FALSE(is_valid_header_value(std::string("Bearer a\0b", 10)));
  EXPECT_FALSE(is_valid_header_value("Bearer \x7f"));
}

TEST(HeaderValue, EveryByteAtEveryPlaceOfWordAndTail) {
  // Values are checked eight bytes at a time and the rest one by one: each byte value is
  // tried at every place of a value long enough for both, beside neighbours that could hide
  // it (a tab, a byte with the high bit set, the byte below and above the limits).
  for (const char neighbour : {'a', '\t', '\x80', '\x1f', '\x20', '\x7e', '\xff'}) {
    const bool neighbour_ok = neighbour != '\x1f';
    for (int byte = 0; byte < 256; ++byte) {
      const bool byte_ok = !((byte < 0x20 && byte != '\t') || byte == 0x7F);
      for (std::size_t at = 0; at < 19; ++at) {
        std::string value(19, neighbour);
        value[at] = static_cast<char>(byte);
        ASSERT_EQ(is_valid_header_value(value), byte_ok && neighbour_ok)
            << "byte " << byte << " at " << at << " beside " << static_cast<int>(static_cast<unsigned char>(neighbour));
      }
    }
  }
}

TEST(ProxyChoice, FollowsTheUsualVariables) {
  const WebSocketUrl secure{true, "gw.example.test", 443, "/runner"};
  const WebSocketUrl plain{false, "gw.example.test", 80, "/runner"};
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const WebSocketUrl* url;
    std::optional<ProxyTarget> expected;
  };
  const std::vector<Case> cases = {
      {"none", {}, &secure, std::nullopt},
      {"https_proxy", {{"https_proxy", "http://proxy.test:3128"}}, &secure, ProxyTarget{"proxy.test", 3128, {}}},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", "proxy.test"}}, &secure, ProxyTarget{"proxy.test", 1080, {}}},
      {"lower first", {{"https_proxy", "a.test:1"}, {"HTTPS_PROXY", "b.test:2"}}, &secure, ProxyTarget{"a.test", 1, {}}},
      {"http_proxy not for wss", {{"http_proxy", "p.test:1"}}, &secure, std::nullopt},
      {"http_proxy for ws", {{"http_proxy", "p.test:1"}}, &plain, ProxyTarget{"p.test", 1, {}}},
      {"HTTP_PROXY ignored", {{"HTTP_PROXY", "p.test:1"}}, &plain, std::nullopt},
      {"credentials", {{"https_proxy", "http://us%40r:p%3Ass@p.test:8080/"}}, &secure,
       ProxyTarget{"p.test", 8080, "Basic dXNAcjpwOnNz"}},
      {"no_proxy host", {{"https_proxy", "p.test:1"}, {"no_proxy", "other.test, gw.example.test"}}, &secure, std::nullopt},
      {"no_proxy domain", {{"https_proxy", "p.test:1"}, {"NO_PROXY", ".example.test"}}, &secure, std::nullopt},
      {"no_proxy star", {{"https_proxy", "p.test:1"}, {"no_proxy", "*"}}, &secure, std::nullopt},
      {"no_proxy other", {{"https_proxy", "p.test:1"}, {"no_proxy", "ample.test,x.gw.example.test"}}, &secure,
       ProxyTarget{"p.test", 1, {}}},
      {"empty value", {{"https_proxy", ""}}, &secure, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto env = c.env;
    const auto proxy = proxy_for(*c.url, [env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
    ASSERT_TRUE(proxy) << c.name << ": " << proxy.error();
    EXPECT_EQ(*proxy, c.expected) << c.name;
  }
  const auto socks = proxy_for(secure, [](const std::string& name) -> std::optional<std::string> {
    if (name == "https_proxy") return "socks5://p.test:1080";
    return std::nullopt;
  });
  EXPECT_FALSE(socks);
}

}  // namespace
}  // namespace app_lib::http
