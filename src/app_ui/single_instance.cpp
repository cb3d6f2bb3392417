/*
 * Lets one process per lock file act as the running instance and passes later launches to it over
 * a Unix socket. `acquire` decides by a non-blocking flock: the winner replaces the socket and
 * listens, the loser goes through `forward_launch`. After `start`, `serve` handles one peer at a
 * time on the listener thread until `stop` wakes it through a pipe. A sender marks the end of its
 * JSON by shutting its writing side, and the answer ends when the instance closes. The sockets are
 * non-blocking, so the reads and writes of an exchange wait against one deadline.
 */
#include "app_ui/single_instance.h"

#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "app_ui/shell.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/panic.h"
#include "base/platform.h"
#include "base/service_settings.h"

namespace app_lib::app_ui {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// How long one peer may take to deliver its launch.
constexpr std::chrono::milliseconds kPeerLimit{2000};
// `forward_launch` compares the whole answer with these two texts, so both ends depend on the
// exact bytes, newline included.
constexpr std::string_view kAnswer = "ok\n";
constexpr std::string_view kHeadlessAnswer = "ok headless\n";

base::Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The terminating NUL must fit as well, hence >=: with a 108-byte sun_path the longest path
  // accepted is 107 bytes.
  if (text.size() >= sizeof addr.sun_path)
    return base::fail("socket path too long: " + text);
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// Non-blocking, so that a stalled peer shows up as EAGAIN or EINPROGRESS and the waiting is done
// in `wait_for`, where the deadline applies.
base::Result<base::UniqueFd> new_socket() {
  base::UniqueFd fd(base::socket_cloexec_nonblock(AF_UNIX, SOCK_STREAM, 0));
  if (!fd.valid()) return base::fail(base::errno_text(errno));
  return fd;
}

// Whether the peer of a connected Unix socket runs as this user.
bool peer_is_same_user(int fd) {
#if defined(__APPLE__)
  uid_t uid = 0;
  gid_t gid = 0;
  // The kernel supplies the uid, so the peer cannot claim another one in its message. A failed
  // lookup counts as a different user.
  return ::getpeereid(fd, &uid, &gid) == 0 && uid == ::geteuid();
#else
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
#endif
}

// Rounds down to whole milliseconds, so 0.7 ms left gives 0. A deadline already past also gives 0,
// because poll takes a negative time-out as "wait forever".
int millis_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits for `events` on fd until the deadline. False on time-out or error.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The time-out is computed anew on each pass, so a stream of signals cannot stretch the wait
    // past the deadline.
    const int n = ::poll(&p, 1, millis_left(deadline));
    // A hang-up or socket error also counts as ready here; the caller's next call on the
    // descriptor then reports it.
    if (n > 0) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

bool write_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
#ifdef MSG_NOSIGNAL
    // A peer that has closed its end gives EPIPE here instead of a SIGPIPE, whose default action
    // would end the process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
#else
    const ssize_t n = ::send(fd, data.data(), data.size(), 0);
#endif
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The send buffer is full: wait for room and try again. The deadline is looked at only here,
    // so data that fits at once is sent even when no time is left.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd, POLLOUT, deadline)) continue;
    return false;
  }
  return true;
}

// Reads until end of stream. Nothing when the peer sends more than `limit` bytes, fails
// or is too slow.
std::optional<std::string> read_to_end(int fd, std::size_t limit, Clock::time_point deadline) {
  // The shared reader knows no deadline; this callback brings it in.
  auto read = base::read_to_end(fd, limit, [&] { return wait_for(fd, POLLIN, deadline); });
  if (!read) return std::nullopt;
  return std::move(*read);
}

}  // namespace

// Socket and lock always share a folder, which `acquire` relies on: it creates only the lock's
// parent. The runtime folder is shared with other programs, so the names there carry the bundle
// identifier.
InstancePaths InstancePaths::choose(const fs::path& runtime_dir, const fs::path& config_dir) {
  if (!runtime_dir.empty() && runtime_dir.is_absolute()) {
    const std::string base = base::kBundleIdentifier;
    return {runtime_dir / (base + ".sock"), runtime_dir / (base + ".lock")};
  }
  return {config_dir / "instance.sock", config_dir / "instance.lock"};
}

std::string encode_launch(const Launch& launch) {
  base::Json value = base::Json::object();
  value["args"] = launch.args;
  value["cwd"] = launch.cwd;
  return base::to_compact(value);
}

std::optional<Launch> decode_launch(std::string_view text) {
  auto parsed = base::parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& v = *parsed;
  const auto args = v.find("args");
  const auto cwd = v.find("cwd");
  if (args == v.end() || !args->is_array() || cwd == v.end() || !cwd->is_string()) return std::nullopt;
  Launch launch;
  for (const auto& a : *args) {
    // One argument that is not a string rejects the whole launch instead of passing on a shortened
    // list. An empty list is valid.
    if (!a.is_string()) return std::nullopt;
    launch.args.push_back(a.get<std::string>());
  }
  launch.cwd = cwd->get<std::string>();
  return launch;
}

namespace {

// How an attempt to connect can fail: without a socket of our own, or at the connection
// (with its errno: ENOENT or ECONNREFUSED when no instance listens).
enum class ConnectErrc { no_socket = 1, refused };

// One attempt to connect to the instance socket.
base::Result<base::UniqueFd> connect_once(const sockaddr_un& addr, Clock::time_point deadline) {
  auto fd = new_socket();
  if (!fd) return base::fail(ConnectErrc::no_socket, fd.error());
  int rc = ::connect(fd->get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(sockaddr_un));
  if (rc != 0 && errno == EINPROGRESS) {
    // Wait for the connection to complete. (A full backlog gives EAGAIN.)
    int err = ETIMEDOUT;
    // If the wait runs out, err keeps ETIMEDOUT. A descriptor also turns writable when the
    // connection fails, so only SO_ERROR tells the outcome.
    if (wait_for(fd->get(), POLLOUT, deadline)) {
      socklen_t len = sizeof err;
      ::getsockopt(fd->get(), SOL_SOCKET, SO_ERROR, &err, &len);
    }
    // Puts the late result into the form of an immediate one, so the check below covers both.
    rc = err == 0 ? 0 : -1;
    errno = err;
  }
  if (rc != 0) {
    base::Error failed = base::os_error(errno);
    // The code covers every failed connection, not just ECONNREFUSED. The errno stays in the error
    // for callers that must tell the cases apart.
    failed.code = ConnectErrc::refused;
    return failed;
  }
  return std::move(*fd);
}

}  // namespace

base::Result<std::optional<std::string>> send_control(const fs::path& socket, std::string_view name,
                                                      std::chrono::milliseconds wait,
                                                      const std::vector<std::string>& args) {
  auto addr = socket_address(socket);
  if (!addr) return base::fail(addr.error());
  const auto deadline = Clock::now() + wait;
  // A single attempt, unlike `forward_launch`: having no instance is an ordinary answer here, not
  // something to wait out.
  auto connected = connect_once(*addr, deadline);
  if (!connected && connected.code() == ConnectErrc::no_socket) return base::fail(connected.error());
  // ENOENT means there is no socket file, ECONNREFUSED a file nobody listens on. Both return
  // success with an empty optional.
  if (connected.sys_errno() == ENOENT || connected.sys_errno() == ECONNREFUSED) return std::optional<std::string>();
  if (!connected) return base::fail("cannot reach the running instance: " + connected.error());
  const int fd = connected->get();
  if (!peer_is_same_user(fd)) return base::fail("the running instance belongs to another user");
  base::Json request{{"control", std::string(name)}};
  if (!args.empty()) request["args"] = args;
  // The shutdown after this write is part of the message: the instance decodes only at end of
  // stream and would otherwise wait until kPeerLimit and drop the request.
  if (!write_all(fd, base::to_compact(request), deadline))
    return base::fail("the running instance did not take the request");
  ::shutdown(fd, SHUT_WR);
  auto answer = read_to_end(fd, kMaxControlAnswerBytes, deadline);
  // A dropped request is closed without a byte, so an empty answer is a failure. A control handler
  // that returns an empty text looks the same to the sender.
  if (!answer || answer->empty()) return base::fail("the running instance did not answer");
  return std::optional<std::string>(std::move(*answer));
}

base::Result<InstanceMode> forward_launch(const fs::path& socket, const Launch& launch,
                                         std::chrono::milliseconds wait) {
  auto addr = socket_address(socket);
  if (!addr) return base::fail(addr.error());
  const auto deadline = Clock::now() + wait;
  const std::string message = encode_launch(launch);
  // The instance would drop it unanswered, which looks like an instance that hangs.
  if (message.size() > kMaxLaunchBytes) {
    return base::fail(LaunchErrc::too_long,
                      "the link is too long for the running instance to take (" + std::to_string(message.size()) +
                          " bytes with the other arguments, at most " + std::to_string(kMaxLaunchBytes) +
                          "); nothing was handed over");
  }
  std::string last_error = "no answer";
  // Only a failed connection is tried again. Once connected, every outcome returns, so a launch
  // that may have arrived is not sent twice.
  for (;;) {
    auto connected = connect_once(*addr, deadline);
    if (!connected && connected.code() == ConnectErrc::no_socket) return base::fail(connected.error());
    if (connected) {
      auto* fd = &*connected;
      if (!peer_is_same_user(fd->get())) return base::fail("the running instance belongs to another user");
      if (!write_all(fd->get(), message, deadline)) return base::fail("the running instance did not take the launch");
      ::shutdown(fd->get(), SHUT_WR);
      // 64 bytes leave room for both known answers, which are 3 and 12 bytes long.
      auto answer = read_to_end(fd->get(), 64, deadline);
      if (answer && *answer == kAnswer) return InstanceMode::windowed;
      if (answer && *answer == kHeadlessAnswer) return InstanceMode::headless;
      return base::fail("the running instance did not answer");
    }
    last_error = connected.error();
    // The first instance may still be starting: its socket is not there yet.
    if (millis_left(deadline) == 0) return base::fail("cannot reach the running instance: " + last_error);
    // With a wait of 3000 ms this pause allows roughly 150 attempts at most.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

base::Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const InstancePaths& paths,
                                                                     const Launch& launch,
                                                                     std::chrono::milliseconds wait,
                                                                     InstanceMode* running) {
  std::error_code ec;
  fs::create_directories(paths.lock.parent_path(), ec);
  if (ec) return base::fail(base::error_code_text(ec));
  // Close-on-exec matters because a flock belongs to the open file: a child that inherited it
  // would keep the lock after this process ended. The lock file stays on disk, since removing it
  // would let two processes lock different files under one path.
  base::UniqueFd lock(::open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock.valid()) return base::fail(base::errno_text(errno));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    // EWOULDBLOCK means another process holds the lock; any other error says nothing about a
    // running instance and is reported as it is.
    if (errno != EWOULDBLOCK) return base::fail(base::errno_text(errno));
    auto sent = forward_launch(paths.socket, launch, wait);
    if (!sent) return sent.failure();
    if (running) *running = *sent;
    // Null inside a successful result tells the caller that the launch was handed over and this
    // process is not the instance.
    return std::unique_ptr<SingleInstance>();
  }
  // The lock is ours: whatever socket is there was left by an instance that has ended.
  auto addr = socket_address(paths.socket);
  if (!addr) return base::fail(addr.error());
  // bind fails with EADDRINUSE on an existing file, so the old one must go first. On a clean start
  // there is none, hence ENOENT is accepted.
  if (::unlink(paths.socket.c_str()) != 0 && errno != ENOENT) return base::fail(base::errno_text(errno));
  auto listener = new_socket();
  if (!listener) return base::fail(listener.error());
  if (::bind(listener->get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0)
    return base::fail(base::errno_text(errno));
  // The mode is set before listen: until then connections are refused, so no peer gets in under
  // the wider mode the umask may have left.
  if (::chmod(paths.socket.c_str(), 0600) != 0 || ::listen(listener->get(), 16) != 0) {
    // Kept because the unlink below may overwrite errno.
    const int err = errno;
    ::unlink(paths.socket.c_str());
    return base::fail(base::errno_text(err));
  }
  auto wake = base::make_pipe(/*nonblocking=*/true);
  if (!wake) {
    ::unlink(paths.socket.c_str());
    return base::fail(wake.error());
  }
  // The constructor is private, out of reach of std::make_unique.
  return std::unique_ptr<SingleInstance>(new SingleInstance(paths, std::move(lock), std::move(*listener),
                                                            std::move(wake->read_end), std::move(wake->write_end)));
}

SingleInstance::SingleInstance(InstancePaths paths, base::UniqueFd lock, base::UniqueFd listener,
                               base::UniqueFd wake_read, base::UniqueFd wake_write)
    : paths_(std::move(paths)),
      lock_(std::move(lock)),
      listener_(std::move(listener)),
      wake_read_(std::move(wake_read)),
      wake_write_(std::move(wake_write)) {}

SingleInstance::~SingleInstance() {
  stop();
  // Still holding the lock, so the socket is ours to remove.
  ::unlink(paths_.socket.c_str());
}

void SingleInstance::start(std::function<void(Launch)> on_launch, InstanceMode mode, ControlHandler on_control) {
  // A second call while the thread runs changes nothing, and its callbacks are discarded.
  if (started_) return;
  const std::string_view answer = mode == InstanceMode::headless ? kHeadlessAnswer : kAnswer;
  // The task owns its copies of the callbacks. `answer` is only a view, but of a constant that
  // lives as long as the program.
  auto started = listener_task_.spawn(
      "instance socket", [this, on_launch = std::move(on_launch), answer, on_control = std::move(on_control)] {
        serve(on_launch, answer, on_control);
      });
  if (!started) {
    base::log_warn(kLogTarget, "teskaron: the single-instance socket is not served: " + started.error());
    return;
  }
  // Set only after a successful spawn; otherwise `stop` returns at once and waits for no thread.
  started_ = true;
}

// The byte in the pipe is what ends `serve`, which polls without a time-out and checks no stop
// flag. An exchange or callback already under way finishes first, so this can block for that long.
void SingleInstance::stop() {
  if (!started_) return;
  started_ = false;
  (void)!::write(wake_write_.get(), "x", 1);
  listener_task_.request_stop();
  (void)listener_task_.wait(base::TaskGroup::Clock::time_point::max());  // ends at the wake
}

namespace {

struct ControlRequest {
  std::string name;
  std::vector<std::string> args;
};

// A control request: exactly {"control": <string>}, or that and "args": [<string>...].
std::optional<ControlRequest> decode_control(std::string_view text) {
  auto parsed = base::parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto it = parsed->find("control");
  if (it == parsed->end() || !it->is_string()) return std::nullopt;
  ControlRequest request{it->get<std::string>(), {}};
  const auto args = parsed->find("args");
  // The count rejects unknown members: {"control":"pause","cwd":"/"} has two members but no
  // "args", where one is expected.
  if (parsed->size() != (args == parsed->end() ? 1u : 2u)) return std::nullopt;
  if (args != parsed->end()) {
    if (!args->is_array()) return std::nullopt;
    for (const auto& a : *args) {
      if (!a.is_string()) return std::nullopt;
      request.args.push_back(a.get<std::string>());
    }
  }
  return request;
}

}  // namespace

void SingleInstance::serve(const std::function<void(Launch)>& on_launch, std::string_view answer,
                           const ControlHandler& on_control) {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // The wake pipe is checked before the listener, so a stop wins over connections still in the
    // queue.
    if (n < 0 || fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    base::UniqueFd peer(base::accept_cloexec(listener_.get()));
    if (!peer.valid()) continue;
    // Non-blocking mode is set on the accepted socket itself, as not every platform passes it on
    // from the listener. Without it a silent peer could hold the thread past the deadline.
    if (base::set_nonblocking(peer.get()) != 0 || !peer_is_same_user(peer.get())) continue;
    // One deadline covers reading and answering. A stalled peer delays the next by about 2000 ms,
    // which still fits the default 3000 ms wait of a later launch.
    const auto deadline = Clock::now() + kPeerLimit;
    auto text = read_to_end(peer.get(), kMaxLaunchBytes, deadline);
    // Without a handler a control request falls through to `decode_launch`, which rejects it for
    // its missing "cwd", and it is logged as invalid.
    if (auto control = text ? decode_control(*text) : std::nullopt; control && on_control) {
      (void)write_all(peer.get(), on_control(control->name, control->args), deadline);
      continue;
    }
    auto launch = text ? decode_launch(*text) : std::nullopt;
    if (!launch) {
      base::log_warn(kLogTarget, "teskaron runner: ignored an invalid message on the instance socket");
      continue;
    }
    (void)write_all(peer.get(), answer, deadline);
    // The sender reads to end of stream, so the connection is closed before the callback;
    // otherwise a slow callback would use up the sender's wait. "ok" therefore means received, not
    // carried out.
    peer.reset();
    on_launch(std::move(*launch));
  }
}

}  // namespace app_lib::app_ui
