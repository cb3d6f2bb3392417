// Helpers shared by the tests: temporary folders, environment overrides, files.
#pragma once

#include <chrono>
#include <cstdint>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace app_lib::testing {

// A fresh folder under the system's temporary folder, removed with everything in it
// when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the object's lifetime.
// Not thread-safe: use before starting threads that read the environment.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);
// Permission bits of a file (st_mode & 07777).
unsigned file_mode(const std::filesystem::path& path);
// Number of open file descriptors of this process.
int open_fd_count();
// Number of threads of this process.
int thread_count();
// The number of threads to compare with at the end of a test: a thread is started and
// joined first (a sanitizer's runtime starts a helper thread of its own with the first
// one), and counted once it has left /proc/self/task, where the kernel still lists a
// thread for a moment after its join has returned.
int baseline_thread_count();
// Waits until `done` holds, looking every few milliseconds; false when `limit` passed
// first (the limit only keeps a broken build from hanging, it is no timing claim, so it
// is generous enough for a sanitizer's build on a busy machine).
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60));
// The same wait under its older name, kept for the transport's tests.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  return wait_until(done, limit);
}
// No child of this process is left, not even a zombie.
bool no_children_left();
// Makes a folder read-only for this process for the object's lifetime: permission bits
// for an ordinary user, the immutable attribute for root (who ignores the bits).
// `active()` is false when neither works on this file system; tests then skip.
class ReadOnlyDir {
 public:
  explicit ReadOnlyDir(std::filesystem::path path);
  ~ReadOnlyDir();
  ReadOnlyDir(const ReadOnlyDir&) = delete;
  ReadOnlyDir& operator=(const ReadOnlyDir&) = delete;
  bool active() const { return active_; }
  // How the system reports a change to the folder's entries (creating, removing, renaming)
  // while this is active: "Permission denied (os error 13)" under the permission bits,
  // "Operation not permitted (os error 1)" under the immutable attribute.
  std::string error_text() const;

 private:
  std::filesystem::path path_;
  bool active_ = false;
  bool immutable_ = false;
};

// Makes a FIFO (named pipe) at `path`, whose folder must exist.
void make_fifo(const std::filesystem::path& path);
// Runs `body` on a thread of its own and tells whether it returned within `limit`. When it
// did not (it waits on one of `fifos`, say), the FIFOs are opened at both ends and closed
// until it returns, which ends an open or a read waiting on them: the test then fails
// instead of hanging.
bool returns_without_waiting(const std::vector<std::filesystem::path>& fifos, const std::function<void()>& body,
                             std::chrono::milliseconds limit = std::chrono::seconds(5));

// Whether the tests run as root (permission tests are meaningless then).
bool running_as_root();

// The environment entry that chooses the loopback port of a program a test starts
// ("TESKARON_TEST_DAEMON_PORT=<port>"): the test's own value, which the harness sets to 0
// (any free port), else 0. Test builds only honour it.
std::string test_port_setting();

// The unprivileged account tests switch to ("nobody").
inline constexpr unsigned kNobody = 65534;

// Sends `request` to 127.0.0.1:<port> from a child process that has switched to the
// account `uid` (group too, no supplementary groups) and returns every byte it received
// until the server closed or 5 seconds passed. Needs root. Empty when nothing came.
std::string exchange_as_account(unsigned uid, std::uint16_t port, const std::string& request);

}  // namespace app_lib::testing
