/*
 * Gives tests scratch folders, temporary environment and permission changes, file access, process
 * counts and waits with limits. What a constructor changes, its destructor puts back or removes,
 * so an object's scope bounds the change. Helpers that cannot do their work mostly throw, while
 * destructors ignore errors. The environment, the thread and descriptor counts and the child check
 * concern the whole process, so other threads at work can alter what they show.
 */
#include "support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace app_lib::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "teskaron-test-XXXXXX").string();
  // mkdtemp replaces the X characters inside the string itself, which is why it gets data() of a
  // non-const string.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

// Each filesystem call gets the error code, so a failed cleanup stays silent and no exception
// leaves the destructor.
TempDir::~TempDir() {
  std::error_code ec;
  // Restore permissions that a test may have taken away so that removal works.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The rights are added while the walk stands on a folder, before increment() goes down into
    // it; afterwards would be too late for a folder a test had closed.
    if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  // The walk yields only what lies below path_, so the top folder needs its own call.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied into a string, because the pointer from getenv may go stale once the variable is
  // changed. An empty old_ means the variable was not set, which differs from set but empty.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  // An empty file puts the output stream into a failed state, but str() still gives the empty
  // string that is wanted.
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, const std::string& content) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

unsigned file_mode(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path.string());
  // Drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100644 becomes
  // 0644.
  return st.st_mode & 07777;
}

int open_fd_count() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n - 1;  // the iterator's own descriptor
}

int thread_count() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Runs one short thread before counting, so that whatever a runtime adds when a process first
// starts a thread is already in the figure.
int baseline_thread_count() {
  pid_t tid = 0;
  std::thread([&tid] { tid = static_cast<pid_t>(::syscall(SYS_gettid)); }).join();
  const fs::path task = "/proc/self/task/" + std::to_string(tid);
  // join() may return slightly before the kernel drops the thread's entry under /proc, which would
  // make the count one too high. The wait gives up after 2000 rounds of 1 ms.
  for (int i = 0; i < 2000 && fs::exists(task); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return thread_count();
}

namespace {
// Reads the flags, changes one bit and writes them back, so the others survive. False when the
// path is no folder, the filesystem lacks such flags or the process may not change them.
bool set_immutable(const fs::path& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}
}  // namespace

ReadOnlyDir::ReadOnlyDir(fs::path path) : path_(std::move(path)) {
  // Permission bits do not hold root back, so root needs the immutable flag. When neither way
  // works, active_ stays false and the folder is still writable.
  if (::geteuid() != 0) {
    active_ = ::chmod(path_.c_str(), 0500) == 0;
  } else {
    immutable_ = active_ = set_immutable(path_, true);
  }
}

ReadOnlyDir::~ReadOnlyDir() {
  // Must come before the chmod, which is refused on an immutable folder. The mode ends as 0700,
  // whatever it was before.
  if (immutable_) set_immutable(path_, false);
  ::chmod(path_.c_str(), 0700);
}

std::string ReadOnlyDir::error_text() const {
  // Spelled out rather than derived from the error number, so that a test comparing
  // against it also checks how the error is turned into text.
  return immutable_ ? "Operation not permitted (os error 1)" : "Permission denied (os error 13)";
}

void make_fifo(const std::filesystem::path& path) {
  if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path.string());
}

// Tells whether the body finished within the limit, but returns only once it has ended. The body
// must not throw: an exception leaving the thread's function ends the process.
bool returns_without_waiting(const std::vector<std::filesystem::path>& fifos, const std::function<void()>& body,
                             std::chrono::milliseconds limit) {
  std::promise<void> done;
  std::future<void> ended = done.get_future();
  std::thread runner([&] {
    body();
    done.set_value();
  });
  // Settled before the pipes are opened below, so a body that needed that help is still reported
  // as waiting.
  const bool in_time = ended.wait_for(limit) == std::future_status::ready;
  // A reader waits for a writer to open, a writer for a reader: offer both, each closed at
  // once, until the body has gone past its wait.
  while (ended.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    for (const auto& fifo : fifos) {
      // Neither open blocks. The one for writing fails while nobody reads, which is expected and
      // skipped; the one for reading succeeds at once and frees a waiting writer.
      for (int flags : {O_WRONLY | O_NONBLOCK, O_RDONLY | O_NONBLOCK}) {
        const int fd = ::open(fifo.c_str(), flags | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
    }
  }
  // The thread refers to locals of this function, so it has to end before they go.
  runner.join();
  return in_time;
}

bool running_as_root() { return ::geteuid() == 0; }

std::string test_port_setting() {
  const char* port = std::getenv("TESKARON_TEST_DAEMON_PORT");
  return std::string("TESKARON_TEST_DAEMON_PORT=") + (port != nullptr && *port != '\0' ? port : "0");
}

// Sends the request from a forked child that has taken on the given account, and collects the
// answer through a pipe. The caller needs the right to change user and groups, normally root.
std::string exchange_as_account(unsigned uid, std::uint16_t port, const std::string& request) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // In the child, groups are changed before the user, because giving up the user also gives up the
  // right to change them. Exit status 2 means that change failed, 3 that no connection was made.
  if (pid == 0) {
    // The child of a threaded process: only async-signal-safe calls from here on.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
      ::_exit(2);
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    // Applies to each receive: a server that keeps the connection open ends the reading after 5 s
    // of silence and does not hang the test.
    timeval limit{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    for (std::size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;  // refused early: what came back still counts
      sent += static_cast<std::size_t>(n);
    }
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      if (::write(out[1], buffer, static_cast<std::size_t>(n)) != n) break;
    }
    ::_exit(0);
  }
  ::close(out[1]);
  // Read to the end before waiting for the child: an answer larger than the pipe holds would
  // otherwise leave the child stuck in write and the parent in waitpid.
  std::string received;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // The number shown is the raw wait status, so an exit with 2 appears as 512 and one with 3 as
    // 768.
    throw std::runtime_error("the client as account " + std::to_string(uid) + " failed (" +
                             std::to_string(status) + ")");
  }
  return received;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so it is tried at least once even with a limit of
  // zero.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// ECHILD comes only when there is no child at all; a running child, or one that ended but was not
// collected, gives false. WNOWAIT leaves an ended child in place for its owner to collect.
bool no_children_left() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

}  // namespace app_lib::testing
