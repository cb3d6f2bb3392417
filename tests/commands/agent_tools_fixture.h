// A home folder and a bin folder with the stand-in claude and codex tools, and helpers to
// read what the stand-ins recorded and to tell them to misbehave.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/agent_mcp.h"
#include "support/test_support.h"

namespace app_lib::commands {

inline constexpr const char* kCloudUrl = "https://mcp.teskaron.test/mcp";
inline constexpr const char* kLegacyUrl = "https://legacy.teskaron.test/mcp";

class AgentToolsTest : public ::testing::Test {
 protected:
  AgentToolsTest();

  // Makes `tool` ("claude", "codex") findable on PATH.
  void install(const std::string& tool);
  // Tools with PATH = the bin folder only, the test's service addresses and registry.
  AgentTools tools() const;

  // The stand-in's state in the home folder.
  std::filesystem::path state(const std::string& tool, const std::string& name) const;
  // Registers a URL as if "mcp add" had run; `status` is the sign-in state (see
  // fake_mcp.sh), empty: never signed in.
  void registered(const std::string& tool, const std::string& url, const std::string& status = "");
  // Makes the next runs of `step` misbehave (a mode of fake_mcp.sh).
  void misbehave(const std::string& tool, const std::string& step, const std::string& mode);
  // The argument lists of the recorded invocations, in order.
  std::vector<std::string> invocations(const std::string& tool) const;
  // The whole recorded lines.
  std::vector<std::string> log_lines(const std::string& tool) const;

  // Waits (up to a minute) for a process id file written by a hanging stand-in.
  pid_t wait_for_pid(const std::filesystem::path& file) const;

  testing::TempDir dir_;
  std::filesystem::path home_, bin_;
  std::shared_ptr<ChildRegistry> children_ = std::make_shared<ChildRegistry>();
  std::chrono::milliseconds check_limit_{30'000};
};

// Whether a process is still running (a zombie counts as gone).
bool process_alive(pid_t pid);
// Waits up to a minute for a process to be gone.
bool wait_until_gone(pid_t pid);

}  // namespace app_lib::commands
