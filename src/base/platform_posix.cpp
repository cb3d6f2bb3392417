#include "base/platform.h"

#include "base/errors.h"

#include <fcntl.h>
#include <signal.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

#if defined(__linux__) && !defined(TESKARON_PORTABLE)
#define TESKARON_LINUX_CALLS 1
#elif defined(__APPLE__) && !defined(TESKARON_PORTABLE)
#define TESKARON_APPLE_CALLS 1
#endif

#ifdef TESKARON_LINUX_CALLS
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/time.h>
#endif

namespace app_lib::base {

namespace {

[[maybe_unused]] int close_on_error(int fd) {
  const int err = errno;
  ::close(fd);
  errno = err;
  return -1;
}

}  // namespace

int set_cloexec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) return -1;
  return 0;
}

int set_nonblocking(int fd, bool nonblocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  const int wanted = nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) != 0) return -1;
  return 0;
}

int socket_cloexec_nonblock(int domain, int type, int protocol) {
#ifdef TESKARON_LINUX_CALLS
  return ::socket(domain, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
#else
  const int fd = ::socket(domain, type, protocol);
  if (fd < 0) return -1;
  if (set_cloexec(fd) != 0 || set_nonblocking(fd) != 0) return close_on_error(fd);
  prepare_socket(fd);
  return fd;
#endif
}

int accept_cloexec(int listen_fd) {
#ifdef TESKARON_LINUX_CALLS
  return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
#else
  const int fd = ::accept(listen_fd, nullptr, nullptr);
  if (fd < 0) return -1;
  if (set_cloexec(fd) != 0) return close_on_error(fd);
  // An accepted socket does not inherit the listener's O_NONBLOCK on every system.
  (void)set_nonblocking(fd, false);
  prepare_socket(fd);
  return fd;
#endif
}

int pipe_cloexec(int fds[2]) {
#ifdef TESKARON_LINUX_CALLS
  return ::pipe2(fds, O_CLOEXEC);
#else
  if (::pipe(fds) != 0) return -1;
  if (set_cloexec(fds[0]) != 0 || set_cloexec(fds[1]) != 0) {
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    errno = err;
    return -1;
  }
  return 0;
#endif
}

int send_nosignal_flags() {
#ifdef MSG_NOSIGNAL
  return MSG_NOSIGNAL;
#else
  return 0;
#endif
}

void prepare_socket([[maybe_unused]] int fd) {
#ifdef SO_NOSIGPIPE
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
}

std::string signal_abbrev(int sig) {
#ifdef TESKARON_LINUX_CALLS
  const char* name = ::sigabbrev_np(sig);
  return name != nullptr ? name : "";
#else
  // The signals a child is usually ended by; others are named by number only.
  switch (sig) {
    case SIGHUP: return "HUP";
    case SIGINT: return "INT";
    case SIGQUIT: return "QUIT";
    case SIGILL: return "ILL";
    case SIGTRAP: return "TRAP";
    case SIGABRT: return "ABRT";
    case SIGBUS: return "BUS";
    case SIGFPE: return "FPE";
    case SIGKILL: return "KILL";
    case SIGUSR1: return "USR1";
    case SIGSEGV: return "SEGV";
    case SIGUSR2: return "USR2";
    case SIGPIPE: return "PIPE";
    case SIGALRM: return "ALRM";
    case SIGTERM: return "TERM";
    case SIGCHLD: return "CHLD";
    case SIGCONT: return "CONT";
    case SIGSTOP: return "STOP";
    case SIGTSTP: return "TSTP";
    case SIGXCPU: return "XCPU";
    case SIGSYS: return "SYS";
    default: return "";
  }
#endif
}

int spawn_close_inherited(posix_spawn_file_actions_t* actions,
                          [[maybe_unused]] posix_spawnattr_t* attr, [[maybe_unused]] short* flags) {
#if defined(TESKARON_LINUX_CALLS) && defined(__GLIBC__) && \
    (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  return posix_spawn_file_actions_addclosefrom_np(actions, 3);
#elif defined(TESKARON_APPLE_CALLS)
  *flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  // With that flag only the descriptors named in the actions survive: keep 0-2.
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) {
      if (int rc = posix_spawn_file_actions_addinherit_np(actions, fd); rc != 0) return rc;
    }
  }
  return 0;
#else
  // Every descriptor above 2 that is open now and would survive exec is closed in the
  // child. One opened by another thread after this scan is not seen: descriptors this
  // program makes are close-on-exec from the start, so that affects libraries only.
  rlimit limit{};
  long max_fd = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    max_fd = static_cast<long>(limit.rlim_cur);
  }
  if (max_fd > 65536) max_fd = 65536;
  for (int fd = 3; fd < max_fd; ++fd) {
    const int fd_flags = ::fcntl(fd, F_GETFD);
    if (fd_flags < 0 || (fd_flags & FD_CLOEXEC) != 0) continue;
    if (int rc = posix_spawn_file_actions_addclose(actions, fd); rc != 0) return rc;
  }
  return 0;
#endif
}

#ifdef TESKARON_LINUX_CALLS

namespace {

using Answer = PeerAccountLookup::Answer;

// The two ends of an accepted connection: `client` is the peer's address, `server` ours.
struct Ends {
  sockaddr_storage client{};
  sockaddr_storage server{};
};

// The same address as an IPv6 one (IPv4 as ::ffff:a.b.c.d), for a client whose socket
// is an IPv6 socket connected to an IPv4 address.
sockaddr_in6 as_v6(const sockaddr_storage& s) {
  if (s.ss_family == AF_INET6) return reinterpret_cast<const sockaddr_in6&>(s);
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(s);
  sockaddr_in6 out{};
  out.sin6_family = AF_INET6;
  out.sin6_port = v4.sin_port;
  out.sin6_addr.s6_addr[10] = 0xff;
  out.sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(&out.sin6_addr.s6_addr[12], &v4.sin_addr, 4);
  return out;
}

// Whether a socket in this state, and with this inode, is a full socket that a process still
// holds and that names its owner. A closing connection's remains (a time-wait socket, also
// one the kernel reports in FIN_WAIT2, whose account reads as 0, the super-user) and
// half-open requests carry no owner; nor does a socket its process has closed (inode 0).
bool owned_socket(unsigned state, unsigned long inode) {
  return inode != 0 && state != TCP_TIME_WAIT && state != TCP_LISTEN && state != TCP_SYN_RECV &&
         state != 12 /* NEW_SYN_RECV */;
}

// Whether a whole message starts at `h` within the `left` bytes read: what NLMSG_OK checks,
// without the macro's comparison of the header's unsigned length with a signed count, which
// clang refuses with warnings as errors.
bool whole_message(const nlmsghdr* h, int left) {
  return left >= static_cast<int>(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) &&
         h->nlmsg_len <= static_cast<unsigned>(left);
}

// Asks for the one socket whose local end is `ends.client` and whose remote end is
// `ends.server`, in `family`. found / failed (with ENOENT-like "not found" as failed).
Answer ask_netlink(int nl, unsigned seq, int family, const Ends& ends, int* err) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = seq;
  request.body.sdiag_family = static_cast<std::uint8_t>(family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  inet_diag_sockid& id = request.body.id;
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (family == AF_INET) {
    const auto& c = reinterpret_cast<const sockaddr_in&>(ends.client);
    const auto& s = reinterpret_cast<const sockaddr_in&>(ends.server);
    id.idiag_sport = c.sin_port;
    id.idiag_dport = s.sin_port;
    std::memcpy(id.idiag_src, &c.sin_addr, 4);
    std::memcpy(id.idiag_dst, &s.sin_addr, 4);
  } else {
    const sockaddr_in6 c = as_v6(ends.client);
    const sockaddr_in6 s = as_v6(ends.server);
    id.idiag_sport = c.sin6_port;
    id.idiag_dport = s.sin6_port;
    std::memcpy(id.idiag_src, &c.sin6_addr, 16);
    std::memcpy(id.idiag_dst, &s.sin6_addr, 16);
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(nl, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    *err = errno;
    return {.kind = Answer::Kind::failed, .detail = "socket diagnostics: " + errno_text(errno)};
  }
  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    const ssize_t n = ::recv(nl, buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return {.kind = Answer::Kind::failed, .detail = "socket diagnostics: " + errno_text(errno)};
    }
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); whole_message(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != seq) continue;  // an answer to an earlier, abandoned question
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        *err = e->error < 0 ? -e->error : e->error;
        return {.kind = Answer::Kind::failed,
                .detail = "socket diagnostics: " + errno_text(*err)};
      }
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
          h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        *err = 0;
        if (!owned_socket(m->idiag_state, m->idiag_inode)) {
          return {.kind = Answer::Kind::failed, .detail = "the client's socket is closing"};
        }
        return {.kind = Answer::Kind::found, .uid = m->idiag_uid, .detail = {}};
      }
      if (h->nlmsg_type == NLMSG_DONE) {
        *err = ENOENT;
        return {.kind = Answer::Kind::failed, .detail = "socket diagnostics: " + errno_text(ENOENT)};
      }
    }
  }
}

// The address as /proc/net/tcp or tcp6 prints it: the raw 32-bit words in hex, then the
// port.
std::string proc_text(const sockaddr_storage& s, bool v6) {
  char out[64];
  if (!v6) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(s);
    std::uint32_t word;
    std::memcpy(&word, &a.sin_addr, 4);
    std::snprintf(out, sizeof out, "%08X:%04X", word, ntohs(a.sin_port));
    return out;
  }
  const sockaddr_in6 a = as_v6(s);
  std::uint32_t w[4];
  std::memcpy(w, &a.sin6_addr, 16);
  std::snprintf(out, sizeof out, "%08X%08X%08X%08X:%04X", w[0], w[1], w[2], w[3], ntohs(a.sin6_port));
  return out;
}

Answer ask_proc(const Ends& ends) {
  std::string why = "no socket in the tables";
  for (const bool v6 : {false, true}) {
    if (v6 == false && ends.client.ss_family != AF_INET) continue;
    std::ifstream table(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    if (!table) {
      why = std::string("cannot read /proc/net/") + (v6 ? "tcp6" : "tcp");
      continue;
    }
    const std::string local = proc_text(ends.client, v6);
    const std::string remote = proc_text(ends.server, v6);
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
      char l[64], r[64];
      unsigned state = 0, uid = 0;
      unsigned long inode = 0;
      if (std::sscanf(line.c_str(), " %*s %63s %63s %x %*s %*s %*s %u %*s %lu", l, r, &state, &uid, &inode) != 5)
        continue;
      if (local != l || remote != r) continue;
      if (!owned_socket(state, inode)) return {.kind = Answer::Kind::failed, .detail = "the client's socket is closing"};
      return {.kind = Answer::Kind::found, .uid = uid, .detail = {}};
    }
  }
  return {.kind = Answer::Kind::failed, .detail = why};
}

}  // namespace

PeerAccountLookup::~PeerAccountLookup() {
  if (netlink_fd_ >= 0) ::close(netlink_fd_);
}

bool PeerAccountLookup::supported() { return true; }

PeerAccountLookup::Answer PeerAccountLookup::owner_of(int fd) {
  Ends ends;
  socklen_t len = sizeof ends.client;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ends.client), &len) != 0) {
    return {.kind = Answer::Kind::failed, .detail = "getpeername: " + errno_text(errno)};
  }
  len = sizeof ends.server;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ends.server), &len) != 0) {
    return {.kind = Answer::Kind::failed, .detail = "getsockname: " + errno_text(errno)};
  }
  if (ends.client.ss_family != AF_INET && ends.client.ss_family != AF_INET6) {
    return {.kind = Answer::Kind::failed, .detail = "not a TCP/IP connection"};
  }

  std::string netlink_why;
  if (!netlink_refused_) {
    if (netlink_fd_ < 0) {
      netlink_fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
      if (netlink_fd_ >= 0) {
        timeval limit{.tv_sec = 1, .tv_usec = 0};  // the kernel answers at once; never hang
        ::setsockopt(netlink_fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      }
    }
    if (netlink_fd_ < 0) {
      netlink_refused_ = true;
      netlink_why = "socket diagnostics: " + errno_text(errno);
    } else {
      // An IPv4 client first; an IPv6 socket connected to our IPv4 address second.
      for (const int family : {AF_INET, AF_INET6}) {
        if (family == AF_INET && ends.client.ss_family != AF_INET) continue;
        int err = 0;
        Answer answer = ask_netlink(netlink_fd_, ++sequence_, family, ends, &err);
        if (err == 0) return answer;  // found (or found closing)
        if (err == ENOENT) continue;
        netlink_why = answer.detail;
        if (err == EAGAIN || err == EWOULDBLOCK) {
          ::close(netlink_fd_);  // a late answer must not be taken for the next question's
          netlink_fd_ = -1;
        } else if (err == EPERM || err == EACCES || err == EOPNOTSUPP || err == EPROTONOSUPPORT ||
                   err == EINVAL || err == ENOSYS) {
          netlink_refused_ = true;  // this kernel or sandbox does not answer: the tables from now on
        }
        break;
      }
      if (netlink_why.empty()) {
        return {.kind = Answer::Kind::failed, .detail = "the client's socket was not found"};
      }
    }
  }
  Answer from_tables = ask_proc(ends);
  if (from_tables.kind == Answer::Kind::failed && !netlink_why.empty()) {
    from_tables.detail = netlink_why + "; " + from_tables.detail;
  }
  return from_tables;
}

std::optional<unsigned> listening_account(std::uint16_t port) {
  char ipv4_loopback[32], ipv4_any[32], ipv6_any[48], ipv6_mapped[48];
  std::snprintf(ipv4_loopback, sizeof ipv4_loopback, "0100007F:%04X", port);
  std::snprintf(ipv4_any, sizeof ipv4_any, "00000000:%04X", port);
  std::snprintf(ipv6_any, sizeof ipv6_any, "00000000000000000000000000000000:%04X", port);
  std::snprintf(ipv6_mapped, sizeof ipv6_mapped, "0000000000000000FFFF00000100007F:%04X", port);
  constexpr unsigned kListen = 0x0A;
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream table(file);
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
      char l[64];
      unsigned state = 0, uid = 0;
      if (std::sscanf(line.c_str(), " %*s %63s %*s %x %*s %*s %*s %u", l, &state, &uid) != 3) continue;
      if (state != kListen) continue;
      const std::string_view local = l;
      if (local == ipv4_loopback || local == ipv4_any || local == ipv6_any || local == ipv6_mapped) return uid;
    }
  }
  return std::nullopt;
}

#else

std::optional<unsigned> listening_account(std::uint16_t) { return std::nullopt; }

PeerAccountLookup::~PeerAccountLookup() = default;

bool PeerAccountLookup::supported() { return false; }

PeerAccountLookup::Answer PeerAccountLookup::owner_of(int) {
  return {.kind = Answer::Kind::unsupported, .uid = 0, .detail = {}};
}

#endif

bool portable_platform_path() {
#if defined(TESKARON_LINUX_CALLS) || defined(TESKARON_APPLE_CALLS)
  return false;
#else
  return true;
#endif
}

void limit_allocator_arenas(int arenas) {
#if defined(__GLIBC__)
  ::mallopt(M_ARENA_MAX, arenas);
#else
  (void)arenas;
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace app_lib::base
