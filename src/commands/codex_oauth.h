// Preparing the Codex sign-in in the browser: a short-lived Codex app-server makes sure
// the user's Codex configuration points the "teskaron" server at the cloud MCP address,
// starts the OAuth sign-in and hands back the address of the service's authorization
// page. The app-server then keeps running in the background, watched by a thread of
// `CodexSignIns`, until the sign-in completes or its time is up.
//
// Thread contract: `prepare_codex_oauth_for_home` may be called from any number of
// threads at once and blocks for up to about 90 seconds plus the connection check;
// `CodexSignIns` may be used from any thread; its owner calls `stop` (and destroys it)
// from one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "agent_sessions/json_lines.h"
#include "base/result.h"
#include "base/service_settings.h"
#include "base/subprocess.h"
#include "base/task_group.h"
#include "commands/agent_mcp.h"

namespace app_lib::commands {

// The app-servers of the sign-in preparations: those being prepared, and those handed to
// a watcher thread after a successful preparation. Stopping kills every one of them at
// once and joins the watcher threads.
class CodexSignIns {
 public:
  // One app-server process with the channel its reader fills.
  struct AppServer {
    std::mutex mutex;
    std::optional<base::Subprocess> child;  // until reaped
    agent_sessions::JsonChannelPtr channel;
    std::unique_ptr<agent_sessions::JsonLineReader> reader;
  };
  using AppServerPtr = std::shared_ptr<AppServer>;

  CodexSignIns() = default;
  ~CodexSignIns();  // stop()
  CodexSignIns(const CodexSignIns&) = delete;
  CodexSignIns& operator=(const CodexSignIns&) = delete;

  // Keeps a started app-server so that `stop` can kill it; false once stopping (the
  // caller then ends it itself).
  bool track(const AppServerPtr& app_server);

  // Kills the app-server (with the programs it started), reaps it, ends its reader and
  // forgets it.
  void end(const AppServerPtr& app_server);

  // Starts the watcher thread: it waits up to `limit`, in slices of at most `slice`, for
  // the "mcpServer/oauthLogin/completed" notification or the end of the app-server's
  // output, then closes `stdin_pipe` and ends the app-server as `end` does. Fails with the
  // Korean text for the user (the app-server left to the caller) when the thread cannot be
  // started or when stopping.
  base::Status watch(const AppServerPtr& app_server, base::UniqueFd stdin_pipe,
                     std::chrono::milliseconds limit, std::chrono::milliseconds slice);

  // Kills every app-server at once (their waits fail at once), refuses new app-servers
  // and waits until `deadline` for the watcher threads to end; true when they all have.
  // Idempotent.
  bool stop(base::TaskGroup::Clock::time_point deadline);
  // stop() without a deadline.
  void stop();

  // App-servers alive: being prepared or watched.
  std::size_t running() const;

 private:
  void forget(const AppServerPtr& app_server);

  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::set<AppServerPtr> app_servers_;
  // The watcher threads. Last: waited for before anything they use goes.
  base::TaskGroup watchers_{"app_lib::commands"};
};

struct CodexOauthOptions {
  // "https://" and the host of the web application; the authorization page address must
  // begin with it followed by "/oauth/authorize?".
  std::string authorize_host = base::ServiceSettings::builtin().authorize_host;
  std::chrono::milliseconds response_limit{20'000};  // initialize and the configuration
  std::chrono::milliseconds login_limit{30'000};     // the sign-in start
  std::chrono::milliseconds watch_limit{300'000};    // the app-server after success
  std::chrono::milliseconds watch_slice{2'000};
  // After writing the configuration, the sign-in is asked again at this interval (within
  // its limit) while the app-server does not know the server yet.
  std::chrono::milliseconds reload_retry{500};
};

// The authorization page address prefix for `authorize_host`; empty (nothing passes)
// when the setting is not an https address.
std::string authorization_prefix(const std::string& authorize_host);

// Prepares the Codex sign-in for `home`: connected true when Codex is already connected
// (nothing started), otherwise the authorization page address with connected false and
// the app-server left running under `sign_ins`. The errors are the Korean texts for the
// user; after a failure the app-server has been killed and reaped.
base::Result<AgentMcpConnectResult> prepare_codex_oauth_for_home(const std::string& home,
                                                                 const AgentTools& tools,
                                                                 CodexSignIns& sign_ins,
                                                                 const CodexOauthOptions& options = {});

}  // namespace app_lib::commands
