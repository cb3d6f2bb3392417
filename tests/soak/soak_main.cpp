#include "soak.h"

namespace app_lib::soak {

// Gives 2 when the scratch folder cannot be made, 1 when report_ holds a failure and 0 otherwise.
// An exception from the running phase is caught inside, so both ways out share the same teardown
// and report.
int Soak::run() {
  std::printf("soak: seed %llu, %.0f s (reproduce with --seed %llu)\n", static_cast<unsigned long long>(o_.seed),
              o_.seconds, static_cast<unsigned long long>(o_.seed));
  std::fflush(stdout);
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/teskaron-soak-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  root_ = tmpl;
  home_ = root_ / "home";
  fs::create_directories(config_dir());
  ::chmod(config_dir().c_str(), 0700);

  cloud_ = std::make_unique<FakeCloud>();
  cloud_->route("/mcp", [](const app_lib::fakes::RecordedRequest& r) {
    Json body;
    try {
      body = Json::parse(r.body);
    } catch (const std::exception&) {
      return app_lib::fakes::json_reply(400, R"({"error":"bad json"})");
    }
    if (body.contains("stream")) {
      return app_lib::fakes::event_stream_reply(body["stream"].get<int>(), 100ms, [](int i) {
        return R"({"id":2,"jsonrpc":"2.0","result":{"i":)" + std::to_string(i) + "}}";
      });
    }
    return app_lib::fakes::json_reply(200, R"({"id":1,"jsonrpc":"2.0","result":{"tools":[]}})");
  });
  FakeGatewayOptions gopts;
  // A device busy with a job reads no close frame: the gateway gives up on it after a
  // while and ends the connection, which cancels the job.
  gopts.close_timeout = 5s;
  gateway_ = std::make_unique<FakeGateway>(gopts);
  // The relay needs the gateway's port, so the gateway is built first. The program is later given
  // the relay's port, which is what lets a stall or a cut reach its connection.
  proxy_ = std::make_unique<StallProxy>(gateway_->port());
  std::printf("  stand-in cloud on :%u, gateway (through the stalling relay) on :%u\n", cloud_->port(), proxy_->port());

  // The first workspace is paired before the program starts.
  Workspace first;
  first.id = uuid_from(rng_);
  install_id_ = "soak-" + first.id;
  first.token = "tsk_soak_" + first.id.substr(0, 8);
  first.name = "첫 워크스페이스";
  gateway_->allow_token(first.token);
  {
    Json config = {{"default_workspace_id", first.id},
                   {"device_name", device_name_},
                   {"install_id", install_id_},
                   {"tokens", {{first.id, first.token}}},
                   {"workspace_names", {{first.id, first.name}}}};
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // mode is tightened and long before the program starts.
    std::ofstream(config_dir() / "daemon.json") << config.dump(2);
    ::chmod((config_dir() / "daemon.json").c_str(), 0600);
  }
  // The records kept here start out agreeing with the file just written: one workspace, which is
  // also the default.
  workspaces_.push_back(first);
  default_workspace_ = first.id;
  memory_default_ = first.id;

  // The fakes folder stands first, so a command found there hides a system command of the same
  // name.
  const std::string path = o_.fakes + ":/usr/bin:/bin";
  program_ = std::make_unique<Program>(
      o_.bin,
      std::vector<std::string>{"HOME=" + home_.string(), "PATH=" + path, "TESKARON_LOG=info",
                               "TESKARON_MCP_REMOTE=" + cloud_->mcp_url(),
                               "TESKARON_RUNNER_REMOTE=ws://127.0.0.1:" + std::to_string(proxy_->port()) + "/runner"},
      root_ / "program.log");

  // From here on the thread has to be joined before this object goes, since destroying a joinable
  // std::thread ends the process. That is why the steps that throw below sit inside the try.
  health_ = std::thread([this] { health_loop(); });
  int exit_code = 0;
  try {
    start_program();
    // A first quiet moment gives the baseline.
    quiet_moment("baseline");

    const double total = o_.seconds;
    // One kill for each full 150 s, and at least one: 600 s gives 4, 100 s gives 1.
    const int kills = std::max(1, static_cast<int>(total / 150));
    // For 600 s and 4 kills the times start from 60, 120, 180 and 240 s, each less a draw from
    // random(0, 5).
    std::vector<double> kill_at;
    // The kills come in the first 40 % of the run; the last life is the long one whose
    // resident memory is fitted.
    for (int i = 1; i <= kills; ++i) kill_at.push_back(total * 0.4 * i / kills - random(0, 5));
    const double quiet_every = total >= 300 ? 40 : 25;
    double next_quiet = seconds_since(t0_) + quiet_every;
    std::size_t next_kill = 0;
    // Incremented before use, so the first step is 1 and does not fall back on the plain seed.
    // Passes that kill or hold a quiet moment leave through continue and use up no step number.
    // The product may wrap, which is well defined for unsigned values.
    std::uint64_t step = 0;
    // The loop stops 10 s early to leave room for the last quiet moment and the final checks. A
    // signal only sets the flag, which is looked at here once per pass.
    while (seconds_since(t0_) < total - 10 && !g_stop_requested) {
      std::this_thread::sleep_for(std::chrono::milliseconds(random(100, 500)));
      update_events();
      end_timed_faults(false);
      proxy_->reap();
      // Looked at before the planned kill further down, so an end seen here was not asked for. The
      // detailed failure is recorded before the throw, and the handler then adds nothing to it.
      if (!program_->running()) {
        report_.fail("the program ended by itself (" + program_->exit_text() + ")\n" + program_->tail(40));
        throw std::runtime_error("program gone");
      }
      const double now = seconds_since(t0_);
      // next_kill moves on only when the kill goes ahead, so one that falls due while
      // read_only_until_ is set is postponed and not lost.
      if (next_kill < kill_at.size() && now >= kill_at[next_kill] && !read_only_until_) {
        ++next_kill;
        reap_relays(true);
        end_timed_faults(true);
        kill_program(chance(0.6));
        continue;
      }
      if (now >= next_quiet) {
        quiet_moment("quiet moment at " + std::to_string(static_cast<int>(now)) + " s");
        // Counted from the end of the quiet moment, so a slow one is not followed at once by the
        // next.
        next_quiet = seconds_since(t0_) + quiet_every;
        continue;
      }
      // Each step draws from its own stream of the seed: the same seed gives the same
      // choices step by step, however the steps before it went.
      rng_.seed(o_.seed + 0x9E3779B97F4A7C15ULL * ++step);
      act();
    }
    // A signal ends the loop but not the checks or the report; the run still counts as failed, as
    // it covered less than was asked.
    if (g_stop_requested) report_.fail("stopped early by a signal");
    quiet_moment("the last quiet moment");
    final_checks();
    // The end: SIGTERM, within 2 seconds, exit status 0; the file as acknowledged.
    up_ = false;
    ++generation_;
    const auto t = Clock::now();
    const int status = program_->stop(SIGTERM);
    const double took = seconds_since(t);
    if (status != 0) report_.fail("the program ended with " + std::to_string(status) + " on SIGTERM");
    // It ends within 2 seconds; a loaded machine gets some slack.
    if (took > 4) report_.fail("the program took " + std::to_string(took) + " s to end on SIGTERM");
    std::printf("  SIGTERM: ended in %.2f s\n", took);
    check_config_file("at the end");
    check_no_temporaries("at the end");
  } catch (const std::exception& e) {
    std::printf("soak stopped early: %s\n", e.what());
    // Added only when nothing is recorded yet: an exception leaves at least one failure, without
    // repeating one already described in detail.
    if (report_.failures.empty()) report_.fail(e.what());
  }
  up_ = false;
  health_stop_ = true;
  health_.join();
  reap_relays(true);
  // On the normal path the program has already been stopped with SIGTERM; this matters when an
  // exception skipped that.
  program_->stop(SIGKILL);
  // main() makes this process a child subreaper, so processes orphaned by the program show up as
  // its own children. They are collected after the program is stopped, because until then they
  // still belong to it. SIGKILL cannot be ignored, so the blocking wait that follows comes to an
  // end.
  for (const pid_t child : children_of(::getpid())) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  print_report();
  // Read after print_report(), because the memory check in there can still fail the run.
  exit_code = report_.failures.empty() ? 0 : 1;
  // Only a passing run without --keep removes its folder. The mode is put back first, since
  // entries can be deleted only from a folder its owner may write to.
  if (exit_code == 0 && !o_.keep) {
    ::chmod(config_dir().c_str(), 0700);
    fs::remove_all(root_);
  } else {
    std::printf("kept for inspection: %s (program.log)\n", root_.c_str());
  }
  // The relay goes before the gateway it connects to, in the reverse of the order they were built.
  // All this comes after the report, which still asks cloud_ for a count.
  proxy_.reset();
  gateway_.reset();
  cloud_.reset();
  return exit_code;
}

// Not just output: the memory check near the end may add a failure. It runs outside the try in
// run(), so an exception from here is not caught there.
void Soak::print_report() {
  std::printf("\n==== soak report\n");
  std::printf("seed %llu, %.0f s, %d lives (%d SIGKILL restarts)\n", static_cast<unsigned long long>(o_.seed),
              seconds_since(t0_), life_, restarts_);
  std::printf("actions:\n");
  for (const auto& [name, n] : report_.actions) std::printf("  %-45s %5d\n", name.c_str(), n);
  std::printf("faults:\n");
  for (const auto& [name, n] : report_.faults) std::printf("  %-45s %5d\n", name.c_str(), n);

  std::map<std::string, int> ends;
  std::map<std::string, int> accounted;
  int sent = 0;
  for (const auto& [id, j] : jobs_) {
    ++sent;
    // Each job lands in exactly one of the two maps, so together they add up to sent. A terminal
    // event wins over a recorded interruption; with neither, the job is listed as unaccounted.
    if (j.terminals > 0) ++ends[j.kind + " " + j.last_status];
    else ++accounted[j.interrupted.empty() ? "unaccounted" : j.interrupted];
  }
  std::printf("jobs: %d sent\n", sent);
  for (const auto& [name, n] : ends) std::printf("  ended %-38s %5d\n", name.c_str(), n);
  for (const auto& [name, n] : accounted) std::printf("  no terminal event, %-25s %5d\n", name.c_str(), n);
  std::printf("  events %zu, for unsent sessions %d\n", events_seen_, unknown_session_events_);
  std::printf("relays: %d completed, %d abandoned mid-stream, %d failed; cloud saw %zu streams abandoned\n",
              relays_completed_.load(), relays_abandoned_.load(), relay_failures_.load(),
              cloud_ ? cloud_->streams_abandoned() : 0);
  std::printf("pairings answered 500 while read-only: %d\n", read_only_pair_errors_);
  {
    std::lock_guard lock(health_mutex_);
    // Sorted as a copy, so the recorded order stays as it was.
    std::vector<double> v = health_ms_;
    std::sort(v.begin(), v.end());
    // Picks by rank without interpolation: of 10 answers, p50 takes index 5 and p99 index 9. The
    // min keeps the index inside the list, and no answers give 0.
    auto pct = [&](double p) { return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))]; };
    std::printf("/health: %zu answers, %d failures, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", v.size(),
                health_failures_, pct(0.5), pct(0.99), v.empty() ? 0.0 : v.back());
  }
  std::printf("quiet moments: %zu\n", samples_.size());
  if (!samples_.empty()) {
    const auto& a = samples_.front().f;
    const auto& b = samples_.back().f;
    std::printf("  first: threads %d fds %d children %d rss %ld KiB (%d workspaces)\n", a.threads, a.fds, a.children,
                a.rss_kib, samples_.front().workspaces);
    std::printf("  last:  threads %d fds %d children %d rss %ld KiB (%d workspaces)\n", b.threads, b.fds, b.children,
                b.rss_kib, samples_.back().workspaces);
  }
  // Counts against the baseline for the same number of workspaces, and resident memory
  // against its life's first quiet moment.
  auto above = [this](auto member) {
    return [this, member](const QuietSample& s) {
      return static_cast<double>(s.f.*member - baseline_by_workspaces_.at(s.workspaces).*member);
    };
  };
  const Line threads = slope_of(samples_, above(&ProcessFigures::threads));
  // Pooled sockets are taken off both sides: 50 descriptors with 8 pooled, against a baseline of
  // 40 with 3 pooled, gives 42 - 37 = 5.
  const Line fds = slope_of(samples_, [this](const QuietSample& s) {
    const auto& b = baseline_by_workspaces_.at(s.workspaces);
    return static_cast<double>((s.f.fds - s.f.pooled()) - (b.fds - b.pooled()));
  });
  const Line children = slope_of(samples_, [](const QuietSample& s) { return static_cast<double>(s.f.children); });
  const Line rss = slope_of(samples_, [](const QuietSample& s) { return static_cast<double>(s.f.rss_kib); });
  std::printf("slopes per minute (against each life's first quiet moment, %d points):\n", rss.points);
  std::printf("  threads   %+8.3f ± %.3f\n", threads.slope, threads.stderr_);
  std::printf("  fds       %+8.3f ± %.3f (besides pooled sockets)\n", fds.slope, fds.stderr_);
  std::printf("  children  %+8.3f ± %.3f\n", children.slope, children.stderr_);
  std::printf("  rss KiB   %+8.1f ± %.1f\n", rss.slope, rss.stderr_);
  const Line anon = slope_of(samples_, [](const QuietSample& s) { return static_cast<double>(s.f.rss_anon_kib); });
  std::printf("  rss anon  %+8.1f ± %.1f\n", anon.slope, anon.stderr_);
  // The last life is the long one: its anonymous resident memory after the warm-up (its
  // first two quiet moments: allocator arenas, connection caches) must not grow beyond the
  // noise, that is by more than three standard errors and more than a floor.
  auto last_life = [this](long ProcessFigures::*member) {
    std::vector<std::pair<double, double>> pts;
    // Counts only samples of the last life, since the life is compared first and a mismatch skips
    // the increment. With five such samples, the third to fifth are fitted.
    int seen = 0;
    for (const auto& q : samples_)
      if (q.life == life_ && ++seen > 2) pts.emplace_back(q.life_at, static_cast<double>(q.f.*member));
    return fit(pts);
  };
  const Line settled = last_life(&ProcessFigures::rss_kib);
  // Only this anonymous figure can fail the run; the total above is printed for information.
  const Line settled_anon = last_life(&ProcessFigures::rss_anon_kib);
  std::printf("  in the last life after its warm-up (%d points): rss %+.1f ± %.1f, anonymous %+.1f ± %.1f\n",
              settled.points, settled.slope, settled.stderr_, settled_anon.slope, settled_anon.stderr_);
  // All the conditions must hold. With enough points, a slope of 90 with an error of 20 fails,
  // being above both 60 and 64; with an error of 35 it passes, as 90 is below 105.
  if (settled_anon.points >= 4 && settled_anon.slope > 3 * settled_anon.stderr_ && settled_anon.slope > 64)
    report_.fail("anonymous resident memory grows by " + std::to_string(settled_anon.slope) +
                 " KiB a minute in the last life");
  std::printf("program warnings: %d; log in %s\n", program_ ? program_->warnings() : 0,
              (root_ / "program.log").c_str());
  std::printf("result: %s (%zu failures)\n", report_.failures.empty() ? "PASS" : "FAIL", report_.failures.size());
  std::fflush(stdout);
}

}  // namespace app_lib::soak

// Wrong options give 2, as a missing scratch folder does in run(), which leaves 1 to mean a soak
// that ran and failed.
int main(int argc, char** argv) {
  using namespace app_lib::soak;
  Options o;
  bool seeded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the following argument and moves the loop's own index past it, so the value is not
    // read as an option. A missing value ends the process with 2.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--seconds") {
      // atof gives 0 for text that is no number, which the 30 second minimum below then refuses.
      o.seconds = std::atof(next().c_str());
    } else if (a == "--minutes") {
      o.seconds = std::atof(next().c_str()) * 60;
    } else if (a == "--seed") {
      o.seed = std::strtoull(next().c_str(), nullptr, 10);
      // Kept apart from the value, so that an explicit --seed 0 is honoured and not replaced by a
      // random seed.
      seeded = true;
    } else if (a == "--bin") {
      o.bin = next();
    } else if (a == "--fakes") {
      o.fakes = next();
    } else if (a == "--keep") {
      o.keep = true;
    } else {
      std::fprintf(stderr,
                   "usage: teskaron_soak --bin <teskaron> --fakes <dir> [--seconds S | --minutes M] [--seed N] [--keep]\n");
      return 2;
    }
  }
  if (o.bin.empty() || o.fakes.empty() || o.seconds < 30) {
    std::fprintf(stderr, "teskaron_soak: --bin and --fakes are needed, and at least 30 seconds\n");
    return 2;
  }
  // Each draw gives 32 bits; the second is shifted into the upper half to fill all 64.
  if (!seeded) o.seed = std::random_device{}() ^ (static_cast<std::uint64_t>(std::random_device{}()) << 32);
  // Writing to a connection the other side has closed then returns an error and does not end this
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  // The handlers do no more than set a flag, because little else is allowed inside a signal
  // handler; run() acts on it.
  std::signal(SIGINT, [](int) { g_stop_requested = 1; });
  std::signal(SIGTERM, [](int) { g_stop_requested = 1; });
  // Agents orphaned by a kill of the program come to this process, which ends them.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  Soak soak(o);
  return soak.run();
}

