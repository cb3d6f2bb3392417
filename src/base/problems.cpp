/*
 * Holds the problems that currently stand, at most one for each pair of code and subject, in the
 * order they were first raised. Raising and clearing edit the list under the mutex and add one to
 * the revision only when something really changed, then call the observers once the lock is
 * released. Readers get a copy, which the two free functions turn into JSON or a list of codes.
 */
#include "base/problems.h"

#include <algorithm>

namespace app_lib::base {

ProblemList::ProblemList(Clock now) : now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

void ProblemList::add_observer(Observer observer) {
  std::lock_guard lock(mutex_);
  observers_.push_back(std::move(observer));
}

void ProblemList::changed() {
  // Calling a copy without the lock lets an observer read the list; one added after the copy is
  // first called at the next change.
  std::vector<Observer> observers;
  {
    std::lock_guard lock(mutex_);
    observers = observers_;
  }
  for (const auto& o : observers) o();
}

void ProblemList::raise(Problem problem) {
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(problems_.begin(), problems_.end(), [&](const Problem& p) {
      return p.code == problem.code && p.subject == problem.subject;
    });
    if (it != problems_.end()) {
      // The time of the first raise is kept whatever the caller set, and a repeat that then
      // compares equal returns without a new revision or a call to the observers.
      problem.since = it->since;
      if (*it == problem) return;
      *it = std::move(problem);
    } else {
      problem.since = now_();
      problems_.push_back(std::move(problem));
    }
    ++revision_;
  }
  changed();
}

void ProblemList::clear(std::string_view code, std::string_view subject) {
  {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(problems_.begin(), problems_.end(),
                                 [&](const Problem& p) { return p.code == code && p.subject == subject; });
    if (it == problems_.end()) return;
    problems_.erase(it);
    ++revision_;
  }
  changed();
}

void ProblemList::clear_unless(std::string_view code, const std::function<bool(const std::string&)>& keep) {
  {
    std::lock_guard lock(mutex_);
    // keep runs with the mutex held and the list half rearranged, so it must not call back into
    // this object.
    const auto gone = std::remove_if(problems_.begin(), problems_.end(),
                                     [&](const Problem& p) { return p.code == code && !keep(p.subject); });
    if (gone == problems_.end()) return;
    problems_.erase(gone, problems_.end());
    ++revision_;
  }
  changed();
}

std::vector<Problem> ProblemList::snapshot() const {
  std::lock_guard lock(mutex_);
  return problems_;
}

bool ProblemList::has(std::string_view code, std::string_view subject) const {
  std::lock_guard lock(mutex_);
  return std::any_of(problems_.begin(), problems_.end(),
                     [&](const Problem& p) { return p.code == code && p.subject == subject; });
}

std::uint64_t ProblemList::revision() const {
  std::lock_guard lock(mutex_);
  return revision_;
}

OrderedJson problems_json(const std::vector<Problem>& problems) {
  OrderedJson out = OrderedJson::array();
  for (const auto& p : problems) {
    OrderedJson item = OrderedJson::object();
    item["code"] = p.code;
    item["subject"] = p.subject;
    item["message"] = p.message;
    item["remedy"] = p.remedy;
    if (p.action) {
      item["action"] = OrderedJson{{"id", p.action->id}, {"label", p.action->label}, {"value", p.action->value}};
    } else {
      item["action"] = nullptr;
    }
    item["since"] = std::chrono::duration_cast<std::chrono::milliseconds>(p.since.time_since_epoch()).count();
    out.push_back(std::move(item));
  }
  return out;
}

// Gives each code once, in order of first appearance: codes a, b, a yield a, b.
std::vector<std::string> problem_codes(const std::vector<Problem>& problems) {
  std::vector<std::string> codes;
  for (const auto& p : problems) {
    if (std::find(codes.begin(), codes.end(), p.code) == codes.end()) codes.push_back(p.code);
  }
  return codes;
}

}  // namespace app_lib::base
