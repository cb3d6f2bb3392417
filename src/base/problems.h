// What is wrong right now, for the person whose machine this is: one list of current
// problems (a port that cannot be bound, a credential the gateway refused, a configuration
// that cannot be written, ...), each with a code, a Korean sentence, since when, and what
// to do. The window shows it above the cards, `teskaron status` prints it first and
// `/health` names its codes. Every component that meets a problem raises it here and
// clears it when it has passed; this list is the one place problems change.
//
// Thread contract: every member may be called from any thread. Observers are called on
// the changing thread after the list's lock is released, once per change; they must not
// block (they post work elsewhere) and may be called while the caller holds a lock of its
// own (the configuration lock, say), so they must not take one that is held across I/O.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace app_lib::base {

// The codes, one per kind of problem.
namespace problem {
inline constexpr std::string_view kPortUnavailable = "port_unavailable";
inline constexpr std::string_view kCredentialRefused = "credential_refused";
inline constexpr std::string_view kConfigSetAside = "config_set_aside";
inline constexpr std::string_view kConfigUnwritable = "config_unwritable";
inline constexpr std::string_view kServiceUnreachable = "service_unreachable";
inline constexpr std::string_view kAgentNotFound = "agent_not_found";
inline constexpr std::string_view kBrowserNotStarted = "browser_not_started";
inline constexpr std::string_view kNoTrayHost = "no_tray_host";
inline constexpr std::string_view kPolicyUnreadable = "policy_unreadable";
}  // namespace problem

// What the user can do about a problem from where it is shown, when there is something:
// `id` names the operation ("reconnect", "copy_address", "retry"), `label` is the
// button's text ("다시 연결", "주소 복사", "다시 시도"), `value` what it works on (the
// address to copy, say).
struct ProblemAction {
  std::string id;
  std::string label;
  std::string value;

  bool operator==(const ProblemAction&) const = default;
};

inline constexpr std::string_view kActionReconnect = "reconnect";
inline constexpr std::string_view kActionCopyAddress = "copy_address";
inline constexpr std::string_view kActionRetry = "retry";

struct Problem {
  std::string code;
  // Which one, for a kind that can happen more than once at a time (a credential label);
  // empty otherwise.
  std::string subject;
  std::string message;  // a Korean sentence; a lower-level detail follows ": "
  std::string remedy;   // what to do, a Korean sentence
  std::optional<ProblemAction> action;
  std::chrono::system_clock::time_point since;  // set by the list

  bool operator==(const Problem&) const = default;
};

class ProblemList {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using Observer = std::function<void()>;

  // `now`: the time a problem starts; null: the system clock.
  explicit ProblemList(Clock now = {});

  // Observers are told of every change; add them before the components start.
  void add_observer(Observer observer);

  // Raises the problem (code, subject), or updates its texts and action; a problem that
  // is already there keeps its `since` (the start of the streak).
  void raise(Problem problem);
  // Clears the problem (code, subject); nothing when it is not there.
  void clear(std::string_view code, std::string_view subject = {});
  // Clears every problem of `code` whose subject `keep` does not accept.
  void clear_unless(std::string_view code, const std::function<bool(const std::string& subject)>& keep);

  // In the order they were raised.
  std::vector<Problem> snapshot() const;
  bool has(std::string_view code, std::string_view subject = {}) const;
  // Moves on with every change (0 before the first).
  std::uint64_t revision() const;

 private:
  void changed();

  Clock now_;
  mutable std::mutex mutex_;
  std::vector<Problem> problems_;
  std::uint64_t revision_ = 0;
  std::vector<Observer> observers_;
};

// {"code", "subject", "message", "remedy", "action": {"id", "label", "value"} | null,
// "since": milliseconds since the epoch} for each problem.
OrderedJson problems_json(const std::vector<Problem>& problems);
// The codes, in the list's order, each once.
std::vector<std::string> problem_codes(const std::vector<Problem>& problems);

}  // namespace app_lib::base
