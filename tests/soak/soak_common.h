// What every part of the soak uses: its constants, the report of failures and counts,
// loopback requests and the statistics of its samples.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_test_client.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_gateway.h"


namespace app_lib::soak {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using app_lib::fakes::FakeCloud;
using app_lib::fakes::FakeGateway;
using app_lib::fakes::FakeGatewayOptions;
using app_lib::testing::TestConnection;

inline constexpr std::uint16_t kDaemonPort = 8791;
inline constexpr std::string_view kStarted = "teskaron daemon started (headless)";
inline constexpr const char* kOrigin = "Origin: http://localhost:3000";
// The soak runs at most four relayed requests at once; the relay's connection cache keeps
// what it opened for them (and one more for a request that was just ending), apart for
// each credential the requests carried: a connection never carries two credentials'.
inline constexpr int kMaxCloudConnectionsPerCredential = 5;
// The loopback server keeps up to eight for its account checks.
inline constexpr int kMaxLookupSockets = 8;

// SIGINT or SIGTERM: the soak ends early, through its last checks and clean-up.
extern volatile std::sig_atomic_t g_stop_requested;

inline double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// ---------------------------------------------------------------------------------------
// Failures and counts

struct Report {
  std::mutex mutex;
  std::vector<std::string> failures;
  std::map<std::string, int> actions;
  std::map<std::string, int> faults;

  void fail(const std::string& what) {
    std::lock_guard lock(mutex);
    failures.push_back(what);
    std::cout << "FAIL: " << what << std::endl;
  }
  void action(const std::string& name) {
    std::lock_guard lock(mutex);
    ++actions[name];
  }
  void fault(const std::string& name) {
    std::lock_guard lock(mutex);
    ++faults[name];
  }
};

// ---------------------------------------------------------------------------------------
// Loopback requests

struct Answer {
  int status = 0;  // 0: no answer
  std::string body;
};

Answer request(const std::string& bytes, std::chrono::milliseconds limit = 10s);

// ---------------------------------------------------------------------------------------
// Statistics

struct Line {
  double slope = 0;   // per minute
  double stderr_ = 0;  // of the slope
  int points = 0;
};

Line fit(const std::vector<std::pair<double, double>>& pts);  // (seconds, value)

// A version 4 UUID from the soak's random source.
std::string uuid_from(std::mt19937_64& rng);

}  // namespace app_lib::soak
