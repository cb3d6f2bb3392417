// What `teskaron status` prints, and the instance's answers before it is ready.
#include "app/control.h"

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

TEST(ControlAnswers, AnInstanceStillStartingOrAnUnknownRequestAnswersAnError) {
  for (const char* name : {"status", "pause", "bogus"}) {
    auto parsed = base::parse_json(answer_control(name, nullptr));
    ASSERT_TRUE(parsed.ok());
    EXPECT_TRUE(parsed->contains("error")) << name;
  }
}

}  // namespace
}  // namespace app_lib
