/*
 * Checks pairing requests, applies credential changes to the shared configuration and tells a
 * listener about them. A request passes through check_pairing, whose CheckedPairing is what
 * ConfigChanges::pair accepts. The changing methods edit the record and persist it under one hold
 * of the daemon's lock; those that change credentials then release it and tell the listener, but
 * only if the write succeeded. follow_ups_listener builds such a listener, which passes a change
 * on to the agent recipes, launch at login, the tray and the runner.
 */
#include "daemon/config_changes.h"

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "enable/recipes.h"

namespace app_lib::daemon {

namespace {

constexpr std::string_view kLog = kLogTarget;

// Sizes are in bytes, not characters: a Hangul syllable takes three in UTF-8, so 40 of them fill
// the device name's 120. The device name is measured after trimming, the workspace name as sent,
// so spaces around it count toward its 160.
bool browser_pairing_valid(const PairingRequest& p) {
  if (!base::parse_uuid(p.workspace_id)) return false;
  if (p.token.size() < 4 || !p.token.starts_with("tsk_")) return false;
  const auto device = base::trim(p.device_name);
  if (device.empty() || device.size() > 120) return false;
  if (base::trim(p.workspace_name).empty() || p.workspace_name.size() > 160) return false;
  return true;
}

std::string_view kind_text(CredentialsChange::Kind kind) {
  switch (kind) {
    case CredentialsChange::Kind::workspace_paired: return "workspace paired";
    case CredentialsChange::Kind::workspace_removed: return "workspace removed";
    case CredentialsChange::Kind::folder_credential_stored: return "folder credential stored";
  }
  return "changed";
}

}  // namespace

// The device name is trimmed under both sets of rules. The window rules check only the token's
// prefix and keep the workspace name as sent; the browser rules check each text field and trim
// that name as well.
base::Result<CheckedPairing> check_pairing(const PairingRequest& request, PairingRules rules) {
  PairingChange change{
      .workspace_id = request.workspace_id,
      .token = request.token,
      .workspace_name = request.workspace_name,
      .device_name = std::string(base::trim(request.device_name)),
      .make_default = request.make_default,
  };
  switch (rules) {
    case PairingRules::browser:
      if (!browser_pairing_valid(request)) return base::fail(std::string(kInvalidPairing));
      change.workspace_name = std::string(base::trim(request.workspace_name));
      break;
    case PairingRules::window:
      if (!request.token.starts_with("tsk_")) return base::fail(std::string(kBadToken));
      break;
  }
  return CheckedPairing(std::move(change));
}

// Pairing a known workspace again replaces its token and name, so the number of workspaces stays
// the same.
void apply_pairing(StoredConfig& c, const PairingChange& p) {
  c.device_name = p.device_name;
  c.tokens[p.workspace_id] = p.token;
  c.workspace_names[p.workspace_id] = p.workspace_name;
  // The first workspace becomes the default even when not asked to; after that, pairing B while A
  // is the default leaves A unless make_default is set.
  if (p.make_default || !c.default_workspace_id) c.default_workspace_id = p.workspace_id;
}

// The map is ordered by id, so the smallest remaining id wins: with a, b and c stored, removing a
// gives b and removing b gives a.
std::optional<std::string> next_default_workspace(const StoredConfig& config, const std::string& removed) {
  for (const auto& [id, token] : config.tokens) {
    if (id != removed) return id;
  }
  return std::nullopt;
}

ConfigChanges::ConfigChanges(std::shared_ptr<Daemon> daemon, CredentialsListener listener)
    : daemon_(std::move(daemon)), listener_(std::move(listener)) {}

// The count comes from the caller, which took it under the lock; the record may have changed again
// by now.
void ConfigChanges::tell(CredentialsChange::Kind kind, std::size_t workspaces) const {
  if (listener_) listener_(CredentialsChange{.kind = kind, .workspaces = workspaces});
}

base::Status ConfigChanges::pair(const CheckedPairing& pairing) {
  std::size_t workspaces = 0;
  {
    auto guard = daemon_->lock();
    StoredConfig& c = guard.config();
    apply_pairing(c, pairing.change());
    workspaces = c.tokens.size();
    if (auto st = guard.persist(); !st) return st;
  }
  // Told outside the block so that slow follow-ups, such as writing recipe files, do not keep the
  // configuration locked.
  tell(CredentialsChange::Kind::workspace_paired, workspaces);
  return {};
}

base::Status ConfigChanges::remove_workspace(const std::string& workspace_id) {
  std::size_t workspaces = 0;
  {
    auto guard = daemon_->lock();
    StoredConfig& c = guard.config();
    // A default that names another workspace stays. When the last workspace goes, no successor is
    // found and the default becomes unset.
    if (c.default_workspace_id == workspace_id) c.default_workspace_id = next_default_workspace(c, workspace_id);
    c.tokens.erase(workspace_id);
    c.workspace_names.erase(workspace_id);
    workspaces = c.tokens.size();
    if (auto st = guard.persist(); !st) return st;
  }
  tell(CredentialsChange::Kind::workspace_removed, workspaces);
  return {};
}

base::Status ConfigChanges::store_folder_credential(const std::string& connection_key, const std::string& token) {
  if (!token.starts_with("tsk_")) return base::fail(std::string(kBadToken));
  if (!connection_key.starts_with("tsc_")) return base::fail(std::string(kBadConnectionKey));
  std::size_t workspaces = 0;
  {
    auto guard = daemon_->lock();
    StoredConfig& c = guard.config();
    // The key leaves both pending collections in the same write that stores its token, so the file
    // does not show it as pending and stored at once.
    std::erase(c.pending_folder_keys, connection_key);
    c.pending_agent_choices.erase(connection_key);
    c.folder_tokens[connection_key] = token;
    // Counts paired workspaces, not folder tokens, because that is what the listener is told for
    // every kind of change.
    workspaces = c.tokens.size();
    if (auto st = guard.persist(); !st) return st;
  }
  tell(CredentialsChange::Kind::folder_credential_stored, workspaces);
  return {};
}

// No listener is told, since the name is not a credential.
base::Status ConfigChanges::rename_device(std::string_view device_name) {
  auto guard = daemon_->lock();
  guard.config().device_name = std::string(base::trim(device_name));
  return guard.persist();
}

CredentialsListener follow_ups_listener(CredentialsFollowUps f) {
  // The listener owns the callbacks it was built from; an unset one is skipped.
  return [f = std::move(f)](const CredentialsChange& change) {
    using Kind = CredentialsChange::Kind;
    base::log_info(kLog, "teskaron daemon: credentials changed: " + std::string(kind_text(change.kind)));
    if (change.kind == Kind::workspace_paired) {
      // The skills teach the agents to enable folders; their outcome changes nothing here.
      if (!f.agent_home.empty()) (void)enable::write_agent_recipes(f.agent_home);
      if (f.enable_launch_at_login) {
        // A failure is only logged: the pairing is already stored and stays valid without launch
        // at login.
        if (auto s = f.enable_launch_at_login(); !s)
          base::log_warn(kLog, "teskaron runner: failed to enable autostart: " + s.error());
      }
    } else if (change.kind == Kind::workspace_removed && change.workspaces == 0) {
      // Reached only when no workspace is left: removing one of two reports 1 and leaves the
      // recipes and launch at login in place.
      if (!f.agent_home.empty()) enable::remove_agent_recipes(f.agent_home);
      if (f.disable_launch_at_login) {
        if (auto s = f.disable_launch_at_login(); !s)
          base::log_warn(kLog, "teskaron runner: failed to disable autostart: " + s.error());
      }
    }
    if (change.kind != Kind::folder_credential_stored && f.refresh_tray) f.refresh_tray();
    // The runner is woken for every kind of change, a folder credential included, and only after
    // the other follow-ups have run.
    if (f.wake_runner) f.wake_runner();
  };
}

}  // namespace app_lib::daemon
