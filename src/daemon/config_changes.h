// The changes of the stored configuration that the user makes (pairing a workspace,
// removing one, storing a folder credential, renaming the device) and the one
// notification that follows a change of the stored credentials. The loopback API's /pair
// route and the window's commands both go through here, so each change is made, checked
// and followed up in one way; where the two ways in differ, the difference is a parameter.
//
// Thread contract: any thread. Each operation takes the configuration lock once and lets
// it go before the listener runs, on the caller's thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "daemon/config.h"
#include "daemon/daemon.h"

namespace app_lib::daemon {

// What a change of the stored credentials was, for the follow-ups.
struct CredentialsChange {
  enum class Kind { workspace_paired, workspace_removed, folder_credential_stored };
  Kind kind;
  std::size_t workspaces = 0;  // workspaces stored after the change

  bool operator==(const CredentialsChange&) const = default;
};

// Told of each change of the stored credentials that reached the file.
using CredentialsListener = std::function<void(const CredentialsChange& change)>;

// A pairing as it arrives.
struct PairingRequest {
  std::string workspace_id;
  std::string workspace_name;
  std::string token;
  std::string device_name;
  bool make_default = false;
};

// How a pairing is checked before it is stored.
enum class PairingRules {
  // The browser pairing: the workspace id a UUID, a token beginning with "tsk_", the
  // device name 1–120 bytes once trimmed, the workspace name not blank and at most 160
  // bytes; both names stored trimmed. Refused with kInvalidPairing.
  browser,
  // The window's own: a token beginning with "tsk_"; the device name stored trimmed, the
  // workspace name as given. Refused with kBadToken.
  window,
};

inline constexpr std::string_view kInvalidPairing = "invalid pairing payload";
inline constexpr std::string_view kBadToken = "유효한 Teskaron 토큰이 아닙니다";
inline constexpr std::string_view kBadConnectionKey = "유효한 연결 식별자가 아닙니다";

// A pairing that passed its rules, as it will be stored; only check_pairing makes one.
class CheckedPairing {
 public:
  const PairingChange& change() const { return change_; }

 private:
  friend base::Result<CheckedPairing> check_pairing(const PairingRequest& request, PairingRules rules);
  explicit CheckedPairing(PairingChange change) : change_(std::move(change)) {}
  PairingChange change_;
};

// The pairing as it will be stored, or the rules' refusal text.
base::Result<CheckedPairing> check_pairing(const PairingRequest& request, PairingRules rules);

// The record's side of a pairing: the token, the workspace name and the device name
// stored; the workspace becomes the default when asked or when there is none.
void apply_pairing(StoredConfig& config, const PairingChange& pairing);

// The workspace that becomes the default when `removed` (the default) goes: the first
// remaining one in id order, or none.
std::optional<std::string> next_default_workspace(const StoredConfig& config, const std::string& removed);

// The operations on one daemon's configuration. Each changes the record and writes the
// file under one holding of the lock; when the write fails the change stays in memory,
// the write error is returned and nothing follows. After a successful write of changed
// credentials the listener runs once.
class ConfigChanges {
 public:
  // `listener` may be empty: nothing follows.
  ConfigChanges(std::shared_ptr<Daemon> daemon, CredentialsListener listener);

  // Stores the workspace's token and name and the device name; the workspace becomes the
  // default when asked or when there is none. Told as workspace_paired.
  base::Status pair(const CheckedPairing& pairing);

  // Forgets the workspace's token and name; when it was the default, the next default is
  // next_default_workspace. Told as workspace_removed (also for an id not stored).
  base::Status remove_workspace(const std::string& workspace_id);

  // Stores a folder's own credential (key "tsc_…", token "tsk_…"; the token is checked
  // first) and forgets the key's pending state. Told as folder_credential_stored.
  base::Status store_folder_credential(const std::string& connection_key, const std::string& token);

  // Stores the device name trimmed. The name is no credential: nothing follows.
  base::Status rename_device(std::string_view device_name);

 private:
  void tell(CredentialsChange::Kind kind, std::size_t workspaces) const;

  std::shared_ptr<Daemon> daemon_;
  CredentialsListener listener_;
};

// What follows a change of the stored credentials; unset members are skipped.
struct CredentialsFollowUps {
  // Where the agents' skills are written and removed; empty: nowhere.
  std::string agent_home = {};
  // Launch at login on and off. Their failures are warning records.
  std::function<base::Status()> enable_launch_at_login = nullptr;
  std::function<base::Status()> disable_launch_at_login = nullptr;
  // Rebuilds the tray from the stored configuration.
  std::function<void()> refresh_tray = nullptr;
  // The runner reads the credentials again now instead of at its next pass.
  std::function<void()> wake_runner = nullptr;
};

// The listener that runs the follow-ups, in this order: a pairing writes the skills and
// switches launch at login on; removing the last workspace removes the skills and
// switches it off; every workspace change refreshes the tray; every change wakes the
// runner.
CredentialsListener follow_ups_listener(CredentialsFollowUps follow_ups);

}  // namespace app_lib::daemon
