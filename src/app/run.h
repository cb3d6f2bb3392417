// Start-up of the program. Called from main on the main thread.
#pragma once

#include "app_ui/shell.h"

namespace app_lib {

// Builds and runs the application; returns the process exit status. `desktop_shell`
// builds the window-and-tray shell; without it, with --headless, or when it fails (no
// display), the program runs with the headless shell.
int run(int argc, char** argv, const app_ui::ShellFactory& desktop_shell = {});

}  // namespace app_lib
