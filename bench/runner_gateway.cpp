// The runner benchmark's gateway (bench/runner_bench.sh): the stand-in gateway on a fixed
// port with three tokens. Once all three connections are open it prints "READY", keeps
// them idle for the given seconds and prints "IDLE DONE"; then it sends jobs one after
// another on the first connection and measures job sent -> first event, and the stand-in
// agent's last output -> the job's terminal event (the agent notes the time of its last
// line in the work folder); then one long job and the spacing of its events. Figures go
// to standard output.
//
//   runner_gateway <port> <work folder> <idle seconds> <jobs> <cadence seconds>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_gateway.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string session_id(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

std::vector<app_lib::fakes::GatewayEvent> events_for(const std::vector<app_lib::fakes::GatewayEvent>& events,
                                                     const std::string& id) {
  std::vector<app_lib::fakes::GatewayEvent> out;
  for (const auto& e : events) {
    if (e.text.find(id) != std::string::npos) out.push_back(e);
  }
  return out;
}

bool terminal(const app_lib::fakes::GatewayEvent& e) {
  const auto json = nlohmann::json::parse(e.text);
  const std::string s = json.value("status", "");
  return s == "succeeded" || s == "failed" || s == "cancelled";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace app_lib::fakes;
  if (argc != 6) {
    std::cerr << "usage: runner_gateway <port> <work folder> <idle seconds> <jobs> <cadence seconds>\n";
    return 2;
  }
  FakeGatewayOptions options;
  options.port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  options.tokens = {"tsk_bench", "tok_a", "tok_b"};
  const std::string work = argv[2];
  const int idle_seconds = std::atoi(argv[3]);
  const int jobs = std::atoi(argv[4]);
  const int cadence_seconds = std::atoi(argv[5]);
  FakeGateway gw(options);
  if (!gw.wait_open_total(3, 60s)) {
    std::cout << "ERROR the device did not open three connections" << std::endl;
    return 1;
  }
  std::cout << "READY" << std::endl;
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  std::cout << "IDLE DONE" << std::endl;

  std::vector<double> latency_ms;
  std::vector<double> end_ms;
  for (int n = 0; n < jobs; ++n) {
    const std::string id = session_id(n + 1);
    const auto sent = Clock::now();
    gw.send_text("tsk_bench", job_message(id, "claude_code", "lease", "timed-success", work));
    // The predicates see the events under the gateway's lock: they must not call it.
    if (!gw.wait_events([&](const auto& events) { return !events_for(events, id).empty(); }, 30s)) {
      std::cout << "ERROR no event for job " << n << std::endl;
      return 1;
    }
    latency_ms.push_back(std::chrono::duration<double, std::milli>(events_for(gw.events(), id).front().at - sent).count());
    if (!gw.wait_events([&](const auto& events) {
          const auto ev = events_for(events, id);
          return !ev.empty() && terminal(ev.back());
        }, 30s)) {
      std::cout << "ERROR job " << n << " did not end" << std::endl;
      return 1;
    }
    // The terminal event's arrival on the wall clock, which the agent's note is on.
    const auto terminal_at = events_for(gw.events(), id).back().at;
    const auto wall_now = std::chrono::system_clock::now();
    const auto wall_terminal = wall_now - std::chrono::duration_cast<std::chrono::system_clock::duration>(Clock::now() - terminal_at);
    long long noted_ns = 0;
    std::ifstream note(work + "/last-output-" + id);
    if (!(note >> noted_ns)) {
      std::cout << "ERROR no last-output note for job " << n << std::endl;
      return 1;
    }
    const auto noted = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(noted_ns)));
    end_ms.push_back(std::chrono::duration<double, std::milli>(wall_terminal - noted).count());
  }
  std::printf("first_event_ms median %.2f p99 %.2f over %d jobs\n", percentile(latency_ms, 0.5),
              percentile(latency_ms, 0.99), jobs);
  std::printf("job_end_ms median %.2f p99 %.2f over %d jobs\n", percentile(end_ms, 0.5), percentile(end_ms, 0.99),
              jobs);

  const std::string long_id = session_id(100000);
  gw.send_text("tsk_bench", job_message(long_id, "claude_code", "lease", "sleep", work));
  std::this_thread::sleep_for(std::chrono::seconds(cadence_seconds));
  const auto events = events_for(gw.events(), long_id);
  std::vector<double> deviation_ms;
  double sum = 0;
  for (std::size_t i = 1; i < events.size(); ++i) {
    const double gap = std::chrono::duration<double, std::milli>(events[i].at - events[i - 1].at).count();
    sum += gap;
    deviation_ms.push_back(std::abs(gap - 1000.0));
  }
  if (deviation_ms.empty()) {
    std::cout << "ERROR the long job sent fewer than two events" << std::endl;
    return 1;
  }
  std::printf("cadence_ms mean %.2f p99_deviation %.2f over %zu intervals\n", sum / static_cast<double>(deviation_ms.size()),
              percentile(deviation_ms, 0.99), deviation_ms.size());
  std::cout << "DONE" << std::endl;
  return 0;
}
