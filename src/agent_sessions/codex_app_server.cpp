#include "agent_sessions/codex_app_server.h"

#include "base/service_settings.h"

namespace app_lib::agent_sessions {

base::Json codex_initialize_request() {
  return base::Json{
      {"id", 0},
      {"method", "initialize"},
      {"params",
       {{"clientInfo",
         {{"name", "teskaron_runner"},
          {"title", "Teskaron Runner"},
          {"version", base::kVersion}}}}},
  };
}

// The app-server protocol is not driven yet: the session fails at once with a clear
// error, its child is stopped, and the standard-error reader and monitor still run so
// that the child is reaped and every thread ends.
void start_codex_app_server_readers(const LocalAgentProcessPtr& process, base::UniqueFd stdout_pipe,
                                    base::UniqueFd stderr_pipe, std::string /*prompt*/,
                                    std::string /*work_dir*/) {
  stdout_pipe.reset();
  {
    std::lock_guard lock(process->run_mutex);
    fail_snapshot(process->run, "Codex app-server 세션은 아직 지원하지 않습니다.");
  }
  kill_process(*process);
  start_stderr_reader(process, std::move(stderr_pipe));
  start_process_monitor(process);
}

}  // namespace app_lib::agent_sessions
