// Start-up of the program. Called from main on the main thread.
#pragma once

namespace app_lib {

// Builds and runs the application; returns the process exit status.
int run(int argc, char** argv);

}  // namespace app_lib
