#include "app/run.h"

#if TESKARON_HAVE_GTK
#include "gtk_shell/gtk_shell.h"
#endif

int main(int argc, char** argv) {
#if TESKARON_HAVE_GTK
  const int code = app_lib::run(argc, argv, &app_lib::gtk_shell::make_gtk_shell);
  // The page asked for a restart: everything has stopped, start again in this process.
  if (app_lib::gtk_shell::restart_requested()) app_lib::gtk_shell::restart_process(argc, argv);
  return code;
#else
  return app_lib::run(argc, argv);
#endif
}
