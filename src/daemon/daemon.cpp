#include "daemon/daemon.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "base/files.h"
#include "base/log.h"
#include "base/panic.h"
#include "base/text.h"
#include "daemon/config_changes.h"

namespace app_lib::daemon {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = kLogTarget;

// Revisions are drawn from one counter for the whole process, so that no two daemons'
// states share one.
std::uint64_t next_revision() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1);
}

// A free name beside the configuration file for content we could not use.
fs::path corrupt_copy_path(const fs::path& path) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  const std::string base = path.string() + ".corrupt-" + std::to_string(seconds);
  fs::path candidate = base;
  for (int n = 1; fs::exists(candidate); ++n) candidate = base + "-" + std::to_string(n);
  return candidate;
}

// Keeps the bytes of an undecodable file beside it (mode 0600), since the stored
// credentials are the only copy the device has.
// The copy's path, or empty when none could be kept.
fs::path keep_corrupt_content(const fs::path& path, const std::string& content) {
  const fs::path copy = corrupt_copy_path(path);
  const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  for (std::size_t done = 0; ok && done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  if (fd >= 0) ok = (::fsync(fd) == 0) && ok, ::close(fd);
  if (ok) {
    base::log_warn(kLog, "teskaron daemon could not decode " + path.string() +
                             "; its content was kept in " + copy.string());
    return copy;
  }
  base::log_warn(kLog, "teskaron daemon could not decode " + path.string() +
                           " and could not keep a copy of it");
  return {};
}

// An existing file we cannot read is moved aside rather than written over.
fs::path move_unreadable_aside(const fs::path& path) {
  const fs::path copy = corrupt_copy_path(path);
  if (::rename(path.c_str(), copy.c_str()) == 0) {
    base::log_warn(kLog, "teskaron daemon could not read " + path.string() + "; it was moved to " +
                             copy.string());
    return copy;
  }
  base::log_warn(kLog, "teskaron daemon could not read " + path.string());
  return {};
}

base::Problem set_aside_problem(const fs::path& copy) {
  base::Problem p;
  p.code = std::string(base::problem::kConfigSetAside);
  p.message = copy.empty() ? "저장된 설정 파일을 읽을 수 없어 기본 설정으로 시작했습니다"
                           : "저장된 설정 파일을 읽을 수 없어 따로 옮겨 두고 기본 설정으로 시작했습니다: " + copy.string();
  p.remedy = "이 기기는 연결되지 않은 상태입니다. 워크스페이스를 다시 연결해 주세요.";
  return p;
}

base::Problem unwritable_problem(const fs::path& path, const std::string& error) {
  base::Problem p;
  p.code = std::string(base::problem::kConfigUnwritable);
  p.message = "설정 파일 " + path.string() + " 을 저장하지 못했습니다: " + error;
  p.remedy =
      "변경은 지금 적용되어 있지만 다시 시작하면 사라집니다. 디스크 공간과 폴더의 쓰기 권한을 확인해 주세요. "
      "저장은 5초마다 다시 시도합니다.";
  p.action = base::ProblemAction{std::string(base::kActionRetry), "다시 시도", ""};
  return p;
}

// Temporary files of writes that were interrupted (the process was killed between
// creating and renaming them) hold a copy of the credentials: remove them.
void remove_stale_temporaries(const fs::path& path) {
  std::error_code ec;
  // Earlier versions named them without the leading dot.
  const std::string prefix = base::temporary_prefix(path);
  const std::string earlier_prefix = path.filename().string() + ".tmp-";
  for (auto it = fs::directory_iterator(path.parent_path(), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix) || name.starts_with(earlier_prefix)) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

}  // namespace

// ---- ConfigGuard ----

ConfigGuard::ConfigGuard(Daemon& daemon)
    : daemon_(daemon), lock_(daemon.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {
  if (daemon_.poisoned_.load()) throw base::Panic("daemon config lock");
}

ConfigGuard::~ConfigGuard() {
  // Leaving the scope by an exception: the record may be half-changed, so nobody may
  // use it again.
  if (std::uncaught_exceptions() > exceptions_at_entry_) daemon_.poisoned_.store(true);
  // Still under the lock: whoever reads the new revision finds the record that goes with it.
  if (changing_) daemon_.revision_.store(next_revision());
}

StoredConfig& ConfigGuard::config() {
  changing_ = true;
  return daemon_.config_;
}
const StoredConfig& ConfigGuard::config() const {
  return daemon_.config_;
}
const fs::path& ConfigGuard::path() const {
  return daemon_.path_;
}
base::Status ConfigGuard::persist() {
  return daemon_.write_generation(daemon_.config_, ++daemon_.generation_);
}

// ---- Daemon ----

Daemon::Daemon(fs::path path, StoredConfig config)
    : path_(std::move(path)), revision_(next_revision()), config_(std::move(config)) {}

std::shared_ptr<Daemon> Daemon::load(const fs::path& config_folder) {
  const fs::path path = config_folder / kConfigFileName;
  remove_stale_temporaries(path);
  StoredConfig config;
  bool set_aside = false;
  fs::path copy;
  const auto file = base::read_file_bytes(path);
  if (file.ok()) {
    auto decoded = decode_config(*file);
    if (decoded) {
      config = std::move(*decoded);
    } else {
      set_aside = true;
      copy = keep_corrupt_content(path, *file);
    }
  } else if (file.sys_errno() != ENOENT) {
    set_aside = true;
    copy = move_unreadable_aside(path);
  }
  bool unwritten = false;
  if (!config.install_id) {
    config.install_id = new_install_id();
    if (auto st = persist(path, config); !st) {
      base::log_warn(kLog, "teskaron daemon could not write " + path.string() + ": " + st.error());
      unwritten = true;
    }
  }
  auto daemon = std::make_shared<Daemon>(path, std::move(config));
  daemon->set_aside_ = set_aside;
  daemon->set_aside_copy_ = std::move(copy);
  daemon->unwritten_.store(unwritten);
  return daemon;
}

void Daemon::set_problems(std::shared_ptr<base::ProblemList> problems) {
  problems_ = std::move(problems);
  if (!problems_) return;
  if (set_aside_) problems_->raise(set_aside_problem(set_aside_copy_));
  if (unwritten_) (void)retry_write();
}

base::Status Daemon::retry_write() {
  auto guard = lock();
  if (!unwritten_) return {};
  return guard.persist();
}

base::Status Daemon::note_write(base::Status written) {
  if (written) {
    if (unwritten_.exchange(false)) {
      base::log_info(kLog, "teskaron daemon wrote " + path_.string() + " again");
      if (problems_) problems_->clear(base::problem::kConfigUnwritable);
    }
    return written;
  }
  unwritten_.store(true);
  if (problems_) problems_->raise(unwritable_problem(path_, written.error()));
  return base::Error{written.failure().code, written.sys_errno(),
                     "설정 파일을 저장하지 못했습니다. 변경은 적용되었지만 다시 시작하면 사라지며, 저장은 계속 다시 "
                     "시도합니다: " +
                         written.error()};
}

ConfigGuard Daemon::lock() {
  return ConfigGuard(*this);
}

StoredConfig Daemon::snapshot() {
  const auto guard = lock();
  return guard.config();
}

base::Status Daemon::update(const Change& change) {
  auto guard = lock();
  StoredConfig& c = guard.config();
  if (const auto* p = std::get_if<PairingChange>(&change)) {
    apply_pairing(c, *p);
  } else {
    const auto& a = std::get<AgentChoiceChange>(change);
    c.pending_agent_choices[a.connection_key] = base::to_compact(a.choice);
  }
  return guard.persist();
}

base::Result<std::string> Daemon::token_for(const std::optional<std::string>& connection_key,
                                            const std::optional<std::string>& workspace_id) {
  bool changed = false;
  auto token = token_for_locked(connection_key, workspace_id, changed);
  // Written once the lock is let go, and not on this thread (an event loop, for the relay).
  if (changed) write_soon();
  return token;
}

bool Daemon::wait_for_writes(base::TaskGroup::Clock::time_point deadline) { return writes_.wait(deadline); }

base::Status Daemon::write_generation(const StoredConfig& record, std::uint64_t generation) {
  const std::lock_guard file(file_mutex_);
  if (written_generation_ > generation) return {};
  auto st = persist(path_, record);
  if (st) written_generation_ = generation;
  return note_write(std::move(st));
}

void Daemon::write_soon() {
  // A task that has not yet copied the record will write this change too.
  if (write_due_.exchange(true, std::memory_order_acq_rel)) return;
  auto started = writes_.spawn("daemon-write", [this] {
    StoredConfig record;
    std::uint64_t generation = 0;
    {
      const auto guard = lock();
      // A change after this point starts a task of its own.
      write_due_.store(false, std::memory_order_release);
      record = guard.config();
      generation = ++generation_;
    }
    if (auto st = write_generation(record, generation); !st) {
      base::log_warn(kLog, "teskaron daemon could not write " + path_.string() + ": " + st.error());
    }
  });
  if (!started) {
    // Stopping: the change lives on in memory and goes out with the next write.
    write_due_.store(false, std::memory_order_release);
    base::log_warn(kLog, "teskaron daemon could not write " + path_.string() + ": " + started.error());
  }
}

base::Result<std::string> Daemon::token_for_locked(const std::optional<std::string>& connection_key,
                                                   const std::optional<std::string>& workspace_id,
                                                   bool& changed) {
  // The look-up and the recording of an unknown key happen under one holding of the lock.
  auto guard = lock();
  const StoredConfig& c = std::as_const(guard).config();
  if (connection_key) {
    if (auto it = c.folder_tokens.find(*connection_key); it != c.folder_tokens.end()) {
      return it->second;
    }
    // An unknown connection key waits for the user to pick its workspace. The file is
    // written only when the list changes; the look-up goes on whether or not it is stored.
    const auto& pending = c.pending_folder_keys;
    if (connection_key->starts_with("tsc_") &&
        std::find(pending.begin(), pending.end(), *connection_key) == pending.end()) {
      auto& keys = guard.config().pending_folder_keys;
      if (keys.size() >= kPendingFolderKeysLimit) {
        keys.erase(keys.begin(), keys.end() - static_cast<std::ptrdiff_t>(kPendingFolderKeysLimit - 1));
      }
      keys.push_back(*connection_key);
      changed = true;
    }
  }
  if (workspace_id) {
    if (auto it = c.tokens.find(*workspace_id); it != c.tokens.end()) return it->second;
    return base::fail("이 폴더는 워크스페이스 " + *workspace_id +
                      " 에 핀되어 있지만 이 기기에 해당 자격증명이 없습니다. Teskaron 데스크탑 "
                      "설정에서 그 워크스페이스를 연결하세요.");
  }
  if (!c.default_workspace_id) {
    return base::fail(
        "이 기기가 아직 Teskaron에 연결되지 않았습니다. 데스크탑 설정에서 기기를 연결하세요.");
  }
  if (auto it = c.tokens.find(*c.default_workspace_id); it != c.tokens.end()) return it->second;
  return base::fail("기본 워크스페이스의 자격증명이 없습니다. 데스크탑 설정에서 다시 연결하세요.");
}

std::vector<RunnerCredential> Daemon::runner_credentials() {
  const auto guard = lock();
  const StoredConfig& c = guard.config();
  std::vector<RunnerCredential> out;
  out.reserve(c.tokens.size() + c.folder_tokens.size());
  for (const auto& [id, token] : c.tokens) out.emplace_back("workspace:" + id, token);
  for (const auto& [key, token] : c.folder_tokens) out.emplace_back("folder:" + key, token);
  return out;
}

std::string remote_url(const base::ServiceSettings& settings) {
  // getenv is not synchronised with setenv; the program never sets this variable
  // itself, and tests set it before starting threads that read it.
  // A value that is not valid UTF-8 counts as unset.
  if (const char* v = std::getenv("TESKARON_MCP_REMOTE"); v != nullptr && base::is_valid_utf8(v)) {
    return v;
  }
  return settings.cloud_mcp_url;
}

fs::path app_config_dir() {
#ifdef __APPLE__
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return {};
  return fs::path(home) / "Library/Application Support" / base::kBundleIdentifier;
#else
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
    return fs::path(xdg) / base::kBundleIdentifier;
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return {};
  return fs::path(home) / ".config" / base::kBundleIdentifier;
#endif
}

}  // namespace app_lib::daemon
