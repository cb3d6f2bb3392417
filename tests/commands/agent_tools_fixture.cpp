#include "agent_tools_fixture.h"

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace app_lib::commands {

namespace fs = std::filesystem;

AgentToolsTest::AgentToolsTest() {
  home_ = dir_.path() / "home";
  bin_ = dir_.path() / "bin";
  fs::create_directories(home_);
  fs::create_directories(bin_);
  const char* fakes = std::getenv("TESKARON_FAKES_DIR");
  if (fakes == nullptr) throw std::runtime_error("TESKARON_FAKES_DIR is not set");
  fs::create_symlink(fs::path(fakes) / "fake_mcp.sh", bin_ / "fake_mcp.sh");
}

// Throws when the link already exists, so a repeated install needs the old link removed first. The
// variable is used unchecked because the constructor has already thrown if it is unset.
void AgentToolsTest::install(const std::string& tool) {
  fs::create_symlink(fs::path(std::getenv("TESKARON_FAKES_DIR")) / tool, bin_ / tool);
}

AgentTools AgentToolsTest::tools() const {
  AgentTools t;
  t.env.path = bin_.string();
  t.env.home = home_.string();
  t.env.fixed_dirs = {};
  t.env.applications_dir = (dir_.path() / "Applications").string();
  t.cloud_mcp_url = kCloudUrl;
  t.legacy_mcp_address = address_without_scheme(kLegacyUrl);
  t.check_limit = check_limit_;
  t.children = children_;
  return t;
}

// For example, state("codex", "login.pid") is home/fake-mcp/codex.login.pid.
fs::path AgentToolsTest::state(const std::string& tool, const std::string& name) const {
  return home_ / "fake-mcp" / (tool + "." + name);
}

void AgentToolsTest::registered(const std::string& tool, const std::string& url,
                                const std::string& status) {
  fs::create_directories(home_ / "fake-mcp");
  testing::write_file(state(tool, "url"), url);
  // An empty status writes nothing and leaves an earlier status file in place.
  if (!status.empty()) testing::write_file(state(tool, "status"), status);
}

void AgentToolsTest::misbehave(const std::string& tool, const std::string& step,
                               const std::string& mode) {
  fs::create_directories(home_ / "fake-mcp");
  testing::write_file(state(tool, step), mode + "\n");
}

std::vector<std::string> AgentToolsTest::log_lines(const std::string& tool) const {
  std::vector<std::string> out;
  // A missing log simply gives an empty list, which is how "nothing was run" shows up.
  std::ifstream in(state(tool, "log"));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> AgentToolsTest::invocations(const std::string& tool) const {
  std::vector<std::string> out;
  // "mcp list --json|cwd=/h|stdin=/dev/null" becomes "mcp list --json". A line without a bar is
  // kept whole, since substr accepts npos as a length.
  for (const auto& line : log_lines(tool)) out.push_back(line.substr(0, line.find('|')));
  return out;
}

pid_t AgentToolsTest::wait_for_pid(const fs::path& file) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline) {
    // The file is reopened on each pass because it may not exist yet or may still be empty.
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "no process id in " << file;
  return 0;
}

bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content;
  if (!std::getline(stat, content)) return false;
  // The program name stands in parentheses and may contain one itself, so the last one counts. In
  // "41 (a) b) Z 1" it is at index 8, and index 10 holds the state Z, a zombie.
  const auto close = content.rfind(')');
  return close != std::string::npos && close + 2 < content.size() && content[close + 2] != 'Z';
}

bool wait_until_gone(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!process_alive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace app_lib::commands
