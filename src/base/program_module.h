// The program's own loadable modules (shared objects it opens with dlopen when it first
// needs what they carry: the desktop shell, the HTTP client library). Each is looked for
// in places fixed when the program is built: beside the program (the build tree) and in
// the installation's private library folder, found from the program's own folder
// (bin/../lib/<triplet>/teskaron on Debian). Nothing in the environment chooses code to
// load.
//
// A program that does not live where the modules are (a test or benchmark executable in
// the build tree) names their folder once with `set_program_module_folder`, before the
// first module is opened.
//
// Thread contract: any function from any thread. A module, once opened, is never closed.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace app_lib::base {

// The places a module file is looked for, in order, for a program at `program` (absolute).
std::vector<std::filesystem::path> program_module_paths(const std::filesystem::path& program,
                                                        std::string_view file);

// The places for this process: the folder set with set_program_module_folder, else
// those of its own executable (/proc/self/exe); empty when neither is known.
std::vector<std::filesystem::path> program_module_paths(std::string_view file);

// Makes program_module_paths(file) look in `folder` only. For executables outside the
// program's layout (tests, benchmarks); the program itself never calls it.
void set_program_module_folder(std::filesystem::path folder);

// An opened module: its file and the address of its entry point.
struct OpenedModule {
  std::string path;
  void* entry = nullptr;
};

// Opens the first of `candidates` that exists (a broken first one is not skipped for a
// later copy) with every symbol resolved at once, and looks up `entry_name` in it. The
// error names the file and the reason: "no <file> (looked for ...)", the dynamic loader's
// own text, or "<path>: no entry point <entry_name>".
Result<OpenedModule> open_program_module(const std::vector<std::filesystem::path>& candidates,
                                         std::string_view file, const char* entry_name);

}  // namespace app_lib::base
