// The few system calls that differ between the platforms: descriptors created
// close-on-exec in one step, the name of a signal, and closing every inherited
// descriptor in a spawned child. Linux and macOS have calls of their own; every other
// system (and Linux built with TESKARON_PORTABLE) takes the plain POSIX path.
// May be called from any thread.
#pragma once

#include <spawn.h>

#include <cstdint>
#include <optional>
#include <string>

namespace app_lib::base {

// socket(2), accept(2) and pipe(2) whose descriptors are close-on-exec (and, for the
// socket, non-blocking). -1 with errno on failure. On the POSIX path the flag is set
// right after creation, so a child spawned by another thread in that instant could
// inherit the descriptor — which the spawn's own closing (below) still prevents.
int socket_cloexec_nonblock(int domain, int type, int protocol);
int accept_cloexec(int listen_fd);
int pipe_cloexec(int fds[2]);

// Sets (or clears) O_NONBLOCK on an open descriptor; sets FD_CLOEXEC on one. 0, or -1
// with errno.
int set_nonblocking(int fd, bool nonblocking = true);
int set_cloexec(int fd);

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

// The memory allocator. With glibc, each thread that allocates while others do gets an
// arena of its own (up to eight per core), and memory freed in an arena mostly stays with
// the process; elsewhere these do nothing.
// Caps the number of arenas; called once at start-up, before other threads exist.
void limit_allocator_arenas(int arenas);
// Hands the allocator's free memory (in every arena) back to the system. Any thread.
void release_free_memory();

// The account that owns the client end of a TCP connection accepted on this machine's
// loopback interface, so that a server can serve its own account alone. Linux asks the
// kernel's socket diagnostics (netlink) for the client's socket by its four addresses
// and reads /proc/net/tcp and tcp6 when netlink is refused. Other systems have no lookup
// here yet (macOS could ask proc_pidinfo/proc_pidfdinfo): the answer is `unsupported`.
// Keeps a netlink socket between calls: one lookup object per thread.
class PeerAccountLookup {
 public:
  struct Answer {
    enum class Kind { found, unsupported, failed };
    Kind kind = Kind::failed;
    unsigned uid = 0;    // with `found`
    std::string detail;  // with `failed`: why the owner is unknown
  };

  PeerAccountLookup() = default;
  ~PeerAccountLookup();
  PeerAccountLookup(const PeerAccountLookup&) = delete;
  PeerAccountLookup& operator=(const PeerAccountLookup&) = delete;

  // `fd` is the accepted (server) end of the connection.
  Answer owner_of(int fd);

  // Whether this build can look the owner up at all.
  static bool supported();

  // Tests: skip netlink and read the /proc tables only.
  void use_proc_tables_only() { netlink_refused_ = true; }

 private:
  int netlink_fd_ = -1;
  bool netlink_refused_ = false;
  unsigned sequence_ = 0;
};

// The account of a socket listening on TCP `port` of the IPv4 loopback address (or of
// every address), which keeps this program from binding it: Linux reads /proc/net/tcp and
// tcp6; nothing elsewhere, or when no such socket is found.
std::optional<unsigned> listening_account(std::uint16_t port);

}  // namespace app_lib::base
