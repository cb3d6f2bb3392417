// Inside the runner: one job on its worker's connection, from the start of its agent
// session to its last event. The follower sends an event at once, then one every poll
// interval with the session's current run, and one as soon as the run has ended (after
// the hand-off of a Claude run that succeeded), after which nothing more is sent. It is
// woken by the session's status changes rather than looking more often, and keeps
// reading the connection while it waits: pings are answered, a close or a drop ends the
// job as a failed send does, and the jobs that arrive meanwhile are held for after it.
//
// Thread contract: runs on the worker thread that owns the connection. The session's
// threads and the runner's public calls wake it (through the client's wake and the
// runner's condition); they never touch the connection.
#pragma once

#include <cstddef>
#include <deque>
#include <string>

#include "base/result.h"
#include "http/websocket_client.h"
#include "runner/job.h"
#include "runner/runner_shared.h"

namespace app_lib::runner {

// Jobs that came on a connection while one ran there, run in order once it has ended
// normally, and dropped with the connection otherwise. The connection is not read past
// these bounds until the running job ends (the gateway's messages then wait unread, as
// they would for a device that reads nothing while it works).
inline constexpr std::size_t kHeldJobLimit = 16;
inline constexpr std::size_t kHeldBytesLimit = 4 * 1024 * 1024;

struct HeldJobs {
  std::deque<RunnerJob> jobs;
  std::size_t bytes = 0;  // the size of their messages

  bool full() const { return jobs.size() >= kHeldJobLimit || bytes >= kHeldBytesLimit; }
};

// Runs `job`, which came on the connection `client` of `label`: starts its session and
// follows it to its end. Fails with the channel error that ended it (the connection can
// carry no more events), or when the runner stops.
base::Status run_job(Runner::Shared& shared, const std::string& label, http::WebSocketClient& client,
                     const RunnerJob& job, HeldJobs& held);

}  // namespace app_lib::runner
