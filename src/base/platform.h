// The few system calls that differ between the platforms: descriptors created
// close-on-exec in one step, the name of a signal, and closing every inherited
// descriptor in a spawned child. Linux and macOS have calls of their own; every other
// system (and Linux built with TESKARON_PORTABLE) takes the plain POSIX path.
// May be called from any thread.
#pragma once

#include <spawn.h>

#include <string>

namespace app_lib::base {

// socket(2), accept(2) and pipe(2) whose descriptors are close-on-exec (and, for the
// socket, non-blocking). -1 with errno on failure. On the POSIX path the flag is set
// right after creation, so a child spawned by another thread in that instant could
// inherit the descriptor — which the spawn's own closing (below) still prevents.
int socket_cloexec_nonblock(int domain, int type, int protocol);
int accept_cloexec(int listen_fd);
int pipe_cloexec(int fds[2]);

// Flags for send(2) on a socket whose peer may have gone: no SIGPIPE where the platform
// allows it (the program also ignores SIGPIPE).
int send_nosignal_flags();
// Sets what send_nosignal_flags cannot say on this platform, once per socket.
void prepare_socket(int fd);

// "KILL" for SIGKILL; empty when unknown.
std::string signal_abbrev(int sig);

// Makes the spawn close every descriptor above 2 in the child (whatever the parent has
// open, close-on-exec or not), or says in the attributes that only 0-2 are inherited.
// Returns 0 or an errno value.
int spawn_close_inherited(posix_spawn_file_actions_t* actions, posix_spawnattr_t* attr,
                          short* flags);

// Whether this build takes the plain POSIX path (for tests that name it).
bool portable_platform_path();

}  // namespace app_lib::base
