// Job messages: the parser never fails on any text; a parsed job written back as JSON
// parses to the same job; and the parser agrees with a plain decoder on which texts are
// objects with six string members.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "runner/job.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace app_lib;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto job = runner::parse_runner_job(text);

  // Cross-check with the strict DOM decoder where it accepts the text (it refuses every
  // duplicate member, nested ones included, so it accepts a subset).
  const auto dom = base::parse_json(text);
  if (dom) {
    bool six_strings = dom->is_object();
    for (const char* key : {"type", "session_id", "runtime_kind", "lease_token", "prompt", "cwd"}) {
      if (!six_strings) break;
      const auto it = dom->find(key);
      six_strings = it != dom->end() && it->is_string();
    }
    if (six_strings != job.has_value()) std::abort();
    if (job && (job->prompt != (*dom)["prompt"].get<std::string>() || job->cwd != (*dom)["cwd"].get<std::string>())) {
      std::abort();
    }
  }

  if (job) {
    const base::Json back = {{"type", job->type},         {"session_id", job->session_id},
                             {"runtime_kind", job->runtime_kind}, {"lease_token", job->lease_token},
                             {"prompt", job->prompt},     {"cwd", job->cwd}};
    const auto again = runner::parse_runner_job(base::to_compact(back));
    if (!again || !(*again == *job)) std::abort();
    // Events for the job always parse and echo its identifiers.
    agent_sessions::LocalAgentRun run;
    run.status = job->prompt;
    run.error = job->cwd;
    const auto event = base::parse_json(runner::event_json(*job, run));
    if (!event || (*event)["session_id"] != job->session_id || (*event)["lease_token"] != job->lease_token) std::abort();
  }
  return 0;
}
