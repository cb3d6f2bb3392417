/* Closes the program's main window as a window manager's close button does: sends
 * WM_DELETE_WINDOW to each viewable top-level window of the given processes (_NET_WM_PID:
 * the program and those under it, as the window has a process of its own) whose role is
 * "main". For bench/window_bench.sh, which hides the window this way.
 * Usage: close_main_window <pid>... Exits 0 when it sent one, 1 otherwise. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static long window_pid(Display* d, Window w) {
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = NULL;
  long pid = -1;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type, &format, &n,
                         &after, &data) == Success &&
      data != NULL && n == 1 && format == 32) {
    pid = (long)*(unsigned long*)data;
  }
  if (data != NULL) XFree(data);
  return pid;
}

static int has_main_role(Display* d, Window w) {
  XTextProperty p = {0};
  int yes = 0;
  if (XGetTextProperty(d, w, &p, XInternAtom(d, "WM_WINDOW_ROLE", False)) && p.value != NULL) {
    yes = p.nitems == 4 && memcmp(p.value, "main", 4) == 0;
    XFree(p.value);
  }
  return yes;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s <pid>...\n", argv[0]);
    return 2;
  }
  Display* d = XOpenDisplay(NULL);
  if (d == NULL) {
    fprintf(stderr, "close_main_window: cannot open the display\n");
    return 2;
  }
  Window root, parent, *children = NULL;
  unsigned count = 0;
  int sent = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
      const long owner = window_pid(d, children[i]);
      int ours = 0;
      for (int p = 1; p < argc; ++p) ours = ours || owner == strtol(argv[p], NULL, 10);
      if (!ours || !has_main_role(d, children[i])) continue;
      XEvent e;
      memset(&e, 0, sizeof e);
      e.xclient.type = ClientMessage;
      e.xclient.window = children[i];
      e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
      e.xclient.format = 32;
      e.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
      e.xclient.data.l[1] = CurrentTime;
      XSendEvent(d, children[i], False, NoEventMask, &e);
      ++sent;
    }
  }
  if (children != NULL) XFree(children);
  XCloseDisplay(d);
  return sent > 0 ? 0 : 1;
}
