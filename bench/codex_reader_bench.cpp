// Throughput of the Codex app-server reader: one agent message line of N bytes, and a
// stream of N small notifications, each fed through a pipe by a writer thread into the
// session's reader loop (line split, UTF-8 check, JSON parse, message rules). The peer is
// a plain drain of the same bytes from a pipe (read and discard), measured in the same
// run. Both wall time and the reader thread's processor time are shown: on a loaded
// machine the wall time is mostly waiting for the scheduler at every pipe read. Time must
// grow linearly with the size: the processor MB/s at four times the size is compared with
// it (1.0: linear; both sizes are well beyond the processor's caches).
#include <signal.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "agent_sessions/codex_app_server.h"
#include "agent_sessions/codex_session.h"
#include "agent_sessions/sessions.h"
#include "base/subprocess.h"

namespace {

using namespace app_lib;
using Clock = std::chrono::steady_clock;

std::string agent_message(std::size_t bytes) {
  std::string line = R"({"method":"item/completed","params":{"item":{"text":")";
  line.append(bytes, 'a');
  line += R"(","type":"agentMessage"}}})";
  line += '\n';
  return line;
}

std::string notifications(std::size_t count) {
  const std::string one =
      R"({"method":"item/agentMessage/delta","params":{"delta":"다음 단계로 넘어갑니다","itemId":"item-1","threadId":"thread-1","turnId":"turn-1"}})"
      "\n";
  std::string all;
  all.reserve(one.size() * count);
  for (std::size_t i = 0; i < count; ++i) all += one;
  return all;
}

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Seconds {
  double wall = 1e9;  // from the first byte written to the last one consumed
  double cpu = 1e9;   // processor time of the consuming thread alone (no waiting)
  void keep_best(Seconds other) {
    wall = std::min(wall, other.wall);
    cpu = std::min(cpu, other.cpu);
  }
};

// Time to push `data` through a pipe into `consume`, which runs on this thread.
template <class Consume>
Seconds timed(const std::string& data, Consume consume) {
  auto pipe = base::make_pipe();
  if (!pipe) std::abort();
  const auto begin = Clock::now();
  const double cpu_begin = thread_cpu_seconds();
  std::thread writer([&data, fd = std::move(pipe->write_end)]() mutable {
    (void)fd.write_all(data);
  });
  consume(std::move(pipe->read_end));
  const double cpu = thread_cpu_seconds() - cpu_begin;
  writer.join();
  return {std::chrono::duration<double>(Clock::now() - begin).count(), cpu};
}

Seconds reader_seconds(const std::string& data) {
  Seconds best;
  for (int round = 0; round < 3; ++round) {
    agent_sessions::LocalAgentRun run;
    run.kind = "codex_app";
    run.status = "running";
    agent_sessions::LocalAgentProcess process("/work", run);
    best.keep_best(timed(data, [&](base::UniqueFd fd) {
      agent_sessions::run_codex_app_server_reader(process, std::move(fd), "p", "/work");
    }));
    if (process.run.status != "running") std::abort();  // every line was applied
  }
  return best;
}

Seconds drain_seconds(const std::string& data) {
  Seconds best;
  for (int round = 0; round < 3; ++round) {
    best.keep_best(timed(data, [](base::UniqueFd fd) {
      static char buffer[8192];
      for (;;) {
        auto n = fd.read_some(buffer, sizeof buffer);
        if (!n || *n == 0) break;
      }
    }));
  }
  return best;
}

void report(const char* name, const std::string& data, const std::string& four_times) {
  const double mb = data.size() / 1e6, mb_four = four_times.size() / 1e6;
  const Seconds reader = reader_seconds(data), drain = drain_seconds(data);
  const Seconds reader_four = reader_seconds(four_times);
  std::printf("%s, %.1f MB\n", name, mb);
  std::printf("  wall  reader %7.1f MB/s   pipe drain %7.1f MB/s   reader/drain %.3f\n", mb / reader.wall,
              mb / drain.wall, drain.wall / reader.wall);
  std::printf("  cpu   reader %7.1f MB/s   pipe drain %7.1f MB/s   reader/drain %.3f\n", mb / reader.cpu,
              mb / drain.cpu, drain.cpu / reader.cpu);
  std::printf("  four times the size (%.1f MB): cpu reader %.1f MB/s, linearity (MB/s x4 / x1) %.2f\n",
              mb_four, mb_four / reader_four.cpu, (mb_four / reader_four.cpu) / (mb / reader.cpu));
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  report("agent message line", agent_message(10'000'000), agent_message(40'000'000));
  report("100 000 notifications", notifications(100'000), notifications(400'000));
  return 0;
}
