#include "app/desktop_shell.h"

#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/program_module.h"
#include "base/service_settings.h"

namespace app_lib {

namespace fs = std::filesystem;

namespace {

bool set_and_not_empty(const char* value) { return value != nullptr && *value != '\0'; }

}  // namespace

std::vector<fs::path> desktop_shell_module_paths(const fs::path& program) {
  return base::program_module_paths(program, kDesktopShellModule);
}

DesktopShellLoader::Options DesktopShellLoader::Options::from_process() {
  Options options;
  options.candidates = base::program_module_paths(kDesktopShellModule);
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

  auto opened = base::open_program_module(options_.candidates, kDesktopShellModule, app_ui::kShellModuleEntry);
  if (!opened) return failed(opened.error());
  const std::string& path = opened->path;
  const app_ui::ShellModule* module = reinterpret_cast<app_ui::ShellModuleEntry>(opened->entry)();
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
