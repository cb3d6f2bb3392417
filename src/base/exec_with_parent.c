/* teskaron-exec-with-parent <parent pid> <program> [arguments...]
 *
 * Runs <program> so that it ends with the process that started this helper: on Linux it
 * asks for SIGKILL when its parent ends (the death signal, which an exec keeps), then
 * makes sure the parent has not already ended in the meantime, then execs the program
 * with the arguments, the environment, the descriptors and the working folder it was
 * given. posix_spawn runs no code of the caller in the child; this is that code.
 *
 * Exits with 2 on a wrong command line, 125 when the parent is no longer the process
 * named (nothing is run: nobody is left to follow the program), 127 when the program
 * cannot be run.
 */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

int main(int argc, char** argv) {
  if (argc < 3) {
    fputs("usage: teskaron-exec-with-parent <parent pid> <program> [arguments...]\n", stderr);
    return 2;
  }
  char* end = NULL;
  errno = 0;
  const long parent = strtol(argv[1], &end, 10);
  if (errno != 0 || end == argv[1] || *end != '\0' || parent <= 1) {
    fprintf(stderr, "teskaron-exec-with-parent: not a parent process id: %s\n", argv[1]);
    return 2;
  }
#if defined(__linux__)
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    fprintf(stderr, "teskaron-exec-with-parent: prctl: %s\n", strerror(errno));
    return 127;
  }
#endif
  /* A parent that ended before the death signal was set has left this process to
   * another (init, or a subreaper): the signal would never come. */
  if (getppid() != (pid_t)parent) return 125;
  execv(argv[2], argv + 2);
  fprintf(stderr, "teskaron-exec-with-parent: %s: %s\n", argv[2], strerror(errno));
  return 127;
}
