// A process killed while it writes the configuration never leaves a partial file.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <random>
#include <thread>

#include "daemon/config.h"
#include "daemon/daemon.h"
#include "support/test_support.h"

extern char** environ;

namespace app_lib::daemon {
namespace {

namespace fs = std::filesystem;

TEST(PersistCrash, KilledWriterLeavesOldOrNewRecord) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "daemon.json";
  std::mt19937 rng(12345);
  int kills_mid_run = 0;
  int kills_mid_write = 0;  // rounds that left an unfinished temporary file behind
  for (int round = 0; round < 200; ++round) {
    std::string prog = PERSIST_LOOP_PATH, arg = path.string();
    char* argv[] = {prog.data(), arg.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv, environ), 0);
    // Wait until it has replaced the file twice (a new inode each time), which gives the
    // length of one write cycle; then kill it at a random moment within the next cycle.
    const auto inode_now = [&] {
      struct stat st{};
      return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    const auto wait_for_new_inode = [&](ino_t seen) {
      for (int i = 0; i < 100000 && inode_now() == seen; ++i) std::this_thread::sleep_for(std::chrono::microseconds(50));
      return inode_now();
    };
    const auto first = wait_for_new_inode(inode_now());
    const auto t0 = std::chrono::steady_clock::now();
    wait_for_new_inode(first);
    const auto cycle_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
    std::uniform_int_distribution<long> delay_us(0, std::max<long>(cycle_us, 1));
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status)) ++kills_mid_run;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      if (e.path().filename() != "daemon.json") {
        ++kills_mid_write;
        fs::remove(e.path());
      }
    }

    auto decoded = decode_config(testing::read_file(path));
    ASSERT_TRUE(decoded.ok()) << "round " << round << ": " << decoded.error();
    ASSERT_TRUE(decoded->device_name == "old" || decoded->device_name == "new");
    ASSERT_EQ(decoded->tokens.size(), 400u);
    const char fill = decoded->device_name == "old" ? 'x' : 'y';
    ASSERT_EQ(decoded->tokens.begin()->second, "tsk_" + std::string(43, fill));
  }
  EXPECT_EQ(kills_mid_run, 200);
  EXPECT_GT(kills_mid_write, 0) << "no kill landed inside a write; the test proves nothing";

  // Loading afterwards sweeps the temporary files of interrupted writes.
  testing::write_file(dir.path() / "daemon.json.tmp-AbC123", "{}");
  auto d = Daemon::load(dir.path());
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename(), "daemon.json");
  }
  EXPECT_EQ(d->snapshot().tokens.size(), 400u);
}

}  // namespace
}  // namespace app_lib::daemon
