// The stand-in cloud must behave like a real server for the tests that rely on it.
#include "fakes/fake_cloud.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>

namespace app_lib::fakes {
namespace {

struct Fetched {
  long status = 0;
  std::string body;
  std::vector<std::chrono::steady_clock::time_point> chunk_times;
};

Fetched fetch(const std::string& url, const std::vector<std::string>& headers, const char* post_body = nullptr) {
  Fetched out;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  if (post_body) curl_easy_setopt(c, CURLOPT_POSTFIELDS, post_body);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t, size_t n, void* ud) {
    auto* f = static_cast<Fetched*>(ud);
    f->body.append(p, n);
    f->chunk_times.push_back(std::chrono::steady_clock::now());
    return n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  EXPECT_EQ(curl_easy_perform(c), CURLE_OK);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return out;
}

TEST(FakeCloud, RecordsRequestsAndAnswersDefaults) {
  FakeCloud cloud;
  auto r = fetch(cloud.mcp_url() + "?x=1", {"Authorization: Bearer tsk_abc", "Mcp-Session-Id: s1"}, "{}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"id":1,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(fetch(cloud.base_url() + "/nowhere", {}).status, 404);
  const auto reqs = cloud.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/mcp?x=1");
  EXPECT_EQ(reqs[0].bearer, std::optional<std::string>("tsk_abc"));
  EXPECT_EQ(reqs[0].header("mcp-session-id"), std::optional<std::string>("s1"));
  EXPECT_EQ(reqs[0].body, "{}");
  EXPECT_TRUE(reqs[0].had_body);
  EXPECT_FALSE(reqs[1].had_body);
}

TEST(FakeCloud, EventStreamArrivesOverTime) {
  FakeCloud cloud;
  cloud.route("/mcp", [](const RecordedRequest&) {
    return event_stream_reply(3, std::chrono::milliseconds(100), [](int i) { return std::to_string(i); });
  });
  auto r = fetch(cloud.mcp_url(), {});
  EXPECT_EQ(r.body, "data: 0\n\ndata: 1\n\ndata: 2\n\n");
  ASSERT_GE(r.chunk_times.size(), 3u);
  EXPECT_GE(r.chunk_times.back() - r.chunk_times.front(), std::chrono::milliseconds(150));
}

TEST(FakeCloud, NoticesAClientThatLeavesAStream) {
  FakeCloud cloud;
  cloud.route("/mcp", [](const RecordedRequest&) {
    return event_stream_reply(1000, std::chrono::milliseconds(20), [](int i) { return std::to_string(i); });
  });
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, cloud.mcp_url().c_str());
  // Abort the transfer after the first chunk.
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char*, size_t, size_t, void*) -> size_t { return 0; });
  EXPECT_EQ(curl_easy_perform(c), CURLE_WRITE_ERROR);
  curl_easy_cleanup(c);
  EXPECT_TRUE(cloud.wait_streams_abandoned(1, std::chrono::seconds(2)));
  EXPECT_TRUE(cloud.wait_connections_open(0, std::chrono::seconds(2)));
}

}  // namespace
}  // namespace app_lib::fakes
