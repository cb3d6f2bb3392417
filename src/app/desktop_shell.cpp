/*
 * Opens the desktop shell's module on first need and builds shells through it. open() keeps its
 * first outcome, either the module pointer or the error text, and repeats it on later calls. A
 * shell that wants a restart only sets an atomic flag through the callback it was given; the owner
 * of the loader has to read restart_requested() and then call restart_process() itself.
 */
#include "app/desktop_shell.h"

#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/program_module.h"
#include "base/service_settings.h"

namespace app_lib {

namespace fs = std::filesystem;

std::vector<fs::path> desktop_shell_module_paths(const fs::path& program) {
  return base::program_module_paths(program, kDesktopShellModule);
}

DesktopShellLoader::Options DesktopShellLoader::Options::from_process() {
  Options options;
  options.candidates = base::program_module_paths(kDesktopShellModule);
  options.display = app_ui::display_available();
  return options;
}

DesktopShellLoader::DesktopShellLoader(Options options) : options_(std::move(options)) {}

base::Result<const app_ui::ShellModule*> DesktopShellLoader::open() {
  if (module_) return module_;
  if (!open_error_.empty()) return base::fail(open_error_);
  // Stores the reason before returning it, so that a later open() answers from open_error_ and
  // does not try the candidates again.
  auto failed = [this](std::string why) -> base::Result<const app_ui::ShellModule*> {
    open_error_ = std::move(why);
    return base::fail(open_error_);
  };

  // The predicate asks for both function pointers because factory() and restart_process() call
  // them without a null check of their own.
  auto module = base::open_program_module<app_ui::ShellModule>(
      options_.candidates, kDesktopShellModule, app_ui::kShellModuleEntry, app_ui::kShellModuleAbi,
      [](const app_ui::ShellModule& m) { return m.make_shell != nullptr && m.restart_process != nullptr; });
  if (!module) return failed(module.error());
  module_ = *module;
  return module_;
}

app_ui::ShellFactory DesktopShellLoader::factory() {
  return [this](const app_ui::ShellEnvironment& environment) -> base::Result<std::unique_ptr<app_ui::Shell>> {
    if (!options_.display) return base::fail(std::string(app_ui::kNoDisplay));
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
