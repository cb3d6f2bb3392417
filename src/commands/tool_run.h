// Running an agent's command-line tool once and collecting what it prints: the tool runs
// in the home folder with standard input closed, both output pipes are drained together
// (a tool that fills one pipe while the other is being read never blocks), and the child
// is reaped on every path.
//
// Thread contract: may be called from any thread; blocks until the tool has ended, its
// time limit has passed or its registry is stopped.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/subprocess.h"
#include "commands/child_registry.h"

namespace app_lib::commands {

struct ToolRun {
  // None: wait as long as the tool takes (a sign-in takes as long as the user needs).
  std::optional<std::chrono::milliseconds> limit;
  // Where the invocation is counted, and whose stop kills the tool. May be null.
  ChildRegistry* children = nullptr;
  // After the tool has exited, how long output is still collected from programs it
  // started that hold its pipes open (a browser opened by a sign-in, for example).
  std::chrono::milliseconds linger{1000};
  // Bytes kept of each stream; the rest is read and dropped.
  std::size_t max_capture = 8 * 1024 * 1024;
  // Run the tool on a pseudo-terminal instead of pipes: its standard input, output and
  // error are the terminal (nobody types into it), and everything it shows is collected
  // as standard output. For tools that refuse to work without a terminal.
  bool terminal = false;
};

struct ToolOutcome {
  enum class End {
    exited,     // the tool ended by itself; `status` says how
    timed_out,  // killed (with everything it started) when the limit passed
    stopped,    // killed because the registry was stopped, or never started for it
  };
  End end = End::exited;
  std::optional<base::ExitStatus> status;
  std::string out;  // raw bytes of standard output
  std::string err;  // raw bytes of standard error

  // Exited normally with status 0.
  bool success() const { return end == End::exited && status && status->success(); }
};

// Runs `program` with `args` in `home`. Fails only when the tool cannot be started, with
// the system's error text.
// What a terminal showed, as plain text: escape sequences (colours, cursor movement,
// hyperlinks) removed, carriage returns dropped.
std::string terminal_text(std::string_view shown);

base::Result<ToolOutcome> run_tool(const std::filesystem::path& program,
                                   const std::filesystem::path& home,
                                   const std::vector<std::string>& args, const ToolRun& run);

}  // namespace app_lib::commands
