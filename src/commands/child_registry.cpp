#include "commands/child_registry.h"

#include <utility>

namespace app_lib::commands {

ChildRegistry::ChildRegistry() {
  if (auto pipe = base::make_pipe()) {
    stop_read_ = std::move(pipe->read_end);
    stop_write_ = std::move(pipe->write_end);
  }
}

ChildRegistry::Entry::~Entry() {
  if (owner_ != nullptr) owner_->leave();
}

std::optional<ChildRegistry::Entry> ChildRegistry::enter() {
  std::lock_guard lock(mutex_);
  if (stopping_) return std::nullopt;
  ++running_;
  return Entry(this);
}

void ChildRegistry::leave() {
  std::lock_guard lock(mutex_);
  --running_;
  if (running_ == 0) idle_.notify_all();
}

bool ChildRegistry::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

std::size_t ChildRegistry::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

bool ChildRegistry::stop(std::chrono::milliseconds wait) {
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    first = !std::exchange(stopping_, true);
  }
  // One byte that nobody reads: the read end stays readable for every watcher.
  if (first && stop_write_.valid()) (void)stop_write_.write_all("x");
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, wait, [&] { return running_ == 0; });
}

}  // namespace app_lib::commands
