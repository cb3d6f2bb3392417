// The one way to connect, as the WebSocket client meets it: the failures keep their texts,
// and a client given up on before it connects fails without touching a connection.
#include <gtest/gtest.h>

#include <string>

#include "fakes/fake_cloud.h"
#include "http/websocket_client.h"

namespace app_lib::http {
namespace {

WebSocketUrl url_of(const std::string& text) {
  auto url = parse_websocket_url(text);
  EXPECT_TRUE(url.ok()) << url.error();
  return *url;
}

WebSocketOptions no_proxy() {
  WebSocketOptions options;
  options.env = [](const std::string&) { return std::optional<std::string>(); };
  return options;
}

TEST(Connect, FailuresKeepTheirTexts) {
  std::uint16_t closed_port;
  {
    fakes::FakeCloud gone;
    closed_port = gone.port();
  }
  struct Case {
    const char* name;
    std::string url;
    bool cancel_first;
    std::string prefix;
  } cases[] = {
      {"nothing listens", "ws://127.0.0.1:" + std::to_string(closed_port) + "/runner", false,
       "could not connect to 127.0.0.1:" + std::to_string(closed_port) + ": "},
      {"an IPv6 literal with nothing listening", "ws://[::1]:" + std::to_string(closed_port) + "/runner", false,
       "could not connect to [::1]:" + std::to_string(closed_port) + ": "},
      // Cancelled before it connects (a runner stopping as its worker starts): no opening
      // starts, and the failure names the first step.
      {"cancelled first", "ws://127.0.0.1:" + std::to_string(closed_port) + "/runner", true,
       "could not resolve 127.0.0.1: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WebSocketClient client;
    if (c.cancel_first) client.cancel();
    const auto connected = client.connect(url_of(c.url), no_proxy());
    ASSERT_FALSE(connected.ok());
    EXPECT_EQ(connected.error().rfind(c.prefix, 0), 0u) << connected.error();
  }
}

}  // namespace
}  // namespace app_lib::http
