#pragma once

#include "program.h"
#include "soak_common.h"
#include "stall_proxy.h"

namespace app_lib::soak {

// ---------------------------------------------------------------------------------------
// The soak

struct Options {
  double seconds = 600;
  std::uint64_t seed = 0;
  std::string bin;
  std::string fakes;
  bool keep = false;  // keep the temporary folder (and the program's log) after a pass
};

struct Job {
  std::string id;
  std::string workspace;
  std::string token;
  std::string kind;      // claude_code | codex_app
  std::string scenario;  // what the stand-in acts out
  fs::path folder;
  bool long_running = false;  // runs until cancelled or killed
  bool release_file = false;  // ends when the soak creates release-<id>
  bool released = false;
  std::string interrupted;  // why it may end without a terminal event ("" none)
  int terminals = 0;
  std::string last_status;
  bool event_after_terminal = false;
  bool child_killed = false;
};

struct Workspace {
  std::string id;
  std::string token;
  std::string name;
  // Tokens that a pairing answered with an error may have reached the file as well.
  std::set<std::string> maybe_tokens;
  std::size_t accepted_at_fault = 0;  // handshakes accepted for the token before the last fault
};

struct QuietSample {
  double at = 0;  // seconds since the soak started
  int life = 0;
  double life_at = 0;  // seconds since this life's first quiet sample
  int workspaces = 0;
  ProcessFigures f;
};

class Soak {
 public:
  explicit Soak(Options o) : o_(std::move(o)), rng_(o_.seed) {}
  int run();

 private:
  // -- set-up and the program's lives
  void start_program();
  void kill_program(bool offline_removal);
  void wait_connected(std::chrono::seconds limit);
  std::size_t accepted_for(const std::string& token) const;
  bool token_ready(const Workspace& w) const;

  // -- actions
  void act();
  void send_job();
  void pair(bool rename_only);
  void enable_folder();
  void relay(int kind);
  void gateway_fault(int kind);
  void kill_agent_child();
  void read_only_begin();
  void read_only_end();
  void end_timed_faults(bool all);

  // -- checks
  void update_events();
  void quiet_moment(const std::string& why);
  void check_config_file(const std::string& when);
  void check_no_temporaries(const std::string& when);
  void health_loop();
  void final_checks();
  void print_report();

  int random(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  fs::path config_dir() const { return home_ / ".config/app.teskaron.desktop"; }
  std::vector<Workspace*> live_workspaces() {
    std::vector<Workspace*> out;
    for (auto& w : workspaces_) out.push_back(&w);
    return out;
  }
  void mark_interrupted(const std::string& token, const std::string& why);
  int in_flight(const std::string& token) const;

  Options o_;
  std::mt19937_64 rng_;
  Report report_;
  Clock::time_point t0_ = Clock::now();
  fs::path root_, home_;
  std::unique_ptr<FakeCloud> cloud_;
  std::unique_ptr<FakeGateway> gateway_;
  std::unique_ptr<StallProxy> proxy_;
  std::unique_ptr<Program> program_;
  int life_ = 0;
  int jobs_made_ = 0;
  std::string device_name_ = "soak-device";
  std::vector<Workspace> workspaces_;
  std::optional<std::string> default_workspace_;  // as last acknowledged
  std::optional<std::string> memory_default_;     // as the program holds it
  std::map<std::string, Job> jobs_;
  std::size_t events_seen_ = 0;
  int unknown_session_events_ = 0;
  std::vector<std::string> folders_enabled_;
  std::vector<std::string> connection_keys_;
  // The credentials this life's relayed requests were sent with (how they were chosen).
  std::set<std::string> relay_credentials_;
  // What a write that was answered with an error may have stored all the same (the
  // program keeps the change in memory, and a later write stores it).
  std::vector<Workspace> pending_workspaces_;
  std::set<std::string> maybe_device_names_;
  std::set<std::string> maybe_defaults_;
  // Removed credentials, with the number of handshakes made with each before its removal.
  std::vector<std::string> removed_tokens_;
  std::map<std::string, std::size_t> handshakes_at_removal_;
  void relay_body(int kind, const std::vector<std::string>& headers, int events, int abandon_after, int pause_ms,
                  int gen);
  void adopt_config_file();

  // timed faults
  std::optional<Clock::time_point> read_only_until_;
  std::optional<Clock::time_point> stall_until_;
  bool stall_ends_with_cut_ = false;
  std::map<std::string, Clock::time_point> refused_until_;  // by token

  // relays run on their own threads, joined by the soak
  struct RelayThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<RelayThread> relays_;
  void reap_relays(bool all);
  std::atomic<int> relay_failures_{0};
  std::atomic<int> relays_abandoned_{0};
  std::atomic<int> relays_completed_{0};

  // /health, polled throughout
  std::thread health_;
  std::atomic<bool> health_stop_{false};
  std::atomic<bool> up_{false};
  std::atomic<int> generation_{0};
  std::atomic<bool> health_paused_{false};
  std::atomic<bool> health_idle_{true};
  std::mutex health_mutex_;
  std::vector<double> health_ms_;
  int health_failures_ = 0;

  std::vector<QuietSample> samples_;
  std::map<int, ProcessFigures> baseline_by_workspaces_;
  std::map<int, double> life_first_sample_;
  int restarts_ = 0;
  std::string install_id_;
  int read_only_pair_errors_ = 0;
};

// The line through one figure of the quiet samples (per minute).
Line slope_of(const std::vector<QuietSample>& samples, const std::function<double(const QuietSample&)>& value);

}  // namespace app_lib::soak
