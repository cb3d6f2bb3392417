/*
 * Holds what the program shows from outside (its configuration folder, /health, its process
 * figures, the events and the gateway's handshakes) against the state the soak keeps in its own
 * members, and puts each mismatch in the shared report. A quiet moment brings the program to rest,
 * takes one sample and compares it with the lowest figures seen for the same number of workspaces.
 * The health loop shares flags with it, so that polling can be parked during the measurement.
 * Adopting the configuration file replaces the expectations with the file's content, so the file
 * has to be checked before it is adopted.
 */
#include "soak.h"

#include <algorithm>

namespace app_lib::soak {

// ---- checks

void Soak::check_no_temporaries(const std::string& when) {
  // With an error code, a folder that cannot be opened gives an empty range instead of an
  // exception, so nothing is reported for it.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(config_dir(), ec)) {
    const std::string name = e.path().filename().string();
    // The store, the instance socket and its lock, the jobs journal and the pause switch.
    if (name == "daemon.json" || name == "instance.sock" || name == "instance.lock" || name == "activity.jsonl" ||
        name == "activity.1.jsonl" || name == "runner.json")
      continue;
    // The jobs' records: one <session id>.jsonl each, nothing half-written beside them.
    if (name == "jobs" && e.is_directory(ec)) {
      for (const auto& r : fs::directory_iterator(e.path(), ec)) {
        const std::string file = r.path().filename().string();
        const std::string stem = r.path().stem().string();
        // The stem must be 36 characters of lower-case hex digits and dashes. A leftover such as
        // <id>.jsonl.tmp fails on its extension, an upper-case id on its letters.
        const bool id_like = stem.size() == 36 && stem.find_first_not_of("0123456789abcdef-") == std::string::npos;
        if (r.path().extension() != ".jsonl" || !id_like)
          report_.fail(when + ": a file left in the jobs' records: " + file);
      }
      continue;
    }
    report_.fail(when + ": a file left in the configuration folder: " + name);
  }
}

// Sorts what is stored into three groups: acknowledged values must be there, values from a write
// answered with an error may be there, and removed credentials must not be. A missing or empty
// file fails to parse and is reported as well.
void Soak::check_config_file(const std::string& when) {
  std::ifstream in(config_dir() / "daemon.json");
  Json j;
  try {
    j = Json::parse(in);
  } catch (const std::exception& e) {
    report_.fail(when + ": daemon.json does not decode: " + e.what());
    return;
  }
  const Json tokens = j.value("tokens", Json::object());
  std::set<std::string> expected;
  for (const auto& w : workspaces_) {
    expected.insert(w.id);
    const std::string stored = tokens.contains(w.id) ? tokens[w.id].get<std::string>() : std::string("<none>");
    if (stored != w.token && !w.maybe_tokens.contains(stored))
      report_.fail(when + ": workspace " + w.id + " holds " + stored + " instead of its acknowledged token");
  }
  // Pending workspaces are allowed but not required: their absence goes unreported, because the
  // pairing was answered with an error.
  for (const auto& w : pending_workspaces_) expected.insert(w.id);
  for (const auto& [id, token] : tokens.items()) {
    if (!expected.contains(id)) report_.fail(when + ": daemon.json holds a workspace it should not: " + id);
    // Compared by token and not by id, so a removed credential is also found when it is stored
    // under a workspace that is expected.
    if (std::find(removed_tokens_.begin(), removed_tokens_.end(), token.get<std::string>()) != removed_tokens_.end())
      report_.fail(when + ": a removed credential came back: " + id);
  }
  const std::string device = j.value("device_name", std::string());
  if (!workspaces_.empty() && device != device_name_ && !maybe_device_names_.contains(device))
    report_.fail(when + ": daemon.json names the device " + device + " instead of " + device_name_);
  if (default_workspace_) {
    const std::string stored = j.value("default_workspace_id", std::string());
    if (stored != *default_workspace_ && !maybe_defaults_.contains(stored))
      report_.fail(when + ": the default workspace is " + stored + " instead of " + *default_workspace_);
  }
}

// After a check: what the file holds is what the next life starts from. Changes answered
// with an error either made it into the file or are gone.
void Soak::adopt_config_file() {
  Json j;
  try {
    std::ifstream in(config_dir() / "daemon.json");
    j = Json::parse(in);
  } catch (const std::exception&) {
    // An unreadable file leaves the expectations and the pending entries as they were.
    return;
  }
  const Json tokens = j.value("tokens", Json::object());
  for (auto& w : pending_workspaces_) {
    // Both id and token must match. A pending entry whose id is stored with another token is
    // dropped by the clear below.
    if (tokens.contains(w.id) && tokens[w.id] == w.token) {
      w.maybe_tokens.clear();
      workspaces_.push_back(w);
      report_.action("pairing refused while read-only, stored by a later write");
    }
  }
  pending_workspaces_.clear();
  for (auto& w : workspaces_) {
    // The stored token may be one of maybe_tokens; from here on it is the only one accepted. A
    // workspace absent from the file keeps its old token.
    if (tokens.contains(w.id)) w.token = tokens[w.id].get<std::string>();
    w.maybe_tokens.clear();
  }
  device_name_ = j.value("device_name", device_name_);
  maybe_device_names_.clear();
  if (j.contains("default_workspace_id") && j["default_workspace_id"].is_string())
    default_workspace_ = j["default_workspace_id"].get<std::string>();
  memory_default_ = default_workspace_;
  maybe_defaults_.clear();
}

// Polls only while the program is up and polling is not paused. health_idle_ is cleared before the
// request and set again once the answer is recorded; quiet_moment waits for it after setting
// health_paused_.
void Soak::health_loop() {
  while (!health_stop_) {
    if (health_paused_ || !up_) {
      health_idle_ = true;
      std::this_thread::sleep_for(20ms);
      continue;
    }
    health_idle_ = false;
    // Taken before the request and compared after it: an answer counts only if the program is
    // still up in the same generation. Without this, a request cut off by a restart would be
    // reported as a /health failure.
    const int gen = generation_.load();
    const auto t = Clock::now();
    const Answer a = request(app_lib::testing::http_request("GET", "/health", kDaemonPort, {}), 5s);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    if (up_ && generation_.load() == gen) {
      // Guards the timings and the failure count, which belong to no single thread.
      std::lock_guard lock(health_mutex_);
      if (a.status == 200 && a.body.find("\"ok\":true") != std::string::npos) {
        health_ms_.push_back(ms);
      } else {
        ++health_failures_;
        report_.fail("/health answered " + std::to_string(a.status) + " after " + std::to_string(ms) + " ms");
      }
    }
    health_idle_ = true;
    std::this_thread::sleep_for(200ms);
  }
}

// Ends or releases outstanding work, waits for the program to settle, then measures it. Failing to
// settle is reported but does not stop the measurement; only a program that has ended by itself
// makes it throw.
void Soak::quiet_moment(const std::string& why) {
  report_.action("quiet moment");
  reap_relays(true);
  end_timed_faults(true);
  // Waiting jobs are released, long ones cancelled by closing their connection.
  for (auto& [id, j] : jobs_) {
    if (j.release_file && !j.released) {
      // The temporary stream creates the file and closes it within this statement. The released
      // flag keeps later quiet moments from creating it again.
      std::ofstream(j.folder / ("release-" + id)) << "";
      j.released = true;
    }
  }
  // A set, so several long jobs under one token lead to a single close of its connection.
  std::set<std::string> close_tokens;
  for (auto& [id, j] : jobs_)
    if (j.long_running && j.terminals == 0) close_tokens.insert(j.token);
  for (auto& w : workspaces_) {
    if (!close_tokens.contains(w.token)) continue;
    // Counted before the close, because a count read afterwards could already include the
    // reconnection.
    w.accepted_at_fault = accepted_for(w.token);
    mark_interrupted(w.token, "gateway closed");
    gateway_->close(w.token);
    report_.fault("gateway close");
  }
  const auto deadline = Clock::now() + 45s;
  bool settled = false;
  while (Clock::now() < deadline) {
    update_events();
    if (!program_->running()) {
      report_.fail(why + ": the program ended by itself (" + program_->exit_text() + ")\n" + program_->tail(40));
      throw std::runtime_error("program gone");
    }
    bool jobs_done = true;
    // A job holds up settling only if it has neither a terminal event nor a reason to lack one.
    for (const auto& [id, j] : jobs_)
      if (j.terminals == 0 && j.interrupted.empty()) jobs_done = false;
    bool connected = true;
    for (const auto& w : workspaces_) connected = connected && token_ready(w);
    // Finished jobs are not enough: each workspace must be ready again and no child process may
    // remain, or the sample would include work still winding down.
    if (jobs_done && connected && figures_of(program_->pid(), cloud_->port()).children == 0) {
      settled = true;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  if (!settled) {
    std::string open;
    for (const auto& [id, j] : jobs_)
      if (j.terminals == 0 && j.interrupted.empty()) open += " " + id.substr(0, 8) + "(" + j.scenario.substr(0, 20) + ")";
    std::string jobs_of_children;
    for (const auto& [id, j] : jobs_) {
      for (const pid_t child : children_of(program_->pid())) {
        std::error_code ec;
        // Ties a child to its job by its working directory. If the child is gone by now, the link
        // reads as an empty path and matches no job folder.
        if (fs::read_symlink("/proc/" + std::to_string(child) + "/cwd", ec) == j.folder)
          jobs_of_children += "    job " + id + " " + j.kind + " " + j.scenario.substr(0, 40) + ": terminals " +
                              std::to_string(j.terminals) + ", last \"" + j.last_status + "\", interrupted \"" +
                              j.interrupted + "\"" + (j.child_killed ? ", child killed" : "") + "\n";
      }
    }
    report_.fail(why + ": did not settle within 45 s; jobs without an end:" + open + "; children " +
                 std::to_string(figures_of(program_->pid(), cloud_->port()).children) + "\n" + describe_children(program_->pid()) +
                 jobs_of_children + program_->tail(15));
  }
  // The supervisor's next pass joins ended workers; requests in progress end.
  health_paused_ = true;
  while (!health_idle_) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(2500ms);
  QuietSample s;
  s.at = seconds_since(t0_);
  s.life = life_;
  s.f = figures_of(program_->pid(), cloud_->port());
  // The workers follow the credentials the program holds, in memory included.
  s.workspaces = -1;
  const Answer health = request(app_lib::testing::http_request("GET", "/health", kDaemonPort, {}));
  try {
    // If the body does not parse or has no workspaces, the count stays -1, so the sample is kept
    // apart from the baselines of real workspace counts.
    s.workspaces = static_cast<int>(Json::parse(health.body).at("workspaces").size());
  } catch (const std::exception&) {
    report_.fail(why + ": /health answered " + std::to_string(health.status));
  }
  // Above the baseline: a thread or descriptor may be on its way out (a request thread
  // finishing, a worker between two connections). A leak stays; a passer-by does not.
  auto above_baseline = [&] {
    // Without a baseline for this count nothing is above it. Pooled descriptors are subtracted on
    // both sides: 40 with 9 pooled is 31, which is above a baseline of 36 with 6 pooled, or 30.
    const auto b = baseline_by_workspaces_.find(s.workspaces);
    return b != baseline_by_workspaces_.end() &&
           (s.f.threads > b->second.threads || s.f.fds - s.f.pooled() > b->second.fds - b->second.pooled());
  };
  // Up to five more looks, two seconds apart, ending as soon as the figures are back within the
  // baseline. Only the process figures are replaced; the time and workspace count stay.
  for (int look = 0; look < 5 && above_baseline(); ++look) {
    report_.action("quiet moment measured again");
    std::this_thread::sleep_for(2s);
    s.f = figures_of(program_->pid(), cloud_->port());
  }
  health_paused_ = false;
  // Each life's first sample is its zero: with a first sample at 130 s, one at 190 s gets life_at
  // 60.
  if (!life_first_sample_.contains(life_)) life_first_sample_[life_] = s.at;
  s.life_at = s.at - life_first_sample_[life_];
  samples_.push_back(s);
  std::printf(
      "  quiet %6.1fs life %d workspaces %d: threads %d fds %d (pooled: %d to the cloud, %d netlink, %d wake-up) "
      "children %d rss %ld KiB (anonymous %ld)\n",
      s.at, s.life, s.workspaces, s.f.threads, s.f.fds, s.f.cloud_connections, s.f.lookup_sockets,
      s.f.wakeup_sockets, s.f.children,
      s.f.rss_kib, s.f.rss_anon_kib);
  std::fflush(stdout);
  if (s.f.children != 0) report_.fail(why + ": " + std::to_string(s.f.children) + " children at a quiet moment");
  // emplace leaves an existing entry alone, so the first sample for a workspace count becomes its
  // baseline and is not compared with itself.
  auto [it, first] = baseline_by_workspaces_.emplace(s.workspaces, s.f);
  if (!first) {
    if (s.f.threads > it->second.threads)
      report_.fail(why + ": " + std::to_string(s.f.threads) + " threads, baseline " +
                   std::to_string(it->second.threads) + " with " + std::to_string(s.workspaces) + " workspaces");
    // Pooled connections have a fixed bound instead of a baseline: three credentials allow 15, and
    // none still allows 5.
    const int most_connections =
        kMaxCloudConnectionsPerCredential * std::max<int>(1, static_cast<int>(relay_credentials_.size()));
    if (s.f.cloud_connections > most_connections)
      report_.fail(why + ": " + std::to_string(s.f.cloud_connections) + " idle connections to the cloud (at most " +
                   std::to_string(most_connections) + " for the " + std::to_string(relay_credentials_.size()) +
                   " credentials relayed with)");
    if (s.f.lookup_sockets > kMaxLookupSockets)
      report_.fail(why + ": " + std::to_string(s.f.lookup_sockets) + " account lookup sockets");
    if (s.f.wakeup_sockets > 2 * s.f.threads)
      report_.fail(why + ": " + std::to_string(s.f.wakeup_sockets) + " unnamed unix sockets with " +
                   std::to_string(s.f.threads) + " threads");
    if (s.f.fds - s.f.pooled() > it->second.fds - it->second.pooled()) {
      std::string extra;
      // Works on a copy, so the baseline stays whole. Each target in the sample strikes out one
      // match; unmatched ones are printed with "+", and those left in the copy with "-".
      auto rest = it->second.fd_targets;
      const std::string cloud = "tcp to :" + std::to_string(cloud_->port()) + " ";
      for (const auto& t : s.f.fd_targets) {
        if (t.starts_with(cloud) || t == "netlink socket" || t == "unnamed unix socket") continue;
        if (auto found = rest.find(t); found != rest.end()) {
          rest.erase(found);
        } else {
          extra += "    + " + t + "\n";
        }
      }
      for (const auto& t : rest)
        if (!t.starts_with(cloud) && t != "netlink socket" && t != "unnamed unix socket") extra += "    - " + t + "\n";
      report_.fail(why + ": " + std::to_string(s.f.fds - s.f.pooled()) +
                   " descriptors besides the pooled ones, baseline " + std::to_string(it->second.fds - it->second.pooled()) +
                   " with " +
                   std::to_string(s.workspaces) + " workspaces\n" + extra);
    }
  }
  // The baseline is the lowest seen: the first measurement may have met a passer-by.
  if (!first) {
    if (s.f.threads < it->second.threads) it->second.threads = s.f.threads;
    if (s.f.fds - s.f.pooled() < it->second.fds - it->second.pooled()) {
      // The sample's figures are taken whole so that the descriptor list fits its count, while the
      // lower thread count is kept. A baseline of 10 threads and 30 descriptors meeting 12 and 28
      // becomes 10 and 28.
      const auto threads = it->second.threads;
      it->second = s.f;
      it->second.threads = threads;
    }
  }
  check_no_temporaries(why);
}

void Soak::final_checks() {
  // Takes in late events first, so that a job whose end has just arrived is not reported as
  // unfinished.
  update_events();
  int lost = 0;
  for (const auto& [id, j] : jobs_) {
    if (j.terminals > 1) report_.fail("job " + id + " got " + std::to_string(j.terminals) + " terminal events");
    if (j.event_after_terminal) report_.fail("job " + id + " got an event after its terminal event");
    if (j.terminals == 0 && j.interrupted.empty()) {
      ++lost;
      report_.fail("job " + id + " (" + j.kind + ", " + j.scenario.substr(0, 30) + ") never ended (last status \"" +
                   j.last_status + "\")");
    }
    // Only a job with exactly one terminal event is judged here; none or several are reported
    // above, unless an interruption excuses the missing one.
    if (j.child_killed && j.terminals == 1 && j.last_status != "failed")
      report_.fail("job " + id + " whose agent was killed ended \"" + j.last_status + "\"");
  }
  // No connection attempt with a removed credential after its removal.
  for (const auto& token : removed_tokens_) {
    // Handshakes made before the removal are legitimate, so only the excess counts: 3 at removal
    // and 4 now reports 1.
    std::size_t n = 0;
    for (const auto& h : gateway_->handshakes())
      if (h.bearer == token) ++n;
    if (n > handshakes_at_removal_[token])
      report_.fail("the runner tried to connect a removed credential (" + std::to_string(n - handshakes_at_removal_[token]) +
                   " handshakes)");
  }
}

Line slope_of(const std::vector<QuietSample>& samples, const std::function<double(const QuietSample&)>& value) {
  // Pooled over the program's lives: each value against its own life's first sample.
  std::map<int, double> first;
  std::vector<std::pair<double, double>> pts;
  for (const auto& s : samples) {
    // Subtracting each life's first value keeps a different starting level after a restart from
    // looking like growth. Lives going from 100 to 101 and from 80 to 81 in 60 s both give (0, 0)
    // and (60, 1), a slope of 1 per minute.
    if (!first.contains(s.life)) first[s.life] = value(s);
    pts.emplace_back(s.life_at, value(s) - first[s.life]);
  }
  return fit(pts);
}


}  // namespace app_lib::soak
