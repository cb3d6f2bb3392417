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

// Whether a module's table, read from the module at `path`, fits this program: the table's
// own `abi` is `abi`, its `version` is this build's (kVersion), and `complete` (its
// functions are all there). Otherwise "<path>: built for another version of the program
// (<version>, this is <kVersion>)".
Status check_module_table(const std::string& path, bool present, int table_abi, const char* table_version,
                          int abi, bool complete);

// A module whose entry point gives its table (`const Table* entry()`), every table
// beginning with `int abi` and `const char* version`: opens it as above and accepts the
// table only when check_module_table does, `complete` deciding whether its functions are
// all set (unset: they are).
template <class Table>
Result<const Table*> open_program_module(const std::vector<std::filesystem::path>& candidates,
                                         std::string_view file, const char* entry_name, int abi,
                                         bool (*complete)(const Table& table) = nullptr) {
  auto opened = open_program_module(candidates, file, entry_name);
  if (!opened) return opened.failure();
  const Table* table = reinterpret_cast<const Table* (*)()>(opened->entry)();
  const bool present = table != nullptr;
  if (auto fits = check_module_table(opened->path, present, present ? table->abi : 0,
                                     present ? table->version : nullptr, abi,
                                     present && (complete == nullptr || complete(*table)));
      !fits) {
    return fits.failure();
  }
  return table;
}

}  // namespace app_lib::base
