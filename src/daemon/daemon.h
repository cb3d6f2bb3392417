// `Daemon`: the one shared state object, the stored configuration behind its lock.
// Owned by std::shared_ptr for the life of the process. Every member function may be
// called from any thread; none may be called while the caller holds the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/problems.h"
#include "base/result.h"
#include "base/service_settings.h"
#include "base/task_group.h"
#include "daemon/config.h"

namespace app_lib::daemon {

// The target of the daemon's diagnostic records.
inline constexpr std::string_view kLogTarget = "app_lib::daemon";

// Pairing a workspace, as stored: check_pairing (config_changes.h) makes one from a request.
struct PairingChange {
  std::string workspace_id;
  std::string token;
  std::string workspace_name;
  std::string device_name;
  bool make_default = false;
};

// An agent choice made when a folder was enabled; stored as compact JSON text.
struct AgentChoiceChange {
  std::string connection_key;
  base::Json choice;
};

using Change = std::variant<PairingChange, AgentChoiceChange>;

// The most connection keys kept waiting for a folder credential: past it, the oldest go
// first. (Each arrives in a request anyone on the machine can make.)
inline constexpr std::size_t kPendingFolderKeysLimit = 64;

// (credential label, token): label is "workspace:<id>" or "folder:<key>".
using RunnerCredential = std::pair<std::string, std::string>;

class Daemon;

// The configuration lock held. Change `config()` and call `persist()` before the guard
// goes away, so that every change is on disk before others see it. If an exception
// leaves the scope of a guard, the lock is poisoned: every later attempt to take it
// throws base::Panic("daemon config lock").
class ConfigGuard {
 public:
  ~ConfigGuard();
  ConfigGuard(const ConfigGuard&) = delete;
  ConfigGuard& operator=(const ConfigGuard&) = delete;

  // The record to change: the daemon's revision moves on when this guard goes away.
  StoredConfig& config();
  // The record to read only.
  const StoredConfig& config() const;
  const std::filesystem::path& path() const;
  // daemon::persist of the current record to the daemon's path. A failure is a Korean
  // sentence with the system's text after ": "; the record stays changed in memory, the
  // problem list shows it and Daemon::retry_write tries again until a write succeeds.
  base::Status persist();

 private:
  friend class Daemon;
  explicit ConfigGuard(Daemon& daemon);
  Daemon& daemon_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_at_entry_;
  bool changing_ = false;  // config() was handed out for a change
};

class Daemon {
 public:
  // Reads (or creates) daemon.json in `config_folder`. Never fails: an unreadable or
  // undecodable file gives the defaults (its content is kept beside it as
  // daemon.json.corrupt-<time>), a fresh install id is written when there is none.
  static std::shared_ptr<Daemon> load(const std::filesystem::path& config_folder);

  const std::filesystem::path& path() const { return path_; }

  // Where load put the content of a file it could not use (empty when it kept none, or
  // when the file was fine); `set_aside()` tells whether that happened at all.
  bool set_aside() const { return set_aside_; }
  const std::filesystem::path& set_aside_copy() const { return set_aside_copy_; }

  // The list where the configuration's problems are shown: the file set aside at load,
  // the last write that failed. Call once, before any other thread uses the daemon.
  void set_problems(std::shared_ptr<base::ProblemList> problems);
  // Writes the record again when the last write failed; nothing otherwise. Any thread.
  base::Status retry_write();

  // The configuration lock. Throws base::Panic("daemon config lock") when poisoned.
  ConfigGuard lock();

  // A complete copy taken under the lock.
  StoredConfig snapshot();

  // Moves on whenever the record may have changed (a guard that handed out `config()`
  // for a change went away): what is derived from the record can be kept as long as
  // the revision it was derived at is current. No two states of any two daemons in the
  // process share a revision, and 0 is never one.
  std::uint64_t revision() const { return revision_.load(); }

  // Applies one change and writes the file under one holding of the lock. The change
  // stays in memory when the write fails; the write error is returned. Nothing follows:
  // the user's changes of the credentials go through ConfigChanges (config_changes.h).
  base::Status update(const Change& change);

  // The credential for a request: folder key K first, then workspace W, then the
  // default workspace. An unknown "tsc_" key is recorded as pending (at most
  // kPendingFolderKeysLimit are kept, the oldest dropped first). The error is a Korean
  // sentence for the user. Never writes the file itself, so that it can serve on an
  // event loop: a new pending key is written soon after on a task of its own (see
  // wait_for_writes), and a failure of that write is a warning record; the look-up goes
  // on from memory.
  base::Result<std::string> token_for(const std::optional<std::string>& connection_key,
                                      const std::optional<std::string>& workspace_id);

  // Waits until the writes that token_for left to a task of their own have ended, or
  // `deadline` passed; true when none is left.
  bool wait_for_writes(base::TaskGroup::Clock::time_point deadline = base::TaskGroup::Clock::time_point::max());

  // Every workspace credential, then every folder credential.
  std::vector<RunnerCredential> runner_credentials();

  Daemon(std::filesystem::path path, StoredConfig config);

 private:
  friend class ConfigGuard;
  // token_for under the lock; `changed` tells that the record needs writing.
  base::Result<std::string> token_for_locked(const std::optional<std::string>& connection_key,
                                             const std::optional<std::string>& workspace_id, bool& changed);
  // Writes `record`, the state handed out as `generation`, unless a later one is on the
  // disk already. Takes file_mutex_.
  base::Status write_generation(const StoredConfig& record, std::uint64_t generation);
  // Starts a task that writes the current record, unless one is due to start its copy.
  void write_soon();

  // The outcome of a write, under file_mutex_: shown in the problem list; a failure comes
  // back as the Korean sentence for the user with the system's text after ": ".
  base::Status note_write(base::Status written);
  std::filesystem::path path_;
  bool set_aside_ = false;
  std::filesystem::path set_aside_copy_;
  std::shared_ptr<base::ProblemList> problems_;
  std::atomic<bool> unwritten_{false};  // the last write failed
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  std::atomic<std::uint64_t> revision_;
  StoredConfig config_;
  // Every write of the file goes through write_generation: a holder of the lock writes
  // in place, holding both (the lock first); a write task copies the record under the
  // lock and writes it holding file_mutex_ alone, so that readers of the record never
  // wait for the disk. The generations keep an older copy from landing after a newer one.
  std::mutex file_mutex_;
  std::uint64_t generation_ = 0;          // under mutex_: the last state handed to a write
  std::uint64_t written_generation_ = 0;  // under file_mutex_: the last state on disk
  std::atomic<bool> write_due_{false};    // a write task is started and has not copied yet
  base::TaskGroup writes_{std::string(kLogTarget)};  // last: its tasks end before the rest goes
};

// TESKARON_MCP_REMOTE when set (even empty), else the settings' cloud MCP URL.
// Reads the environment on every call.
std::string remote_url(const base::ServiceSettings& settings = base::ServiceSettings::builtin());

// The per-application configuration folder for a home folder: on macOS
// <home>/Library/Application Support/app.teskaron.desktop; elsewhere
// $XDG_CONFIG_HOME/app.teskaron.desktop (else <home>/.config/...). Empty when there
// is no home folder.
std::filesystem::path app_config_dir();

}  // namespace app_lib::daemon
