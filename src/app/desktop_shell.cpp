#include "app/desktop_shell.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/log.h"
#include "base/service_settings.h"

// The installation's private library folder relative to its program folder
// ("../lib/teskaron"), written by the build.
#ifndef TESKARON_SHELL_MODULE_RELATIVE_DIR
#error "TESKARON_SHELL_MODULE_RELATIVE_DIR is set by the build"
#endif

namespace app_lib {

namespace fs = std::filesystem;

namespace {

bool set_and_not_empty(const char* value) { return value != nullptr && *value != '\0'; }

}  // namespace

std::vector<fs::path> desktop_shell_module_paths(const fs::path& program) {
  const fs::path dir = program.parent_path();
  return {dir / kDesktopShellModule,
          (dir / TESKARON_SHELL_MODULE_RELATIVE_DIR / kDesktopShellModule).lexically_normal()};
}

DesktopShellLoader::Options DesktopShellLoader::Options::from_process() {
  Options options;
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && program.is_absolute()) options.candidates = desktop_shell_module_paths(program);
  options.display = set_and_not_empty(std::getenv("DISPLAY")) || set_and_not_empty(std::getenv("WAYLAND_DISPLAY"));
  return options;
}

DesktopShellLoader::DesktopShellLoader(Options options) : options_(std::move(options)) {}

base::Result<const app_ui::ShellModule*> DesktopShellLoader::open() {
  if (module_) return module_;
  if (!open_error_.empty()) return base::fail(open_error_);
  auto failed = [this](std::string why) -> base::Result<const app_ui::ShellModule*> {
    open_error_ = std::move(why);
    return base::fail(open_error_);
  };

  const fs::path* chosen = nullptr;
  std::string looked;
  for (const auto& candidate : options_.candidates) {
    std::error_code ec;
    if (fs::exists(candidate, ec)) {
      chosen = &candidate;
      break;
    }
    looked += (looked.empty() ? "" : ", ") + candidate.string();
  }
  if (!chosen) return failed("no " + std::string(kDesktopShellModule) + " (looked for " + looked + ")");

  const std::string path = chosen->string();
  // Every symbol resolved now, so that a module that does not fit this program fails
  // here rather than later in the middle of a call. Never closed (see the header).
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();  // names the file
    return failed(why ? why : path + ": dlopen failed");
  }
  auto entry = reinterpret_cast<app_ui::ShellModuleEntry>(::dlsym(handle, app_ui::kShellModuleEntry));
  if (!entry) return failed(path + ": no entry point " + app_ui::kShellModuleEntry);
  const app_ui::ShellModule* module = entry();
  if (!module || module->abi != app_ui::kShellModuleAbi || !module->version ||
      std::strcmp(module->version, base::kVersion) != 0 || !module->make_shell ||
      !module->restart_process) {
    return failed(path + ": built for another version of the program (" +
                  (module && module->version ? module->version : "unknown") + ", this is " + base::kVersion + ")");
  }
  module_ = module;
  return module_;
}

app_ui::ShellFactory DesktopShellLoader::factory() {
  return [this](const app_ui::ShellEnvironment& environment) -> base::Result<std::unique_ptr<app_ui::Shell>> {
    if (!options_.display) return base::fail("no display (DISPLAY and WAYLAND_DISPLAY are unset)");
    auto module = open();
    if (!module) {
      base::log_warn(app_ui::kLogTarget,
                     "teskaron runner: the desktop shell could not be loaded, so there is no window or tray: " +
                         module.error());
      return base::fail("desktop shell not loaded");
    }
    return (*module)->make_shell(environment, [this] { restart_requested_ = true; });
  };
}

bool DesktopShellLoader::restart_requested() const { return restart_requested_.load(); }

void DesktopShellLoader::restart_process(int argc, char** argv) const {
  if (module_) module_->restart_process(argc, argv);
}

}  // namespace app_lib
