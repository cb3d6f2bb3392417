// One running instance per user. The first instance holds a lock file and listens on a
// Unix socket (mode 0600, peers of other users refused); a later launch finds the lock
// taken, sends its arguments and working directory over the socket and ends. A socket
// left behind by a crashed instance is replaced (the lock dies with its holder).
//
// Wire format of one launch: a JSON object {"args": [strings], "cwd": string} of at most
// kMaxLaunchBytes, the sender then shuts its writing side; the instance answers "ok\n",
// or "ok headless\n" when it runs without a window.
// A control request of the terminal commands (`teskaron status`, `pause`, `resume`,
// `policy`) is the JSON object {"control": name} instead, with "args" (a list of
// strings) beside it when the command has arguments; the instance answers with the control
// handler's text (at most kMaxControlAnswerBytes) and closes.
// Anything else (garbage, too much, too slow) is dropped without an answer.
//
// Thread contract: `acquire` and `forward` run on the caller's thread; an instance's
// `start` and `stop` are called by its owner's thread; the launch callback runs on the
// instance's own listener thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/task_group.h"
#include "base/subprocess.h"

namespace app_lib::app_ui {

inline constexpr std::size_t kMaxLaunchBytes = 64 * 1024;
inline constexpr std::size_t kMaxControlAnswerBytes = 4 * 1024 * 1024;

// Answers one control request (its name and arguments) on the instance's listener thread.
using ControlHandler = std::function<std::string(std::string_view name, const std::vector<std::string>& args)>;

// How the running instance presents itself: a later launch that asks for a window cannot
// get one from a headless instance and says so.
enum class InstanceMode { windowed, headless };

// A launch handed over by a later start of the program.
struct Launch {
  std::vector<std::string> args;  // without the program name
  std::string cwd;

  bool operator==(const Launch&) const = default;
};

// Where the socket and its lock file live.
struct InstancePaths {
  std::filesystem::path socket;
  std::filesystem::path lock;

  // In `runtime_dir` ($XDG_RUNTIME_DIR) when it is an absolute path, else in the
  // configuration folder.
  static InstancePaths choose(const std::filesystem::path& runtime_dir,
                              const std::filesystem::path& config_dir);
};

// The JSON text of a launch, and its strict decoding (nothing when it is not exactly a
// launch).
std::string encode_launch(const Launch& launch);
std::optional<Launch> decode_launch(std::string_view text);

class SingleInstance {
 public:
  // Becomes the first instance (the result holds an instance) or hands `launch` over to
  // the running one (the result holds null; `running`, when given, receives its mode);
  // fails with LaunchErrc::too_long when the launch is too long to hand over.
  // `wait` bounds the time spent waiting for a starting first instance to listen and
  // answer.
  static base::Result<std::unique_ptr<SingleInstance>> acquire(
      const InstancePaths& paths, const Launch& launch,
      std::chrono::milliseconds wait = std::chrono::milliseconds(3000), InstanceMode* running = nullptr);

  ~SingleInstance();  // stop(), removes the socket
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Starts the listener thread; every valid launch goes to `on_launch` on that thread.
  // Later launches are told `mode`. Without `on_control`, control requests are dropped.
  void start(std::function<void(Launch)> on_launch, InstanceMode mode = InstanceMode::windowed,
             ControlHandler on_control = {});
  // Ends and joins the listener thread. Idempotent.
  void stop();

  const InstancePaths& paths() const { return paths_; }

 private:
  SingleInstance(InstancePaths paths, base::UniqueFd lock, base::UniqueFd listener,
                 base::UniqueFd wake_read, base::UniqueFd wake_write);
  void serve(const std::function<void(Launch)>& on_launch, std::string_view answer,
             const ControlHandler& on_control);

  InstancePaths paths_;
  base::UniqueFd lock_;
  base::UniqueFd listener_;
  base::UniqueFd wake_read_;
  base::UniqueFd wake_write_;
  bool started_ = false;
  // The listener thread. Last: waited for before the descriptors it uses are closed.
  base::TaskGroup listener_task_{"app_lib::app_ui"};
};

// How handing a launch over can fail, where the caller tells the user something of its own.
enum class LaunchErrc {
  // The launch (in practice its link) is longer than the instance takes: kMaxLaunchBytes
  // of its JSON text. Decided before anything is sent.
  too_long = 1,
};

// Sends `launch` to the instance listening on `socket` and waits for its answer: the
// running instance's mode.
base::Result<InstanceMode> forward_launch(const std::filesystem::path& socket, const Launch& launch,
                            std::chrono::milliseconds wait);

// Sends the control request `name` to the instance listening on `socket` and returns its
// answer; nothing when no instance listens there (no socket, or one left by an instance
// that has ended).
base::Result<std::optional<std::string>> send_control(const std::filesystem::path& socket, std::string_view name,
                                                      std::chrono::milliseconds wait,
                                                      const std::vector<std::string>& args = {});

}  // namespace app_lib::app_ui
