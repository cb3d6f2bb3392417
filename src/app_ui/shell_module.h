// The desktop shell as a loadable module. The program links no GUI toolkit: when it is
// about to show a window it opens the shell's shared object (dlopen) and asks it, through
// one C entry point, for this table. The module is built with the program and resolves
// the core's functions (logging, the shell interface's helpers) from the program itself,
// so there is one copy of the core's state in the process.
//
// Thread contract: the entry point and `make_shell` run on the main thread; the other
// functions as documented below.
#pragma once

#include <functional>
#include <memory>

#include "app_ui/shell.h"
#include "base/result.h"

namespace app_lib::app_ui {

// The name of the module's entry point: `extern "C" const ShellModule* <name>()`.
inline constexpr const char* kShellModuleEntry = "teskaron_shell_module";

// Raised whenever this table or the types it passes change; a module of another build is
// refused.
inline constexpr int kShellModuleAbi = 3;

struct ShellModule {
  int abi = 0;                // kShellModuleAbi of the module's build
  const char* version = "";   // base::kVersion of the module's build
  // Builds the desktop shell (opens the display); an error makes the program run headless.
  // The shell calls `request_restart` (from any thread) when it is asked to restart the
  // program; the caller keeps the answer.
  base::Result<std::unique_ptr<Shell>> (*make_shell)(const ShellEnvironment& environment,
                                                     std::function<void()> request_restart) = nullptr;
  // Starts the program again in this process, after everything has stopped; returns only
  // when that fails.
  void (*restart_process)(int argc, char** argv) = nullptr;
};

using ShellModuleEntry = const ShellModule* (*)();

}  // namespace app_lib::app_ui
