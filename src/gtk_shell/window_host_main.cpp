// teskaron-window: the program's window in a process of its own (see window_host.h). The
// program starts it when the window is first shown; it ends when the window has been
// hidden for a while, or when the program closes its standard input.
#include "gtk_shell/window_host.h"

int main(int argc, char** argv) { return app_lib::gtk_shell::window_host_main(argc, argv); }
