#include "base/program_module.h"

#include <dlfcn.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>

#include "base/service_settings.h"

// The installation's private library folder relative to its program folder
// ("../lib/<triplet>/teskaron"), written by the build.
#ifndef TESKARON_MODULE_RELATIVE_DIR
#error "TESKARON_MODULE_RELATIVE_DIR is set by the build"
#endif

namespace app_lib::base {

namespace fs = std::filesystem;

namespace {

struct ModuleFolder {
  std::mutex mutex;
  std::optional<fs::path> folder;
};

ModuleFolder& module_folder() {
  static ModuleFolder* f = new ModuleFolder();  // never destroyed: read by threads at exit
  return *f;
}

}  // namespace

std::vector<fs::path> program_module_paths(const fs::path& program, std::string_view file) {
  const fs::path dir = program.parent_path();
  return {dir / file, (dir / TESKARON_MODULE_RELATIVE_DIR / file).lexically_normal()};
}

std::vector<fs::path> program_module_paths(std::string_view file) {
  {
    auto& f = module_folder();
    std::lock_guard lock(f.mutex);
    if (f.folder) return {*f.folder / file};
  }
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !program.is_absolute()) return {};
  return program_module_paths(program, file);
}

void set_program_module_folder(fs::path folder) {
  auto& f = module_folder();
  std::lock_guard lock(f.mutex);
  f.folder = std::move(folder);
}

Result<OpenedModule> open_program_module(const std::vector<fs::path>& candidates, std::string_view file,
                                         const char* entry_name) {
  const fs::path* chosen = nullptr;
  std::string looked;
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (fs::exists(candidate, ec)) {
      chosen = &candidate;
      break;
    }
    looked += (looked.empty() ? "" : ", ") + candidate.string();
  }
  if (!chosen) return fail("no " + std::string(file) + " (looked for " + looked + ")");

  const std::string path = chosen->string();
  // Every symbol resolved now, so that a module that does not fit this program fails here
  // rather than later in the middle of a call. Never closed: what a module sets up in the
  // process (a toolkit, a library's global state) cannot be taken down again.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();  // names the file
    return fail(why ? std::string(why) : path + ": dlopen failed");
  }
  void* entry = ::dlsym(handle, entry_name);
  if (!entry) return fail(path + ": no entry point " + entry_name);
  return OpenedModule{.path = path, .entry = entry};
}

Status check_module_table(const std::string& path, bool present, int table_abi, const char* table_version,
                          int abi, bool complete) {
  if (present && table_abi == abi && table_version != nullptr && std::strcmp(table_version, kVersion) == 0 &&
      complete) {
    return {};
  }
  return fail(path + ": built for another version of the program (" +
              (present && table_version != nullptr ? table_version : "unknown") + ", this is " + kVersion + ")");
}

}  // namespace app_lib::base
