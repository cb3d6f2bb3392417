#include "app/problems_watch.h"

#include <algorithm>
#include <set>

namespace app_lib {

namespace {

using runner::ConnectionState;

bool failing(const runner::ConnectionActivity& c) {
  return c.state == ConnectionState::retrying || (c.state == ConnectionState::connecting && c.last_error);
}

// "워크스페이스 <name>" for a workspace credential, "폴더 연결 키 <key>" for a folder's.
std::string credential_name(const std::string& label, const daemon::StoredConfig& config) {
  constexpr std::string_view kWorkspace = "workspace:";
  constexpr std::string_view kFolder = "folder:";
  if (label.starts_with(kWorkspace)) {
    const std::string id = label.substr(kWorkspace.size());
    const auto name = config.workspace_names.find(id);
    return "워크스페이스 " + (name != config.workspace_names.end() && !name->second.empty() ? name->second : id);
  }
  if (label.starts_with(kFolder)) return "폴더 연결 키 " + label.substr(kFolder.size());
  return label;
}

}  // namespace

std::string unreachable_for_text(std::chrono::milliseconds streak) {
  const auto minutes = std::max<long long>(0, std::chrono::duration_cast<std::chrono::minutes>(streak).count());
  if (minutes < 1) return "1분 미만 연결 안 됨";
  if (minutes < 60) return std::to_string(minutes) + "분째 연결 안 됨";
  return std::to_string(minutes / 60) + "시간 " + std::to_string(minutes % 60) + "분째 연결 안 됨";
}

std::string failing_since_text(const base::Json& c, runner::WallTime now) {
  if (!c.is_object()) return {};
  const auto text = [&](const char* key) {
    const auto it = c.find(key);
    return it != c.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string state = text("state");
  if (state != "retrying" && !(state == "connecting" && !text("last_error").empty())) return {};
  const auto since = c.find("since");
  if (since == c.end() || !since->is_number_integer()) return {};
  const auto start = runner::WallTime(std::chrono::milliseconds(since->get<std::int64_t>()));
  return unreachable_for_text(std::chrono::duration_cast<std::chrono::milliseconds>(now - start));
}

std::string problems_text(const base::Json& problems, runner::WallTime now) {
  if (!problems.is_array() || problems.empty()) return {};
  // Texts from the instance are shown as one line each, control characters as spaces.
  const auto line = [](const base::Json& item, const char* key) {
    const auto it = item.find(key);
    std::string out = it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
    for (char& c : out) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    }
    return out;
  };
  std::string out = "문제 " + std::to_string(problems.size()) + "개:\n";
  for (const auto& item : problems) {
    if (!item.is_object()) continue;
    std::string age;
    if (const auto since = item.find("since"); since != item.end() && since->is_number_integer()) {
      const auto started = runner::WallTime(std::chrono::milliseconds(since->get<std::int64_t>()));
      const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(now - started).count();
      age = minutes < 1 ? " (방금)" : " (" + std::to_string(minutes) + "분째)";
    }
    out += "  ! " + line(item, "message") + age + "\n";
    if (const std::string remedy = line(item, "remedy"); !remedy.empty()) out += "    " + remedy + "\n";
  }
  return out + "\n";
}

std::optional<runner::WallTime> update_connection_problems(const runner::ActivitySnapshot& activity,
                                                           const daemon::StoredConfig& config, runner::WallTime now,
                                                           std::chrono::milliseconds unreachable_after,
                                                           base::ProblemList& problems) {
  std::set<std::string> refused, unreachable;
  std::optional<runner::WallTime> next;
  for (const auto& c : activity.connections) {
    if (activity.paused || !failing(c)) continue;
    std::string detail = c.last_error.value_or("");
    // The connection's own sentence is said again by the problem's: only its detail stays.
    for (const std::string_view said : {"워크스페이스 연결이 거부되었습니다: ", "게이트웨이에 연결하지 못했습니다: "}) {
      if (detail.starts_with(said)) detail.erase(0, said.size());
    }
    if (c.refused) {
      refused.insert(c.label);
      base::Problem p;
      p.code = std::string(base::problem::kCredentialRefused);
      p.subject = c.label;
      p.message = "워크스페이스 연결이 거부되었습니다. 다시 연결해 주세요. (" + credential_name(c.label, config) +
                  "): " + detail;
      p.remedy =
          "서비스가 이 기기의 자격증명을 받지 않습니다. 웹 앱에서 이 기기를 다시 연결하면 새 자격증명으로 작업을 "
          "받습니다.";
      p.action = base::ProblemAction{std::string(base::kActionReconnect), "다시 연결", c.label};
      problems.raise(std::move(p));
      continue;
    }
    const runner::WallTime due = c.since + unreachable_after;
    if (now < due) {
      next = next ? std::min(*next, due) : due;
      continue;
    }
    unreachable.insert(c.label);
    base::Problem p;
    p.code = std::string(base::problem::kServiceUnreachable);
    p.subject = c.label;
    p.message = "Teskaron 서비스에 연결할 수 없습니다 (" + credential_name(c.label, config) + "): " + detail;
    p.remedy = "네트워크 연결과 프록시 설정을 확인해 주세요. 3초마다 다시 연결을 시도하며, 그동안 이 기기는 작업을 "
               "받지 않습니다.";
    p.action = base::ProblemAction{std::string(base::kActionReconnect), "다시 연결", c.label};
    problems.raise(std::move(p));
  }
  problems.clear_unless(base::problem::kCredentialRefused, [&](const std::string& s) { return refused.count(s) > 0; });
  problems.clear_unless(base::problem::kServiceUnreachable,
                        [&](const std::string& s) { return unreachable.count(s) > 0; });
  return next;
}

void update_policy_problem(const runner::ActivitySnapshot& activity, base::ProblemList& problems) {
  if (!activity.policy_problem) {
    problems.clear(base::problem::kPolicyUnreadable);
    return;
  }
  base::Problem p;
  p.code = std::string(base::problem::kPolicyUnreadable);
  p.message = *activity.policy_problem;  // names the file and why
  p.remedy = "파일을 고치거나 지워 주세요. 지우면 기본 허용 범위(모든 폴더, 모든 에이전트, 제한 없음)로 돌아가고, "
             "다음 작업부터 적용됩니다.";
  problems.raise(std::move(p));
}

ProblemWatch::ProblemWatch(std::shared_ptr<base::ProblemList> problems, std::shared_ptr<daemon::Daemon> daemon,
                           std::shared_ptr<runner::ActivityModel> activity, Options options)
    : problems_(std::move(problems)),
      daemon_(std::move(daemon)),
      activity_(std::move(activity)),
      options_(std::move(options)) {
  if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
  bound_ = !options_.retry_bind;
}

ProblemWatch::~ProblemWatch() { (void)stop(base::TaskGroup::Clock::now()); }

base::Status ProblemWatch::start() {
  return tasks_.spawn("problem-watch", [this] { loop(); });
}

void ProblemWatch::poke() {
  {
    std::lock_guard lock(mutex_);
    poked_ = true;
  }
  wake_.notify_all();
}

void ProblemWatch::retry_now() {
  {
    std::lock_guard lock(mutex_);
    retry_ = true;
  }
  wake_.notify_all();
}

bool ProblemWatch::stop(base::TaskGroup::Clock::time_point deadline) {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  tasks_.request_stop();
  return tasks_.wait(deadline);
}

void ProblemWatch::loop() {
  using Steady = std::chrono::steady_clock;
  auto next_retry = Steady::now() + options_.retry_interval;
  for (;;) {
    bool retry = false;
    const runner::ActivitySnapshot activity = activity_->snapshot();
    const auto threshold = update_connection_problems(activity, daemon_->snapshot(), options_.now(),
                                                      options_.unreachable_after, *problems_);
    update_policy_problem(activity, *problems_);
    // The configuration set aside at start stops mattering once the device is paired again.
    if (problems_->has(base::problem::kConfigSetAside) && !daemon_->snapshot().tokens.empty()) {
      problems_->clear(base::problem::kConfigSetAside);
    }
    const bool must_retry = !bound_ || problems_->has(base::problem::kConfigUnwritable);
    {
      std::unique_lock lock(mutex_);
      auto until = Steady::time_point::max();
      if (must_retry) until = next_retry;
      if (threshold) {
        const auto wall_left = *threshold - options_.now();
        until = std::min(until, Steady::now() + std::chrono::duration_cast<Steady::duration>(wall_left) +
                                    std::chrono::milliseconds(10));
      }
      const auto woken = [&] { return stopping_ || poked_ || retry_; };
      if (until == Steady::time_point::max()) {
        wake_.wait(lock, woken);
      } else {
        wake_.wait_until(lock, until, woken);
      }
      if (stopping_) return;
      poked_ = false;
      retry = retry_ || (must_retry && Steady::now() >= next_retry);
      retry_ = false;
    }
    if (!retry) continue;
    next_retry = Steady::now() + options_.retry_interval;
    if (!bound_) bound_ = options_.retry_bind();
    (void)daemon_->retry_write();
  }
}

}  // namespace app_lib
