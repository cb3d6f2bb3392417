// What `teskaron status` prints, and the instance's answers before it is ready.
#include "app/control.h"
#include "app/job_commands.h"
#include "app/terminal_text.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <mutex>
#include <sstream>

#include "app_ui/single_instance.h"
#include "support/test_support.h"

namespace app_lib {
namespace {

using namespace std::chrono_literals;

// Counts from the Unix epoch, so at(1'800'000'000) is 2027-01-15 08:00:00 UTC, the base moment of
// most tests below.
runner::WallTime at(long long seconds) { return runner::WallTime(std::chrono::seconds(seconds)); }

// getline drops the line feed and adds no empty element after a final one, so "a\n\nb\n" gives
// three elements. The line counts and fixed indexes below rely on blank lines being kept.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The tables print local times, so the fixture pins the zone to UTC. Without it the expected clock
// texts would hold only on machines in that zone.
class StatusTable : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied before setenv, which may invalidate the pointer from getenv.
    if (tz) saved_tz_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // Puts the process back as it was, since later tests share its environment. tzset has to follow
  // each change for the C library to take up the new zone.
  void TearDown() override {
    if (saved_tz_) {
      ::setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // Empty means TZ was not set at all, which TearDown restores by unsetting it; an empty TZ would
  // be a different state.
  std::optional<std::string> saved_tz_;
};

TEST_F(StatusTable, ColumnsLineUpWhateverTheTextAndMissingValuesShowADash) {
  runner::ActivitySnapshot s;
  // This retry carries a next attempt and an error, while the connected entry after it leaves both
  // out, so one table holds filled cells and dashes.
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
  // Copies the running job, so the two rows differ only in what is set below. Its times are 125
  // seconds apart, which gives the "2m 05s" expected later.
  runner::JobActivity failed = running;
  failed.session_id = "11111111-0000-4000-8000-000000000001";
  failed.cwd = "/srv/p";
  failed.status = "failed";
  failed.started_at = at(1'799'996'000);
  failed.ended_at = at(1'799'996'125);
  // Serves two checks: the line feed and tab must come out as visible escapes, and the 200 letters
  // force the cell to be cut with an ellipsis.
  failed.error = "line one\nline two\t" + std::string(200, 'e');
  s.jobs = {running, failed};

  // Goes through JSON text and back, so the table reads parsed data as it would from an instance's
  // answer, not the snapshot itself.
  const auto text = status_table(base::Json::parse(base::to_compact(runner::activity_json(s))), at(1'800'000'042));
  const auto lines = lines_of(text);
  ASSERT_GE(lines.size(), 9u) << text;
  EXPECT_EQ(lines[0], "Runner: taking jobs");
  // The header and rows of each table start their columns at the same characters.
  const auto column = [](const std::string& line, const std::string& cell) {
    const auto at_byte = line.find(cell);
    std::size_t chars = 0;
    // Skips UTF-8 continuation bytes (binary 10xxxxxx), so each character counts once. The folder
    // "/home/사용자/프로젝트" is 28 bytes but 14 characters; byte offsets would put the columns after it
    // out of line.
    for (std::size_t i = 0; i < at_byte; ++i) chars += (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80;
    return at_byte == std::string::npos ? std::string::npos : chars;
  };
  EXPECT_EQ(column(lines[2], "STATE"), column(lines[3], "retrying"));
  EXPECT_EQ(column(lines[2], "STATE"), column(lines[4], "connected"));
  EXPECT_EQ(column(lines[2], "SINCE"), column(lines[3], "2027-01-15 08:00:00"));
  EXPECT_EQ(column(lines[2], "NEXT ATTEMPT"), column(lines[3], "08:00:03"));
  // The connected row has no next attempt; the dash stands between the two-space gaps of its
  // neighbours.
  EXPECT_NE(lines[4].find("  -  "), std::string::npos) << lines[4];
  EXPECT_EQ(column(lines[6], "ERROR"), column(lines[8], "line one\\nline two\\t"));
  EXPECT_TRUE(lines[7].ends_with("  -")) << lines[7];
  // A dash could also occur earlier in the row, so searching for it would be ambiguous. The
  // appended "$" marks the end of the line, and one character before it is the dash.
  EXPECT_EQ(column(lines[6], "ERROR"), column(lines[7] + "$", "$") - 1);  // the last character
  EXPECT_EQ(column(lines[6], "DURATION"), column(lines[7], "42s"));
  EXPECT_EQ(column(lines[6], "DURATION"), column(lines[8], "2m 05s"));
  EXPECT_NE(lines[8].find("…"), std::string::npos);
  EXPECT_EQ(lines.size(), 9u) << text;  // the error's line breaks stay in one row
}

// With no entries, a sentence takes the place of each table, header included. The whole text is
// compared, so blank lines count too.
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
  // The next attempt is 3 seconds after the render time of 1'800'000'042, hence "in 3s" below. The
  // long label and error would overflow 80 columns if they were not shortened.
  s.connections.push_back({"workspace:0123456789abcdef0123456789abcdef", runner::ConnectionState::retrying,
                           at(1'800'000'000), at(1'800'000'045), "connect: Connection refused " + std::string(200, 'r')});
  for (int i = 0; i < 3; ++i) {
    runner::JobActivity j;
    // The loop index becomes the first digit, so the ids start 02345678, 12345678 and 22345678 and
    // stay distinct when cut to eight characters.
    j.session_id = std::to_string(i) + "2345678-0000-4000-8000-000000000002";
    j.label = "workspace:w";
    j.runtime_kind = i == 0 ? "codex_app" : "claude_code";
    j.cwd = "/home/사용자/프로젝트/아주/긴/폴더/이름/" + std::to_string(i);
    j.prompt = "고쳐 주세요: the flaky test in the runner module, and explain\nwhy " + std::string(300, 'p');
    j.status = i == 0 ? "running" : "cancelled";
    // Only the ended jobs name who ended them; job 0 still runs and has neither an ender nor an
    // end time.
    j.ended_by = i == 0 ? std::nullopt : std::optional<std::string>("user");
    j.started_at = at(1'800'000'000 - 3600 * i);
    if (i != 0) j.ended_at = at(1'800'000'000 - 3600 * i + 65);
    j.error = "line one\nline two";
    s.jobs.push_back(j);
  }
  const auto text = narrow_status_table(base::Json::parse(base::to_compact(runner::activity_json(s))), at(1'800'000'042));
  // Measured in terminal columns, where a Korean character takes two, so counting characters would
  // let rows with Korean folders or prompts run over.
  for (const auto& line : lines_of(text)) EXPECT_LE(display_width(line), 80u) << line;
  EXPECT_NE(text.find("02345678  running"), std::string::npos) << text;
  // The id must stop before its first hyphen; the check above alone would also pass if the number
  // of cut characters were wrong elsewhere.
  EXPECT_EQ(text.find("02345678-"), std::string::npos) << text;
  EXPECT_NE(text.find("cancelled  user"), std::string::npos) << text;
  // Job 1 started 3642 seconds before the render time, which is 1h 00m. Counted from its end, 65
  // seconds later, it would be 59 minutes, so the text shows the age of the start.
  EXPECT_NE(text.find("1h 00m ago"), std::string::npos) << text;
  EXPECT_NE(text.find("in 3s"), std::string::npos) << text;
  EXPECT_NE(text.find("…/이름/2  "), std::string::npos) << text;  // the folder's end shows
  EXPECT_NE(text.find("고쳐 주세요"), std::string::npos) << text;
  // Wider terminals show more of the prompt, never more rows.
  const auto wide = narrow_status_table(base::Json::parse(base::to_compact(runner::activity_json(s))), at(1'800'000'042), 120);
  EXPECT_EQ(lines_of(wide).size(), lines_of(text).size());
  EXPECT_GT(wide.size(), text.size());
}

// The answer comes over the instance socket: members of the wrong type read as absent in
// both forms of the table, never as an exception.
TEST_F(StatusTable, MembersOfTheWrongTypeReadAsAbsent) {
  // The first document has wrong types for the members themselves; the second has proper arrays
  // whose elements are wrong, down to a number as a job's status.
  for (const auto* text : {R"({"paused": "yes", "jobs": {}, "connections": 3})",
                           R"({"paused": null, "jobs": [7, {"status": 1}], "connections": [null]})"}) {
    const auto activity = base::Json::parse(text);
    EXPECT_NO_THROW(status_table(activity, at(0))) << text;
    EXPECT_NO_THROW(narrow_status_table(activity, at(0))) << text;
  }
}

TEST(StatusHeading, VersionPidUptimeAndThePort) {
  // started_at is in milliseconds, while at() takes seconds. The heading is rendered 3725 seconds
  // later, so the uptime reads 1h 02m and the last 5 seconds are dropped.
  const auto answer = base::Json{{"version", "0.2.34"}, {"pid", 4242}, {"started_at", 1'800'000'000'000LL},
                                 {"port_listening", true}};
  EXPECT_EQ(status_heading(answer, at(1'800'003'725)), "Teskaron 0.2.34 · pid 4242 · up 1h 02m · 127.0.0.1:8791 listening\n");
  // An answer without these members gives no heading at all, not one with gaps.
  EXPECT_EQ(status_heading(base::Json::object(), at(0)), "");
}

TEST(JobIds, APrefixOfFourOrMoreNamesTheJobsItBegins) {
  const std::vector<std::string> ids = {"abcd1234-0000", "abcd5678-0000", "ffff0000-0000"};
  EXPECT_EQ(ids_for_prefix(ids, "abcd1"), std::vector<std::string>{"abcd1234-0000"});
  // Letter case does not matter in what the user types.
  EXPECT_EQ(ids_for_prefix(ids, "ABCD1"), std::vector<std::string>{"abcd1234-0000"});
  EXPECT_EQ(ids_for_prefix(ids, "abcd"), (std::vector<std::string>{"abcd1234-0000", "abcd5678-0000"}));
  EXPECT_TRUE(ids_for_prefix(ids, "abc").empty());  // too short
  // Long enough, and contained in every id, but none begins with it: only the start of an id is
  // matched.
  EXPECT_TRUE(ids_for_prefix(ids, "0000").empty());
  EXPECT_EQ(ids_for_prefix(ids, "ffff0000-0000"), std::vector<std::string>{"ffff0000-0000"});
  EXPECT_EQ(display_width("ab가나"), 6u);
  EXPECT_EQ(display_width("e\xCC\x81"), 1u);  // a combining accent takes no column
}

TEST(TerminalText, TablesPadByTheWidthTheyAreGivenAndDurationsStopAtTheirLargestUnit) {
  // The first column needs 4 terminal columns for "가나" but only 2 characters, so "A" is followed
  // by 3 or 1 spaces of padding plus the gap of 2. The last column gets no padding.
  const std::vector<std::vector<std::string>> rows = {{"A", "B", "C"}, {"가나", "x", "last"}};
  // In terminal columns the Korean cell is four wide; in characters, two.
  EXPECT_EQ(table(rows), "A     B  C\n가나  x  last\n");
  EXPECT_EQ(table(rows, character_count), "A   B  C\n가나  x  last\n");
  EXPECT_EQ(character_count("가나\x80"), 2u);  // a stray continuation byte is no character
  struct Case {
    std::chrono::milliseconds d;
    const char* hours;
    // Differs from the hours form only from a full day on: 86400s + 4h + 5min is "28h 05m" or "1d
    // 4h", and the days form drops the minutes. A negative duration shows as "0s" in both.
    const char* days;
  } cases[] = {
      {-5s, "0s", "0s"},
      {42s, "42s", "42s"},
      {187s, "3m 07s", "3m 07s"},
      {7500s, "2h 05m", "2h 05m"},
      {86399s, "23h 59m", "23h 59m"},
      {86400s + 4h + 5min, "28h 05m", "1d 4h"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(duration_text(c.d, LargestUnit::hours), c.hours);
    EXPECT_EQ(duration_text(c.d, LargestUnit::days), c.days);
  }
}

// Whether `text` could steer a terminal: any control but the line feed, a C1 control,
// a bidirectional embedding, override or isolate, or a byte that is no part of UTF-8.
std::string steering_in(const std::string& text) {
  // Advances by one whole character at a time, so a continuation byte met at the start of a step
  // belongs to no character and is reported as stray.
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if ((b < 0x20 && b != '\n') || b == 0x7f) return "control byte at " + std::to_string(i);
      ++i;
      continue;
    }
    // The lead byte gives the length. Bytes 0x80 to 0xC1 cannot start a valid character and give
    // 0; a character that runs past the end of the text is refused as well.
    const std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
    if (n == 0 || i + n > text.size()) return "stray byte at " + std::to_string(i);
    char32_t cp = b & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return "stray byte at " + std::to_string(i);
      // Each continuation byte adds six bits: E2 80 AE becomes 0x2, then 0x80, then 0x202E, the
      // right-to-left override caught below.
      cp = (cp << 6) | (text[i + k] & 0x3F);
    }
    if (cp <= 0x9F || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069))
      return "steering character at " + std::to_string(i);
    i += n;
  }
  // Empty means nothing was found, so tests compare with "" and a failure prints the kind and byte
  // position.
  return "";
}

// Hostile texts, each in every column a job or a connection shows.
const std::vector<std::pair<std::string, std::string>> kHostile = {
    {"\x1b]0;owned\x07\x1b[2J", "\\u001b]0;owned\\u0007\\u001b[2J"},
    {"\xC2\x9B" "2J", "\\u009b2J"},
    {"/srv/\xE2\x80\xAE" "txt.exe", "/srv/\\u202etxt.exe"},
    {"a\xE2\x81\xA6" "b\xE2\x81\xA9", "a\\u2066b\\u2069"},
    {"line\r\nnext", "line\\r\\nnext"},
};

TEST_F(StatusTable, TextFromOutsideShowsItsControlsAsVisibleEscapes) {
  runner::ActivitySnapshot s;
  for (const auto& [text, shown] : kHostile) {
    // The same text goes into both the label and the error here, and into five fields of the job
    // below, so a column that skips escaping is noticed.
    s.connections.push_back({"workspace:" + text, runner::ConnectionState::retrying, at(1'800'000'000),
                             std::nullopt, text});
    runner::JobActivity job;
    job.session_id = text;
    job.label = "workspace:w";
    job.runtime_kind = text;
    job.cwd = text;
    job.status = text;
    job.error = text;
    job.started_at = at(1'800'000'000);
    s.jobs.push_back(job);
  }
  const auto text = status_table(base::Json::parse(base::to_compact(runner::activity_json(s))), at(1'800'000'042));
  EXPECT_EQ(steering_in(text), "") << text;
  const auto lines = lines_of(text);
  // One line per row whatever the text carries: 2 + header + rows, 1 blank, header + rows.
  EXPECT_EQ(lines.size(), 2 + 1 + kHostile.size() + 1 + 1 + kHostile.size()) << text;
  for (const auto& [hostile, shown] : kHostile) EXPECT_NE(text.find(shown), std::string::npos) << shown;
  // An error cut to its column is cut in the text, not in the middle of an escape.
  runner::ActivitySnapshot long_error;
  long_error.connections.push_back({"workspace:w", runner::ConnectionState::retrying, at(0), std::nullopt,
                                    std::string(79, 'e') + "\xC2\x9B" "\xC2\x9B"});
  const auto cut = status_table(base::Json::parse(base::to_compact(runner::activity_json(long_error))), at(0));
  EXPECT_NE(cut.find(std::string(79, 'e') + "\\u009b…\n"), std::string::npos) << cut;
}

// The terminal commands against a stand-in instance that answers what it is given.
class ControlCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // Paths under the test's own temporary directory keep it apart from an instance the user may
    // be running.
    paths_ = app_ui::InstancePaths::choose(dir_.path(), "");
    auto acquired = app_ui::SingleInstance::acquire(paths_, {{}, "/"});
    ASSERT_TRUE(acquired.ok() && *acquired);
    instance_ = std::move(*acquired);
    // Ignores the request's name and arguments, so whatever command is run gets the text last
    // given to answer().
    instance_->start([](app_ui::Launch) {}, app_ui::InstanceMode::headless, [this](std::string_view, const std::vector<std::string>&) {
      // The command waits for its reply on the test's thread, so this handler runs on another one
      // and shares answer_ under the lock.
      std::lock_guard lock(m_);
      return answer_;
    });
  }
  void answer(std::string text) {
    std::lock_guard lock(m_);
    answer_ = std::move(text);
  }
  struct Printed {
    int code;
    std::string out;
    std::string err;
  };
  // Runs the command in this process, with temporary files in place of stdout and stderr so that
  // both can be compared as text.
  Printed run(std::vector<std::string> args) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    const int code = run_control_command(args, paths_.socket, out, err);
    const auto read = [](std::FILE* f) {
      std::string text;
      // The command left the position at the end of what it wrote, so reading without going back
      // would give nothing.
      std::rewind(f);
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
      std::fclose(f);
      return text;
    };
    return {code, read(out), read(err)};
  }

  testing::TempDir dir_;
  app_ui::InstancePaths paths_;
  std::mutex m_;
  std::string answer_;
  // Declared last and so destroyed first, while the mutex and the answer its handler uses, and the
  // temporary directory, still exist.
  std::unique_ptr<app_ui::SingleInstance> instance_;
};

TEST_F(ControlCommand, ErrorsWarningsAndArgumentsFromOutsideArePrintedEscaped) {
  for (const auto& [hostile, shown] : kHostile) {
    // An error in the answer makes the command exit with 1, whereas a warning below goes to stderr
    // but leaves the exit code 0.
    answer(base::to_compact(base::Json{{"error", hostile}}) + "\n");
    auto printed = run({"status"});
    EXPECT_EQ(printed.code, 1);
    EXPECT_EQ(printed.err, "teskaron: " + shown + "\n");

    answer(base::to_compact(base::Json{{"paused", true}, {"warning", hostile}}) + "\n");
    printed = run({"pause"});
    EXPECT_EQ(printed.code, 0);
    EXPECT_EQ(printed.err, "teskaron: " + shown + "\n");
    EXPECT_EQ(steering_in(printed.out), "");

    // A bad argument is reported with exit code 2, and the argument itself is escaped, since it
    // may be pasted from elsewhere.
    printed = run({"status", hostile});
    EXPECT_EQ(printed.code, 2);
    EXPECT_EQ(printed.err, "teskaron status: unknown argument " + shown + "\n");
  }
}

TEST_F(ControlCommand, StatusJsonIsEscapedAsJsonAndKeepsItsValues) {
  runner::ActivitySnapshot s;
  for (const auto& [hostile, shown] : kHostile) {
    runner::JobActivity job;
    job.session_id = "11111111-0000-4000-8000-000000000001";
    job.label = "workspace:w";
    job.cwd = hostile;
    job.error = hostile;
    job.status = "failed";
    s.jobs.push_back(job);
  }
  const auto activity = runner::activity_json(s);
  answer(base::to_compact(activity) + "\n");
  auto printed = run({"status", "--json"});
  ASSERT_EQ(printed.code, 0) << printed.err;
  // Escaping must not change the data: the output holds no raw controls, yet parsing it gives back
  // the hostile strings exactly.
  EXPECT_EQ(steering_in(printed.out), "") << printed.out;
  auto back = base::parse_json(printed.out);
  ASSERT_TRUE(back.ok()) << back.error() << printed.out;
  // The expected side takes the same trip through text, so differences that come from serialising
  // alone do not count.
  EXPECT_EQ(*back, base::Json::parse(base::to_compact(activity)));

  printed = run({"status"});
  ASSERT_EQ(printed.code, 0) << printed.err;
  EXPECT_EQ(steering_in(printed.out), "") << printed.out;
}

TEST(ControlAnswers, AnInstanceStillStartingOrAnUnknownRequestAnswersAnError) {
  for (const char* name : {"status", "pause", "bogus"}) {
    // The null pointer stands for services that do not exist yet. Known and unknown names must
    // both yield parseable JSON with an "error" member.
    auto parsed = base::parse_json(answer_control(name, {}, nullptr));
    ASSERT_TRUE(parsed.ok());
    EXPECT_TRUE(parsed->contains("error")) << name;
  }
}

}  // namespace
}  // namespace app_lib
