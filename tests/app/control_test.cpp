// What `teskaron status` prints, and the instance's answers before it is ready.
#include "app/control.h"
#include "app/job_commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <sstream>

namespace app_lib {
namespace {

using namespace std::chrono_literals;

runner::WallTime at(long long seconds) { return runner::WallTime(std::chrono::seconds(seconds)); }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class StatusTable : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz) saved_tz_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_tz_) {
      ::setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  std::optional<std::string> saved_tz_;
};

TEST_F(StatusTable, ColumnsLineUpWhateverTheTextAndMissingValuesShowADash) {
  runner::ActivitySnapshot s;
  s.connections.push_back({"workspace:w", runner::ConnectionState::retrying, at(1'800'000'000), at(1'800'000'003),
                           "connect: Connection refused"});
  s.connections.push_back({"folder:tsc_abcdefabcdef", runner::ConnectionState::connected, at(1'800'000'001),
                           std::nullopt, std::nullopt});
  runner::JobActivity running;
  running.session_id = "22222222-0000-4000-8000-000000000002";
  running.label = "workspace:w";
  running.runtime_kind = "claude_code";
  running.cwd = "/home/사용자/프로젝트";  // wider in bytes than in characters
  running.status = "running";
  running.started_at = at(1'800'000'000);
  runner::JobActivity failed = running;
  failed.session_id = "11111111-0000-4000-8000-000000000001";
  failed.cwd = "/srv/p";
  failed.status = "failed";
  failed.started_at = at(1'799'996'000);
  failed.ended_at = at(1'799'996'125);
  failed.error = "line one\nline two\t" + std::string(200, 'e');
  s.jobs = {running, failed};

  const auto text = status_table(base::Json::parse(base::to_compact(runner::activity_json(s))), at(1'800'000'042));
  const auto lines = lines_of(text);
  ASSERT_GE(lines.size(), 9u) << text;
  EXPECT_EQ(lines[0], "Runner: taking jobs");
  // The header and rows of each table start their columns at the same characters.
  const auto column = [](const std::string& line, const std::string& cell) {
    const auto at_byte = line.find(cell);
    std::size_t chars = 0;
    for (std::size_t i = 0; i < at_byte; ++i) chars += (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80;
    return at_byte == std::string::npos ? std::string::npos : chars;
  };
  EXPECT_EQ(column(lines[2], "STATE"), column(lines[3], "retrying"));
  EXPECT_EQ(column(lines[2], "STATE"), column(lines[4], "connected"));
  EXPECT_EQ(column(lines[2], "SINCE"), column(lines[3], "2027-01-15 08:00:00"));
  EXPECT_EQ(column(lines[2], "NEXT ATTEMPT"), column(lines[3], "08:00:03"));
  EXPECT_NE(lines[4].find("  -  "), std::string::npos) << lines[4];
  EXPECT_EQ(column(lines[6], "ERROR"), column(lines[8], "line one line two "));
  EXPECT_TRUE(lines[7].ends_with("  -")) << lines[7];
  EXPECT_EQ(column(lines[6], "ERROR"), column(lines[7] + "$", "$") - 1);  // the last character
  EXPECT_EQ(column(lines[6], "DURATION"), column(lines[7], "42s"));
  EXPECT_EQ(column(lines[6], "DURATION"), column(lines[8], "2m 05s"));
  EXPECT_NE(lines[8].find("…"), std::string::npos);
  EXPECT_EQ(lines.size(), 9u) << text;  // the error's line breaks stay in one row
}

TEST_F(StatusTable, EmptyAndPaused) {
  runner::ActivitySnapshot s;
  s.paused = true;
  const auto text = status_table(base::Json::parse(base::to_compact(runner::activity_json(s))), at(0));
  EXPECT_EQ(text,
            "Runner: paused (`teskaron resume` takes jobs again)\n\n"
            "No gateway connection (no workspace is connected to this device).\n\n"
            "No jobs yet.\n");
}

TEST_F(StatusTable, NarrowFitsEightyColumnsWithShortIdsRelativeTimesAndWhoEndedIt) {
  runner::ActivitySnapshot s;
  s.connections.push_back({"workspace:0123456789abcdef0123456789abcdef", runner::ConnectionState::retrying,
                           at(1'800'000'000), at(1'800'000'045), "connect: Connection refused " + std::string(200, 'r')});
  for (int i = 0; i < 3; ++i) {
    runner::JobActivity j;
    j.session_id = std::to_string(i) + "2345678-0000-4000-8000-000000000002";
    j.label = "workspace:w";
    j.runtime_kind = i == 0 ? "codex_app" : "claude_code";
    j.cwd = "/home/사용자/프로젝트/아주/긴/폴더/이름/" + std::to_string(i);
    j.prompt = "고쳐 주세요: the flaky test in the runner module, and explain\nwhy " + std::string(300, 'p');
    j.status = i == 0 ? "running" : "cancelled";
    j.ended_by = i == 0 ? std::nullopt : std::optional<std::string>("user");
    j.started_at = at(1'800'000'000 - 3600 * i);
    if (i != 0) j.ended_at = at(1'800'000'000 - 3600 * i + 65);
    j.error = "line one\nline two";
    s.jobs.push_back(j);
  }
  const auto text = narrow_status_table(base::Json::parse(base::to_compact(runner::activity_json(s))), at(1'800'000'042));
  for (const auto& line : lines_of(text)) EXPECT_LE(display_width(line), 80u) << line;
  EXPECT_NE(text.find("02345678  running"), std::string::npos) << text;
  EXPECT_EQ(text.find("02345678-"), std::string::npos) << text;
  EXPECT_NE(text.find("cancelled  user"), std::string::npos) << text;
  EXPECT_NE(text.find("1h 00m ago"), std::string::npos) << text;
  EXPECT_NE(text.find("in 3s"), std::string::npos) << text;
  EXPECT_NE(text.find("…/이름/2  "), std::string::npos) << text;  // the folder's end shows
  EXPECT_NE(text.find("고쳐 주세요"), std::string::npos) << text;
  // Wider terminals show more of the prompt, never more rows.
  const auto wide = narrow_status_table(base::Json::parse(base::to_compact(runner::activity_json(s))), at(1'800'000'042), 120);
  EXPECT_EQ(lines_of(wide).size(), lines_of(text).size());
  EXPECT_GT(wide.size(), text.size());
}

TEST(StatusHeading, VersionPidUptimeAndThePort) {
  const auto answer = base::Json{{"version", "0.2.34"}, {"pid", 4242}, {"started_at", 1'800'000'000'000LL},
                                 {"port_listening", true}};
  EXPECT_EQ(status_heading(answer, at(1'800'003'725)), "Teskaron 0.2.34 · pid 4242 · up 1h 02m · 127.0.0.1:8791 listening\n");
  EXPECT_EQ(status_heading(base::Json::object(), at(0)), "");
}

TEST(JobIds, APrefixOfFourOrMoreNamesTheJobsItBegins) {
  const std::vector<std::string> ids = {"abcd1234-0000", "abcd5678-0000", "ffff0000-0000"};
  EXPECT_EQ(ids_for_prefix(ids, "abcd1"), std::vector<std::string>{"abcd1234-0000"});
  EXPECT_EQ(ids_for_prefix(ids, "ABCD1"), std::vector<std::string>{"abcd1234-0000"});
  EXPECT_EQ(ids_for_prefix(ids, "abcd"), (std::vector<std::string>{"abcd1234-0000", "abcd5678-0000"}));
  EXPECT_TRUE(ids_for_prefix(ids, "abc").empty());  // too short
  EXPECT_TRUE(ids_for_prefix(ids, "0000").empty());
  EXPECT_EQ(ids_for_prefix(ids, "ffff0000-0000"), std::vector<std::string>{"ffff0000-0000"});
  EXPECT_EQ(display_width("ab가나"), 6u);
  EXPECT_EQ(display_width("e\xCC\x81"), 1u);  // a combining accent takes no column
}

TEST(ControlAnswers, AnInstanceStillStartingOrAnUnknownRequestAnswersAnError) {
  for (const char* name : {"status", "pause", "bogus"}) {
    auto parsed = base::parse_json(answer_control(name, nullptr));
    ASSERT_TRUE(parsed.ok());
    EXPECT_TRUE(parsed->contains("error")) << name;
  }
}

}  // namespace
}  // namespace app_lib
