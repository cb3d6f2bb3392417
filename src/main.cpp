#include "app/run.h"

#if TESKARON_HAVE_GTK
#include "app/desktop_shell.h"
#endif

int main(int argc, char** argv) {
#if TESKARON_HAVE_GTK
  // The desktop shell is a module, opened only when a window is going to be shown.
  app_lib::DesktopShellLoader desktop(app_lib::DesktopShellLoader::Options::from_process());
  const int code = app_lib::run(argc, argv, desktop.factory());
  // The page asked for a restart: everything has stopped, start again in this process.
  if (desktop.restart_requested()) desktop.restart_process(argc, argv);
  return code;
#else
  return app_lib::run(argc, argv);
#endif
}
