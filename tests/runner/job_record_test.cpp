// The jobs' records: what a record holds, its bounds, the store's sweep, hostile files,
// and the readable form of the entries.
#include "runner/job_record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "runner/record_text.h"
#include "support/test_support.h"

namespace app_lib::runner {

void PrintTo(const ReadableEntry& e, std::ostream* os) { *os << e.at << " " << e.kind << " [" << e.text << "]"; }

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string id(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void set_mtime(const fs::path& p, int seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

class JobRecordTest : public ::testing::Test {
 protected:
  std::shared_ptr<JobRecords> start(RecordLimits limits = {}) {
    return JobRecords::start(dir_.path(), limits, [] { return WallTime(std::chrono::milliseconds(1700000000123)); });
  }
  fs::path jobs() const { return dir_.path() / "jobs"; }
  testing::TempDir dir_;
};

TEST_F(JobRecordTest, HoldsTheAgentsLinesAndTheProgramsEntriesOneObjectALine) {
  auto store = start();
  auto record = store->open(id(1));
  ASSERT_TRUE(record);
  record->note(base::Json{{"event", "started"}, {"prompt", "일해"}});
  record->agent_line(R"({"type":"system","b":[1,2]})", true);
  record->agent_line("not json \"quoted\"", false);
  record->agent_line(std::string(2u << 20, 'x'), false);  // over the line bound
  record->note(base::Json{{"event", "ended"}, {"status", "succeeded"}});
  record->close();
  record->agent_line(R"({"late":true})", true);  // after the end: not kept
  ASSERT_TRUE(store->flush());

  EXPECT_EQ(mode_of(jobs()), 0700u);
  EXPECT_EQ(mode_of(store->path_of(id(1))), 0600u);
  const auto lines = lines_of(store->path_of(id(1)));
  ASSERT_EQ(lines.size(), 5u);
  // The agent's JSON goes in as it came.
  EXPECT_EQ(lines[1], R"({"agent":{"type":"system","b":[1,2]},"at":1700000000123})");
  auto entries = read_record(store->path_of(id(1)));
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 5u);
  EXPECT_EQ((*entries)[0]["event"], "started");
  EXPECT_EQ((*entries)[0]["at"], 1700000000123);
  EXPECT_EQ((*entries)[2]["agent_text"], "not json \"quoted\"");
  EXPECT_EQ((*entries)[3]["bytes"], 2u << 20);
  EXPECT_EQ((*entries)[3]["agent_cut"].get<std::string>().size(), 64u << 10);
  EXPECT_EQ((*entries)[4]["event"], "ended");
  // The newest only.
  auto last = read_record(store->path_of(id(1)), 2);
  ASSERT_TRUE(last.ok());
  ASSERT_EQ(last->size(), 2u);
  EXPECT_EQ((*last)[1]["event"], "ended");
}

TEST_F(JobRecordTest, ALongRunKeepsItsBeginningOneMarkerAndItsEnd) {
  auto store = start();
  auto record = store->open(id(2));
  std::size_t written = 0;
  int n = 0;
  const std::string pad(1000, 'p');
  while (written < (10u << 20)) {
    const std::string line = R"({"n":)" + std::to_string(n++) + R"(,"pad":")" + pad + R"("})";
    record->agent_line(line, true);
    written += line.size();
  }
  record->close();
  ASSERT_TRUE(store->flush(std::chrono::seconds(30)));
  const auto file = store->path_of(id(2));
  EXPECT_LE(fs::file_size(file), 4u << 20);
  EXPECT_GE(fs::file_size(file), (1u << 20) + (2u << 20));
  auto entries = read_record(file);
  ASSERT_TRUE(entries.ok());
  std::size_t markers = 0, omitted = 0, marker_at = 0;
  for (std::size_t i = 0; i < entries->size(); ++i) {
    if ((*entries)[i].value("event", "") == "omitted") {
      ++markers;
      marker_at = i;
      omitted = (*entries)[i]["bytes"].get<std::size_t>();
    }
  }
  ASSERT_EQ(markers, 1u);
  // Before the marker the first lines, after it the last ones, none missing at either end.
  EXPECT_EQ((*entries)[0]["agent"]["n"], 0);
  for (std::size_t i = 1; i < marker_at; ++i) EXPECT_EQ((*entries)[i]["agent"]["n"], i);
  EXPECT_EQ(entries->back()["agent"]["n"], n - 1);
  const int first_after = (*entries)[marker_at + 1]["agent"]["n"].get<int>();
  EXPECT_EQ(static_cast<std::size_t>(n - first_after), entries->size() - marker_at - 1);
  // The marker counts exactly the bytes of the lines left out (line n is as long as line 0
  // and the digits n has beyond the one of 0).
  const std::size_t line0 = lines_of(file)[0].size() + 1;
  std::size_t left_out = 0;
  for (int k = static_cast<int>(marker_at); k < first_after; ++k) left_out += line0 - 1 + std::to_string(k).size();
  EXPECT_EQ(omitted, left_out);
}

TEST_F(JobRecordTest, TheStoreKeepsTheNewestRecordsAndNeverARunningOne) {
  fs::create_directories(jobs());
  for (int i = 10; i < 14; ++i) {
    std::ofstream(jobs() / (id(i) + ".jsonl")) << "{\"at\":1}\n";
    set_mtime(jobs() / (id(i) + ".jsonl"), 1000 + i);
  }
  std::ofstream(jobs() / "notes.txt") << "not a record\n";
  auto store = start(RecordLimits{.records = 3, .total = 64u << 20});
  auto running = store->open(id(20));
  ASSERT_TRUE(store->flush());
  // Five records, three kept: the two oldest finished ones go.
  EXPECT_THAT(recorded_sessions(jobs()), ::testing::ElementsAre(id(12), id(13), id(20)));
  EXPECT_TRUE(fs::exists(jobs() / "notes.txt"));

  // Over the byte bound, every finished record goes, the running one stays.
  store->stop(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  running.reset();
  auto small = start(RecordLimits{.records = 200, .total = 4096});
  auto big = small->open(id(21));
  big->agent_line(std::string(8000, 'b'), false);
  ASSERT_TRUE(small->flush());
  auto other = small->open(id(22));
  ASSERT_TRUE(small->flush());
  EXPECT_THAT(recorded_sessions(jobs()), ::testing::ElementsAre(id(21), id(22)));
  big->close();
  ASSERT_TRUE(small->flush());
  // Closed, the big one is the oldest finished record over the bound.
  EXPECT_THAT(recorded_sessions(jobs()), ::testing::ElementsAre(id(22)));
}

TEST_F(JobRecordTest, HostileFilesAreNeitherFollowedNorWaitedFor) {
  fs::create_directories(jobs());
  const fs::path outside = dir_.path() / "outside";
  std::ofstream(outside) << "keep\n";
  fs::create_symlink(outside, jobs() / (id(30) + ".jsonl"));
  ASSERT_EQ(::mkfifo((jobs() / (id(31) + ".jsonl")).c_str(), 0600), 0);
  auto store = start();
  auto linked = store->open(id(30));
  auto fifo = store->open(id(31));
  linked->agent_line("x", false);
  fifo->agent_line("x", false);
  ASSERT_TRUE(store->flush());
  EXPECT_EQ(testing::read_file(outside), "keep\n");
  // Readers refuse both without blocking.
  EXPECT_FALSE(read_record(jobs() / (id(30) + ".jsonl")).ok());
  EXPECT_FALSE(read_record(jobs() / (id(31) + ".jsonl")).ok());
  // A name that is not a session id gets no record.
  EXPECT_EQ(store->open("../daemon"), nullptr);
  EXPECT_EQ(store->open(".hidden"), nullptr);
}

TEST_F(JobRecordTest, ATornLastLineIsSkipped) {
  fs::create_directories(jobs());
  std::ofstream(jobs() / (id(40) + ".jsonl")) << "{\"at\":1,\"event\":\"started\"}\nnot json\n{\"at\":2,\"ev";
  auto entries = read_record(jobs() / (id(40) + ".jsonl"));
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 1u);
}

TEST_F(JobRecordTest, RemovedRecordsGoButARunningOneStays) {
  auto store = start();
  auto done = store->open(id(50));
  done->close();
  auto running = store->open(id(51));
  store->remove({id(50), id(51), "../x"});
  ASSERT_TRUE(store->flush());
  EXPECT_THAT(recorded_sessions(jobs()), ::testing::ElementsAre(id(51)));
}

// The window follows a running record: each line written is told with its number, and a
// read between two writes says which number the lines that follow start after, so that
// nothing is shown twice or missed, also across the cut of a long record.
TEST_F(JobRecordTest, LinesAreToldInOrderAndAReadSaysWhereTheyContinue) {
  RecordLimits small;
  small.file_cap = 8u << 10;
  small.head = 2u << 10;
  small.tail = 6u << 10;
  small.tail_slack = 1u << 10;
  auto store = start(small);
  std::mutex m;
  std::vector<std::pair<std::uint64_t, std::string>> told;
  store->set_line_observer([&](const std::string& session, std::uint64_t seq, std::string_view line) {
    std::lock_guard lock(m);
    if (session == id(60)) told.emplace_back(seq, std::string(line));
  });
  auto record = store->open(id(60));
  auto other = store->open(id(61));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 400; ++i) {
      record->note(base::Json{{"event", "status"}, {"n", i}});
      other->note(base::Json{{"event", "status"}, {"n", i}});
    }
    done = true;
  });
  // Reads while it writes: the last line read is always the one numbered `seq`.
  int reads = 0;
  while (!done || reads < 3) {
    auto read = store->read_lines(id(60));
    ASSERT_TRUE(read.ok()) << read.error();
    ++reads;
    if (read->seq == 0) continue;  // not opened yet
    ASSERT_FALSE(read->lines.empty());
    const auto last = base::Json::parse(read->lines.back());
    ASSERT_EQ(last["n"].get<std::uint64_t>() + 1, read->seq) << read->lines.back();
  }
  writer.join();
  ASSERT_TRUE(store->flush());
  {
    std::lock_guard lock(m);
    ASSERT_EQ(told.size(), 400u);
    for (std::size_t i = 0; i < told.size(); ++i) {
      EXPECT_EQ(told[i].first, i + 1);
      EXPECT_EQ(base::Json::parse(told[i].second)["n"], i);
      EXPECT_TRUE(told[i].second.ends_with("\n"));
    }
  }
  // The record was cut meanwhile, and the numbers went on.
  EXPECT_THAT(lines_of(store->path_of(id(60))), ::testing::Contains(HasSubstr(R"("event":"omitted")")));
  auto read = store->read_lines(id(60));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->seq, 400u);
  // An ended record is read as it is, with no number to continue.
  record->close();
  read = store->read_lines(id(60));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->seq, 0u);
  EXPECT_EQ(base::Json::parse(read->lines.back())["n"], 399);
  // Not a record's name, or no record: an error, not a path.
  EXPECT_FALSE(store->read_lines("../daemon").ok());
  EXPECT_FALSE(store->read_lines(id(62)).ok());
  // A stopped store reads the file itself.
  ASSERT_TRUE(store->stop(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  read = store->read_lines(id(61));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->seq, 0u);
  EXPECT_EQ(base::Json::parse(read->lines.back())["n"], 399);
}

// The session's reader and the runner's worker write to one record at once while the
// writer takes their lines away in batches: every line arrives whole, once, in each
// producer's order; after the stop a producer's lines are dropped at once.
TEST_F(JobRecordTest, TwoProducersKeepTheirLinesWholeAndInOrder) {
  auto store = start();
  auto record = store->open(id(70));
  constexpr int kEach = 20000;
  std::thread reader([&] {
    for (int i = 0; i < kEach; ++i) record->agent_line(R"({"from":"agent","n":)" + std::to_string(i) + "}", true);
  });
  for (int i = 0; i < kEach; ++i) record->note(base::Json{{"from", "runner"}, {"n", i}});
  reader.join();
  record->close();
  ASSERT_TRUE(store->flush(std::chrono::seconds(30)));
  const auto lines = lines_of(store->path_of(id(70)));
  ASSERT_EQ(lines.size(), 2u * kEach);
  int agent = 0, runner = 0;
  for (const auto& line : lines) {
    const auto entry = base::Json::parse(line);
    if (entry.contains("agent")) {
      ASSERT_EQ(entry["agent"]["n"], agent++) << line;
    } else {
      ASSERT_EQ(entry["n"], runner++) << line;
    }
  }
  EXPECT_EQ(agent, kEach);
  EXPECT_EQ(runner, kEach);

  auto late = store->open(id(71));
  ASSERT_TRUE(store->stop(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  for (int i = 0; i < 1000; ++i) late->agent_line(std::string(64u << 10, 'x'), false);  // no writer: not kept
  EXPECT_EQ(store->open(id(72)), nullptr);
}

TEST(RecordText, TheAgentsLinesReadAsTextToolCallsAndShortResults) {
  const auto entries = readable_record({
      base::Json::parse(R"({"at":1,"event":"started","runtime_kind":"claude_code","cwd":"/w"})"),
      base::Json::parse(R"({"agent":{"type":"assistant","message":{"content":[
          {"type":"text","text":"보는 중"},
          {"type":"tool_use","name":"Bash","input":{"command":"ls\nrm"}}]}},"at":2})"),
      base::Json::parse(R"({"agent":{"type":"user","message":{"content":[
          {"type":"tool_result","content":"1\n2\n3\n4\n5"}]}},"at":3})"),
      base::Json::parse(R"({"agent":{"type":"assistant","message":{"content":[{"type":"thinking"}]}},"at":4})"),
      base::Json::parse(R"({"agent":{"method":"item/completed","params":{"item":{"type":"agentMessage","text":"코덱스"}}},"at":5})"),
      base::Json::parse(R"({"agent":{"method":"item/agentMessage/delta","params":{}},"at":6})"),
      base::Json::parse(R"({"at":7,"bytes":1234,"event":"omitted"})"),
      base::Json::parse(R"({"at":8,"event":"final_message","text":"끝"})"),
      base::Json::parse(R"({"at":9,"event":"ended","status":"cancelled","ended_by":"user"})"),
  });
  std::vector<ReadableEntry> expected = {
      {1, "status", "started: claude_code in /w"},
      {2, "message", "보는 중"},
      {2, "tool", R"(Bash {"command":"ls\nrm"})"},
      {3, "result", "1\n2\n3\n…"},
      {5, "message", "코덱스"},
      {7, "omitted", "… 1234 bytes of the record left out here …"},
      {8, "final", "끝"},
      {9, "ended", "ended: cancelled (stopped by the user)"},
  };
  EXPECT_EQ(entries, expected);
}

TEST(RecordText, WhoEndedAJobInWords) {
  EXPECT_EQ(ended_by_words("agent", "succeeded"), "the agent finished");
  EXPECT_EQ(ended_by_words("agent", "failed"), "the agent failed");
  EXPECT_EQ(ended_by_words("program_stopped", "interrupted"), "Teskaron was stopped");
  EXPECT_EQ(ended_by_words("", "interrupted"), "Teskaron ended while it ran");
  EXPECT_EQ(ended_by_words_ko("user", "cancelled"), "사용자가 중지했습니다");
  EXPECT_EQ(ended_by_words_ko("connection_lost", "cancelled"), "서비스와의 연결이 끊겨 중지됐습니다");
}

TEST(RecordText, EveryEndIsSaidInBothLanguages) {
  struct Case {
    const char* ended_by;
    const char* status;
    const char* english;
    const char* korean;
  } cases[] = {
      {"agent", "succeeded", "the agent finished", "에이전트가 작업을 마쳤습니다"},
      {"agent", "cancelled", "the agent stopped", "에이전트가 작업을 멈췄습니다"},
      {"agent", "failed", "the agent failed", "에이전트가 실패했습니다"},
      {"agent", "interrupted", "the agent failed", "에이전트가 실패했습니다"},
      {"user", "cancelled", "stopped by the user", "사용자가 중지했습니다"},
      {"pause", "cancelled", "stopped by pausing (pause --now)", "일시 중지(지금 중지)로 중지됐습니다"},
      {"credential_removed", "cancelled", "its credential was removed", "연결 정보가 삭제되어 중지됐습니다"},
      {"connection_lost", "cancelled", "the connection to the service broke", "서비스와의 연결이 끊겨 중지됐습니다"},
      {"program_stopped", "interrupted", "Teskaron was stopped", "Teskaron이 종료되어 중지됐습니다"},
      {"limit", "cancelled", "a limit was reached", "제한에 걸려 중지됐습니다"},
      {"policy", "failed", "refused by this device's job policy", "이 기기의 작업 허용 범위에서 거부됐습니다"},
      {"", "interrupted", "Teskaron ended while it ran", "실행 중에 Teskaron이 종료됐습니다"},
      {"something_new", "interrupted", "Teskaron ended while it ran", "실행 중에 Teskaron이 종료됐습니다"},
      {"something_new", "failed", "something_new", "something_new"},
      {"", "failed", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ended_by) + "/" + c.status);
    EXPECT_EQ(ended_by_words(c.ended_by, c.status), c.english);
    EXPECT_EQ(ended_by_words(c.ended_by, c.status, RecordLanguage::korean), c.korean);
    EXPECT_EQ(ended_by_words_ko(c.ended_by, c.status), c.korean);
  }
}

// The window reads the program's own entries in Korean; the agent's words stay its own.
TEST(RecordText, TheWindowsWordsAreKorean) {
  struct Case {
    const char* entry;
    ReadableEntry korean;
  };
  const Case cases[] = {
      {R"({"at":1,"event":"started","runtime_kind":"claude_code","cwd":"/w"})", {1, "status", "시작: Claude Code · /w"}},
      {R"({"at":2,"event":"status","status":"waiting_for_approval"})", {2, "status", "상태: 승인 대기"}},
      {R"({"at":3,"event":"handoff","status":"failed","error":"expect가 없습니다"})",
       {3, "handoff", "Claude Desktop 인계: 실패: expect가 없습니다"}},
      {R"({"at":4,"event":"ended","status":"cancelled","ended_by":"pause"})",
       {4, "ended", "끝남: 취소됨 (일시 중지(지금 중지)로 중지됐습니다)"}},
      {R"({"at":5,"event":"omitted","bytes":1024})", {5, "omitted", "… 기록 1024바이트를 여기서 뺐습니다 …"}},
      {R"({"at":6,"agent":{"type":"result","is_error":false}})", {6, "note", "에이전트가 끝냈습니다"}},
      {R"({"at":7,"agent":{"method":"item/completed","params":{"item":{"type":"commandExecution","command":"ls"}}}})",
       {7, "tool", "명령 ls"}},
      {R"({"at":8,"agent":{"type":"assistant","message":{"content":[{"type":"text","text":"done it"}]}}})",
       {8, "message", "done it"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_THAT(readable_entries(base::Json::parse(c.entry), RecordLanguage::korean), ::testing::ElementsAre(c.korean));
  }
  // The terminal keeps its English.
  EXPECT_THAT(readable_entries(base::Json::parse(cases[1].entry)),
              ::testing::ElementsAre(ReadableEntry{2, "status", "status: waiting_for_approval"}));
}

// (Control characters in what the terminal prints are base::terminal_safe's, tested there.)
TEST(RecordText, OneLineCutsOnCharacters) {
  EXPECT_EQ(one_line("가나\n다라", 4), "가나 다…");
  EXPECT_EQ(one_line("abc", 3), "abc");
}

}  // namespace
}  // namespace app_lib::runner
