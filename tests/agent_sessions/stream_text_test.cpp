#include "agent_sessions/stream_text.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

namespace app_lib::agent_sessions {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8Lossy, ReplacesEachInvalidSequence) {
  EXPECT_EQ(utf8_lossy("abc 가"), "abc 가");
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a" + kFffd + "b");
  // A truncated three-byte character is one maximal invalid sequence.
  EXPECT_EQ(utf8_lossy("\xEA\xB0"
                       "x"),
            kFffd + "x");
  EXPECT_EQ(utf8_lossy("\xEA\xB0"), kFffd);
  // Surrogates and overlong forms are invalid byte by byte.
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), kFffd + kFffd + kFffd);
  EXPECT_EQ(utf8_lossy("\xC0\xAF"), kFffd + kFffd);
}

TEST(Utf8ChunkDecoder, KeepsCharactersSplitAcrossChunks) {
  const std::string text = "가나다";  // 9 bytes
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    Utf8ChunkDecoder d;
    std::string out = d.push(text.substr(0, cut));
    out += d.push(text.substr(cut));
    out += d.finish();
    EXPECT_EQ(out, text) << cut;
  }
  Utf8ChunkDecoder d;
  EXPECT_EQ(d.push("a\xEA"), "a");
  EXPECT_EQ(d.finish(), kFffd);  // an incomplete character at the end of the stream
  EXPECT_EQ(d.push("\xFF\xEA\xB0"), kFffd);
  EXPECT_EQ(d.push("x"), kFffd + "x");
}

class LineReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }

  // Writes `data` into a pipe, closes it, and reads every line.
  std::vector<std::string> lines_of(const std::string& data, std::string* error = nullptr) {
    auto pipe = base::make_pipe();
    EXPECT_TRUE(pipe);
    EXPECT_LT(data.size(), 60000u);  // fits the pipe buffer
    EXPECT_TRUE(pipe->write_end.write_all(data));
    pipe->write_end.reset();
    LineReader reader(std::move(pipe->read_end));
    std::vector<std::string> lines;
    for (;;) {
      auto line = reader.next_line();
      if (!line) {
        if (error) *error = line.error();
        break;
      }
      if (!*line) break;
      lines.push_back(**line);
    }
    return lines;
  }
};

TEST_F(LineReaderTest, SplitsLines) {
  using V = std::vector<std::string>;
  EXPECT_EQ(lines_of("a\nb\r\n\nlast"), (V{"a", "b", "", "last"}));
  EXPECT_EQ(lines_of("a\n"), (V{"a"}));
  EXPECT_EQ(lines_of(""), V{});
  EXPECT_EQ(lines_of("x\r"), (V{"x\r"}));
  const std::string long_line(20000, 'q');  // longer than the read buffer
  EXPECT_EQ(lines_of(long_line + "\n" + long_line), (V{long_line, long_line}));
}

TEST_F(LineReaderTest, InvalidUtf8IsAnError) {
  std::string error;
  EXPECT_EQ(lines_of("ok\n\xFF\xFE\nnever\n", &error), std::vector<std::string>{"ok"});
  EXPECT_EQ(error, "stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace app_lib::agent_sessions
