// The desktop shell, loaded when it is used. The program links no GUI toolkit: a launch
// that is going to show a window (no --headless, a display present) opens the shell's
// module (teskaron-gtk.so, see app_ui/shell_module.h) and builds the shell through it; a
// headless launch never loads it. A module that is missing or cannot be opened leaves the
// program headless, with one warning record that says why.
//
// Where the module is looked for is fixed when the program is built: beside the program
// (the build tree) and in the installation's private library folder, found from the
// program's own folder (bin/../lib/<triplet>/teskaron on Debian). Nothing in the
// environment chooses code to load.
//
// Thread contract: used on the main thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "app_ui/shell.h"
#include "app_ui/shell_module.h"
#include "base/result.h"

namespace app_lib {

// The file name of the module.
inline constexpr const char* kDesktopShellModule = "teskaron-gtk.so";

// The places the module is looked for, in order, for a program at `program` (absolute).
std::vector<std::filesystem::path> desktop_shell_module_paths(const std::filesystem::path& program);

class DesktopShellLoader {
 public:
  struct Options {
    // The module's possible paths, in order; the first that exists is opened.
    std::vector<std::filesystem::path> candidates;
    // Whether a display is there to open windows on.
    bool display = false;

    // This process: its own executable's paths; DISPLAY or WAYLAND_DISPLAY set.
    static Options from_process();
  };

  explicit DesktopShellLoader(Options options);
  // The module stays loaded: a GUI toolkit cannot be unloaded from a process.
  ~DesktopShellLoader() = default;
  DesktopShellLoader(const DesktopShellLoader&) = delete;
  DesktopShellLoader& operator=(const DesktopShellLoader&) = delete;

  // The factory for app_lib::run. Without a display it fails without loading anything;
  // when the module cannot be opened it logs one warning and fails; otherwise it is the
  // module's factory. The loader must outlive the factory.
  app_ui::ShellFactory factory();

  // Opens the module (once; later calls answer the same). The error says which file and why.
  base::Result<const app_ui::ShellModule*> open();

  // Whether a shell this loader built asked for a restart, and the restart itself through
  // the module, when it was opened (returns only when it fails).
  bool restart_requested() const;
  void restart_process(int argc, char** argv) const;

 private:
  Options options_;
  const app_ui::ShellModule* module_ = nullptr;
  std::string open_error_;  // set once opening failed
  std::atomic<bool> restart_requested_{false};  // set by a shell, from any thread
};

}  // namespace app_lib
