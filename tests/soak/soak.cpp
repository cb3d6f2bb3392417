// A day of use in a few minutes: drives the real program (headless, a temporary home
// folder) against the stand-in cloud and gateway, mixing jobs, relayed MCP requests,
// pairings, folder enablements and faults at random from a seed, and checks that nothing
// leaks and nothing is lost.
//
//   teskaron_soak --bin <teskaron> --fakes <tests/fakes> [--seconds S | --minutes M] [--seed N]
//
// Exit status 0 when every check held, 1 when one failed (each failure is printed), 2 on
// a usage error. The seed is printed first; the same seed gives the same choices step by
// step (what a step finds, and the timing, follow the machine).
//
// The parts: soak_common (constants, the report, requests, statistics), stall_proxy (the
// gateway's faults), program (the program under test and its figures), this file (the
// program's lives, the events and the actions), soak_checks.cpp (what is checked, and
// when) and soak_main.cpp (the run, its report and the command line).
#include "soak.h"

namespace app_lib::soak {

void Soak::mark_interrupted(const std::string& token, const std::string& why) {
  for (auto& [id, j] : jobs_) {
    if ((token.empty() || j.token == token) && j.terminals == 0 && j.interrupted.empty()) j.interrupted = why;
  }
}

int Soak::in_flight(const std::string& token) const {
  int n = 0;
  for (const auto& [id, j] : jobs_)
    if (j.token == token && j.terminals == 0 && j.interrupted.empty()) ++n;
  return n;
}

std::size_t Soak::accepted_for(const std::string& token) const {
  std::size_t n = 0;
  for (const auto& h : gateway_->handshakes())
    if (h.accepted && h.bearer == token) ++n;
  return n;
}

bool Soak::token_ready(const Workspace& w) const {
  if (refused_until_.contains(w.token) || proxy_->stalled()) return false;
  return accepted_for(w.token) > w.accepted_at_fault && gateway_->open_connections(w.token) == 1;
}

namespace {

// Whether 127.0.0.1:<port> can be bound now.
bool port_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

void Soak::start_program() {
  // Another checkout's tests may hold the daemon's port for a while: wait for it.
  if (!port_free(kDaemonPort)) {
    std::printf("  port %u is in use; waiting for it\n", kDaemonPort);
    std::fflush(stdout);
    const auto deadline = Clock::now() + 180s;
    while (!port_free(kDaemonPort) && Clock::now() < deadline) std::this_thread::sleep_for(500ms);
  }
  for (auto& w : workspaces_) w.accepted_at_fault = accepted_for(w.token);
  if (!program_->start()) {
    report_.fail("the program did not start (life " + std::to_string(life_ + 1) + ")\n" + program_->tail(30));
    throw std::runtime_error("no program");
  }
  ++life_;
  relay_credentials_.clear();
  // The answer must come from this program, not from another one on the port.
  const Answer health = request(app_lib::testing::http_request("GET", "/health", kDaemonPort, {}));
  if (health.body.find("\"install_id\":\"" + install_id_ + "\"") == std::string::npos) {
    report_.fail("port " + std::to_string(kDaemonPort) + " is not served by the program under test (" +
                 std::to_string(health.status) + " " + health.body.substr(0, 200) + ")\n" + program_->tail(10));
    throw std::runtime_error("daemon port taken");
  }
  up_ = true;
  check_no_temporaries("after start " + std::to_string(life_));
  wait_connected(30s);
}

void Soak::wait_connected(std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    bool all = true;
    for (const auto& w : workspaces_) {
      if (refused_until_.contains(w.token)) continue;
      all = all && accepted_for(w.token) > w.accepted_at_fault && gateway_->open_connections(w.token) == 1;
    }
    if (all) return;
    std::this_thread::sleep_for(50ms);
  }
  std::string which;
  for (const auto& w : workspaces_)
    which += " " + w.id.substr(0, 8) + "=" + std::to_string(gateway_->open_connections(w.token));
  report_.fail("the runner did not connect every workspace within " + std::to_string(limit.count()) + " s:" + which +
               "\n" + program_->tail(20));
}

void Soak::kill_program(bool offline_removal) {
  up_ = false;
  ++generation_;
  mark_interrupted("", "program killed");
  const int status = program_->stop(SIGKILL);
  if (status != -SIGKILL) report_.fail("the program ended with " + std::to_string(status) + " before its SIGKILL");
  report_.fault("program SIGKILL");
  // Its agents are orphans now (this process is their subreaper): they end with it.
  int orphans = 0;
  for (const pid_t child : children_of(::getpid())) {
    // Only the orphans of the program: the soak starts no other process.
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ++orphans;
  }
  if (orphans > 0) report_.fault("orphaned agents ended after the kill");
  // The gateway sees every connection go before the next life starts.
  const auto deadline = Clock::now() + 10s;
  while (gateway_->open_connections() > 0 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  if (gateway_->open_connections() > 0) report_.fail("gateway connections stayed open after the program was killed");
  // A handshake the program sent just before it went may still be on its way: the count
  // of a credential's handshakes at its removal below includes it.
  while (!proxy_->idle() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  if (!proxy_->idle()) report_.fail("relayed gateway connections stayed open after the program was killed");
  check_config_file("after SIGKILL " + std::to_string(restarts_ + 1));
  adopt_config_file();
  if (offline_removal && workspaces_.size() > 1) {
    // The credential goes while the program is down, as it would from the window of an
    // earlier session: the next life must neither know nor connect it.
    const std::size_t i = static_cast<std::size_t>(random(0, static_cast<int>(workspaces_.size()) - 1));
    const Workspace gone = workspaces_[i];
    workspaces_.erase(workspaces_.begin() + static_cast<long>(i));
    std::ifstream in(config_dir() / "daemon.json");
    Json j = Json::parse(in);
    j["tokens"].erase(gone.id);
    if (j.contains("workspace_names")) j["workspace_names"].erase(gone.id);
    if (j.value("default_workspace_id", std::string()) == gone.id) {
      j["default_workspace_id"] = workspaces_.front().id;
      default_workspace_ = workspaces_.front().id;
      memory_default_ = default_workspace_;
    }
    std::ofstream(config_dir() / "daemon.json", std::ios::trunc) << j.dump(2);
    removed_tokens_.push_back(gone.token);
    std::size_t n = 0;
    for (const auto& h : gateway_->handshakes())
      if (h.bearer == gone.token) ++n;
    handshakes_at_removal_[gone.token] = n;
    gateway_->refuse_token(gone.token);
    report_.action("workspace removed (between lives)");
  }
  ++restarts_;
  start_program();
}

// ---- events

void Soak::update_events() {
  const auto events = gateway_->events();
  for (; events_seen_ < events.size(); ++events_seen_) {
    const auto& e = events[events_seen_];
    Json j;
    try {
      j = Json::parse(e.text);
    } catch (const std::exception&) {
      report_.fail("an event that is not JSON: " + e.text.substr(0, 200));
      continue;
    }
    const std::string id = j.value("session_id", std::string());
    const std::string status = j.value("status", std::string());
    auto it = jobs_.find(id);
    if (it == jobs_.end()) {
      ++unknown_session_events_;
      report_.fail("an event for a session that was not sent: " + e.text.substr(0, 200));
      continue;
    }
    Job& job = it->second;
    if (e.token != job.token) report_.fail("an event for " + id + " came on another workspace's connection");
    if (job.terminals > 0) job.event_after_terminal = true;
    job.last_status = status;
    if (status == "succeeded" || status == "failed" || status == "cancelled") ++job.terminals;
  }
}

// ---- actions

void Soak::send_job() {
  std::vector<Workspace*> ready;
  for (auto* w : live_workspaces())
    if (token_ready(*w) && in_flight(w->token) < 2) ready.push_back(w);
  if (ready.empty()) return;
  Workspace& w = *ready[static_cast<std::size_t>(random(0, static_cast<int>(ready.size()) - 1))];
  Job job;
  job.id = uuid_from(rng_);
  job.workspace = w.id;
  job.token = w.token;
  job.folder = root_ / "jobs" / std::to_string(++jobs_made_);
  fs::create_directories(job.folder);
  std::string prompt;
  if (chance(0.6)) {
    job.kind = "claude_code";
    const int r = random(0, 99);
    if (r < 45) {
      job.scenario = "success";
    } else if (r < 60) {
      job.scenario = "is-error";
    } else if (r < 68) {
      job.scenario = "silent-exit-3";
    } else if (r < 85) {
      job.scenario = "wait-file";
      job.release_file = true;
    } else {
      job.scenario = "sleep";
      job.long_running = true;
    }
    prompt = job.scenario + "\n하루치 작업 " + std::to_string(jobs_made_);
  } else {
    job.kind = "codex_app";
    const int r = random(0, 99);
    if (r < 50) {
      job.scenario = "signed-in";
    } else if (r < 65) {
      job.scenario = "exit-before-turn-completes";
    } else if (r < 85) {
      // A turn that completes a few seconds later.
      const double later = random(10, 40) / 10.0;
      Json script = {
          {"defaults", true},
          {"on",
           {{"turn/start",
             Json::array({Json{{"result", {{"turn", {{"id", "turn-1"}, {"status", "inProgress"}}}}}},
                          R"({"method":"turn/started","params":{"turn":{"id":"turn-1"}}})",
                          Json{{"later", later},
                               {"do", Json::array({R"({"method":"item/completed","params":{"item":{"text":"끝","type":"agentMessage"}}})",
                                                   R"({"method":"turn/completed","params":{"turn":{"id":"turn-1","status":"completed"}}})"})}}})}}}};
      job.scenario = script.dump();
    } else {
      job.scenario = "long-turn";
      job.long_running = true;
    }
    std::ofstream(job.folder / "codex-scenario") << job.scenario;
    prompt = "코덱스 작업 " + std::to_string(jobs_made_);
  }
  const std::string message =
      app_lib::fakes::job_message(job.id, job.kind, "lease-" + job.id.substr(0, 8), prompt, job.folder.string());
  if (!gateway_->send_text(w.token, message)) return;
  report_.action(job.kind == "claude_code" ? "job claude_code" : "job codex_app");
  if (job.long_running) report_.action("job long-running");
  jobs_.emplace(job.id, std::move(job));
}

void Soak::pair(bool rename_only) {
  Workspace* target = nullptr;
  Workspace fresh;
  if (rename_only || workspaces_.size() >= 4) {
    if (workspaces_.empty()) return;
    target = &workspaces_[static_cast<std::size_t>(random(0, static_cast<int>(workspaces_.size()) - 1))];
  } else {
    fresh.id = uuid_from(rng_);
    fresh.token = "tsk_soak_" + fresh.id.substr(0, 8);
    fresh.name = "워크스페이스 " + fresh.id.substr(0, 4);
    target = &fresh;
  }
  const std::string device = "soak-기기-" + std::to_string(random(1, 999));
  const bool make_default = chance(0.3);
  const Json body = {{"workspace_id", target->id}, {"workspace_name", target->name}, {"token", target->token},
                     {"device_name", device},      {"make_default", make_default}};
  if (target == &fresh) gateway_->allow_token(fresh.token);
  const Answer a = request(app_lib::testing::http_request("POST", "/pair", kDaemonPort,
                                                          {kOrigin, "Content-Type: application/json"}, body.dump()));
  const bool read_only = read_only_until_.has_value();
  // The program changes its memory first and then writes the file; a change whose write
  // failed stays in memory and goes to the file with the next write that succeeds.
  if (make_default || !memory_default_) memory_default_ = target->id;
  if (a.status == 200) {
    if (read_only) report_.fail("a pairing was acknowledged while the configuration folder was read-only");
    device_name_ = device;
    maybe_device_names_.clear();
    default_workspace_ = memory_default_;
    maybe_defaults_.clear();
    for (auto& w : pending_workspaces_) {
      w.maybe_tokens.clear();
      workspaces_.push_back(w);
      report_.action("pairing refused while read-only, stored by a later one");
    }
    pending_workspaces_.clear();
    if (target == &fresh) {
      workspaces_.push_back(fresh);
      report_.action("pairing (new workspace)");
    } else {
      target->maybe_tokens.clear();
      report_.action("pairing (device rename)");
    }
  } else if (read_only && a.status == 500) {
    ++read_only_pair_errors_;
    report_.action("pairing refused while read-only");
    maybe_device_names_.insert(device);
    if (memory_default_) maybe_defaults_.insert(*memory_default_);
    if (target == &fresh) {
      fresh.maybe_tokens.insert(fresh.token);
      pending_workspaces_.push_back(fresh);
    }
  } else {
    report_.fail("pairing answered " + std::to_string(a.status) + ": " + a.body);
  }
}

void Soak::enable_folder() {
  const fs::path folder = root_ / "projects" / std::to_string(folders_enabled_.size() + 1);
  fs::create_directories(folder);
  Json body = {{"folder", folder.string()}, {"clients", Json::array({"claude", "codex"})}};
  if (!workspaces_.empty() && chance(0.5)) body["workspace_id"] = workspaces_.front().id;
  const Answer a =
      request(app_lib::testing::http_request("POST", "/enable", kDaemonPort, {"Content-Type: application/json"},
                                             body.dump()));
  if (a.status != 200) {
    report_.fail("enabling a folder answered " + std::to_string(a.status) + ": " + a.body);
    return;
  }
  try {
    connection_keys_.push_back(Json::parse(a.body).at("connection_key").get<std::string>());
  } catch (const std::exception&) {
    report_.fail("enabling a folder gave no connection key: " + a.body);
  }
  folders_enabled_.push_back(folder.string());
  report_.action("folder enabled");
}

void Soak::reap_relays(bool all) {
  for (auto it = relays_.begin(); it != relays_.end();) {
    if (all || it->done->load()) {
      it->thread.join();
      it = relays_.erase(it);
    } else {
      ++it;
    }
  }
}

// kind: 0 a small request, 1 an event stream read to its end, 2 an event stream
// abandoned mid-way, 3 a slow upload, 4 the agents list.
void Soak::relay(int kind) {
  reap_relays(false);
  if (relays_.size() >= 4 || workspaces_.empty()) return;
  std::vector<std::string> headers = {"Content-Type: application/json", "Accept: application/json, text/event-stream"};
  const int route = random(0, 2);
  // Without a header the request goes with the default workspace's token: the one the
  // program holds now (when the soak does not know it, a credential of its own).
  std::string credential = memory_default_ ? "workspace " + *memory_default_ : "the default workspace";
  if (route == 0) {
    headers.push_back("x-teskaron-workspace: " + workspaces_[0].id);
    credential = "workspace " + workspaces_[0].id;
  }
  if (route == 1 && !connection_keys_.empty()) {
    const auto& key = connection_keys_[static_cast<std::size_t>(random(0, static_cast<int>(connection_keys_.size()) - 1))];
    headers.push_back("x-teskaron-connection: " + key);
    credential = "connection " + key;
  }
  if (kind != 4) relay_credentials_.insert(credential);  // the agents list keeps no connection
  const int events = random(5, 30);
  const int abandon_after = random(1, std::max(1, events - 2));
  const int pause_ms = random(100, 400);
  static const char* names[] = {"relay request", "relay event stream", "relay event stream abandoned",
                                "relay slow upload", "relay agents list"};
  report_.action(names[kind]);
  auto done = std::make_shared<std::atomic<bool>>(false);
  const int gen = generation_.load();
  relays_.push_back(RelayThread{std::thread([this, kind, headers, events, abandon_after, pause_ms, gen, done] {
                                  relay_body(kind, headers, events, abandon_after, pause_ms, gen);
                                  done->store(true);
                                }),
                                done});
}

void Soak::relay_body(int kind, const std::vector<std::string>& headers, int events, int abandon_after, int pause_ms,
                      int gen) {
  auto failed = [&](const std::string& what) {
    // A request cut by a kill of the program is expected to fail.
    if (generation_.load() != gen || !up_) return;
    ++relay_failures_;
    report_.fail("relay: " + what);
  };
  try {
    TestConnection c(kDaemonPort);
    if (kind == 4) {
      c.send(app_lib::testing::http_request("GET", "/agents", kDaemonPort, {}));
      auto r = c.read_reply(10s);
      if (!r || r->status != 200) return failed("the agents list answered " + std::to_string(r ? r->status : 0));
      ++relays_completed_;
      return;
    }
    if (kind == 3) {
      // The body arrives in four pieces with pauses between them.
      const std::string body = R"({"id":7,"jsonrpc":"2.0","method":"tools/list","params":{"pad":")" +
                               std::string(64 * 1024, 'x') + "\"}}";
      std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:8791\r\n";
      for (const auto& h : headers) head += h + "\r\n";
      head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      c.send(head);
      const std::size_t piece = body.size() / 4 + 1;
      for (std::size_t off = 0; off < body.size(); off += piece) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        c.send(std::string_view(body).substr(off, piece));
      }
      auto r = c.read_reply(15s);
      if (!r || r->status != 200) return failed("a slow upload answered " + std::to_string(r ? r->status : 0));
      ++relays_completed_;
      return;
    }
    const Json rpc = kind == 0 ? Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}}
                               : Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"}, {"stream", events}};
    c.send(app_lib::testing::http_request("POST", "/mcp", kDaemonPort, headers, rpc.dump()));
    if (kind == 0) {
      auto r = c.read_reply(10s);
      if (!r || r->status != 200) return failed("a request answered " + std::to_string(r ? r->status : 0));
      ++relays_completed_;
      return;
    }
    auto head = c.read_head(10s);
    if (!head || head->status != 200) return failed("a stream answered " + std::to_string(head ? head->status : 0));
    std::string body = head->body;
    const int want = kind == 1 ? events : abandon_after;
    auto count = [&] {
      int n = 0;
      for (std::size_t p = body.find("data: "); p != std::string::npos; p = body.find("data: ", p + 1)) ++n;
      return n;
    };
    const auto deadline = Clock::now() + 30s;
    while (count() < want && Clock::now() < deadline) {
      const std::string more = c.read_some(5s);
      if (more.empty()) break;
      body += more;
    }
    if (count() < want) return failed("a stream gave " + std::to_string(count()) + " of " + std::to_string(want) +
                                      " events");
    if (kind == 2) {
      c.close();  // abandoned mid-stream
      ++relays_abandoned_;
    } else {
      ++relays_completed_;
    }
  } catch (const std::exception& e) {
    failed(std::string("no connection: ") + e.what());
  }
}

// kind: 0 drop, 1 close frame, 2 refusal for a while, 3 stall of every connection
void Soak::gateway_fault(int kind) {
  if (workspaces_.empty()) return;
  if (kind == 3) {
    if (stall_until_) return;
    proxy_->stall(true);
    stall_until_ = Clock::now() + std::chrono::milliseconds(random(3000, 9000));
    stall_ends_with_cut_ = chance(0.4);
    report_.fault("gateway stalled");
    return;
  }
  Workspace& w = workspaces_[static_cast<std::size_t>(random(0, static_cast<int>(workspaces_.size()) - 1))];
  if (refused_until_.contains(w.token)) return;
  w.accepted_at_fault = accepted_for(w.token);
  if (kind == 0) {
    mark_interrupted(w.token, "gateway dropped");
    gateway_->drop(w.token);
    report_.fault("gateway drop");
  } else if (kind == 1) {
    // Cancels a running job from the gateway's side.
    mark_interrupted(w.token, "gateway closed");
    gateway_->close(w.token);
    report_.fault("gateway close");
  } else {
    mark_interrupted(w.token, "gateway refused");
    gateway_->refuse_token(w.token);
    gateway_->drop(w.token);
    refused_until_[w.token] = Clock::now() + std::chrono::milliseconds(random(4000, 10000));
    report_.fault("gateway refusal");
  }
}

void Soak::kill_agent_child() {
  // A long job's agent: the stand-ins write their process id in the job's folder.
  for (auto& [id, j] : jobs_) {
    if (!j.long_running || j.terminals > 0 || !j.interrupted.empty() || j.child_killed) continue;
    const fs::path pid_file = j.folder / (j.kind == "claude_code" ? "pid-" + id : "app-server-pid");
    std::ifstream in(pid_file);
    pid_t pid = 0;
    if (!(in >> pid) || pid <= 0) continue;
    // Only a child of the program, never anything else with a reused id.
    const auto kids = children_of(program_->pid());
    if (std::find(kids.begin(), kids.end(), pid) == kids.end()) continue;
    ::kill(pid, SIGKILL);
    j.child_killed = true;
    report_.fault("agent child SIGKILL");
    return;
  }
}

void Soak::read_only_begin() {
  if (read_only_until_) return;
  ::chmod(config_dir().c_str(), 0555);
  read_only_until_ = Clock::now() + std::chrono::milliseconds(random(4000, 12000));
  report_.fault("configuration folder read-only");
}

void Soak::read_only_end() {
  ::chmod(config_dir().c_str(), 0700);
  read_only_until_.reset();
}

void Soak::end_timed_faults(bool all) {
  const auto now = Clock::now();
  if (read_only_until_ && (all || now >= *read_only_until_)) read_only_end();
  if (stall_until_ && (all || now >= *stall_until_)) {
    if (stall_ends_with_cut_) {
      for (auto& w : workspaces_) w.accepted_at_fault = accepted_for(w.token);
      mark_interrupted("", "gateway stalled, then cut");
      proxy_->cut_all();
      report_.fault("gateway stall ended by a cut");
    }
    proxy_->stall(false);
    stall_until_.reset();
  }
  for (auto it = refused_until_.begin(); it != refused_until_.end();) {
    if (all || now >= it->second) {
      gateway_->allow_token(it->first);
      it = refused_until_.erase(it);
    } else {
      ++it;
    }
  }
}

void Soak::act() {
  const int r = random(0, 99);
  if (r < 30) {
    send_job();
  } else if (r < 40) {
    relay(0);
  } else if (r < 46) {
    relay(1);
  } else if (r < 51) {
    relay(2);
  } else if (r < 54) {
    relay(3);
  } else if (r < 57) {
    relay(4);
  } else if (r < 61) {
    pair(false);
  } else if (r < 65) {
    pair(true);
  } else if (r < 69) {
    enable_folder();
  } else if (r < 72) {
    gateway_fault(0);
  } else if (r < 75) {
    gateway_fault(1);
  } else if (r < 77) {
    gateway_fault(2);
  } else if (r < 79) {
    gateway_fault(3);
  } else if (r < 83) {
    kill_agent_child();
  } else if (r < 85) {
    read_only_begin();
  } else {
    // Releases a waiting job now and then.
    for (auto& [id, j] : jobs_) {
      if (j.release_file && !j.released && chance(0.5)) {
        std::ofstream(j.folder / ("release-" + id)) << "";
        j.released = true;
      }
    }
  }
}

}  // namespace app_lib::soak
