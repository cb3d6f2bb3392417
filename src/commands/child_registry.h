// The agent command-line tools that are running on behalf of the window or the loopback
// API, counted so that the program's stop can end them: after `stop()` every running
// invocation kills its tool and returns, and no new one starts.
//
// Thread contract: all members may be called from any thread at any time; an `Entry` is
// used by the thread that obtained it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

#include "base/subprocess.h"

namespace app_lib::commands {

class ChildRegistry {
 public:
  ChildRegistry();
  ChildRegistry(const ChildRegistry&) = delete;
  ChildRegistry& operator=(const ChildRegistry&) = delete;

  // One running invocation; leaving it (destruction) ends the count.
  class Entry {
   public:
    explicit Entry(ChildRegistry* owner) : owner_(owner) {}
    Entry(Entry&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Entry& operator=(Entry&&) = delete;
    ~Entry();

   private:
    ChildRegistry* owner_;
  };

  // Counts one more running invocation; nullopt once `stop()` has been called.
  std::optional<Entry> enter();

  // A descriptor that becomes readable (and stays so) when `stop()` is called; watched
  // with poll() next to the tool's output. -1 when no pipe could be made: the tools then
  // are not interrupted, only refused.
  int stop_fd() const { return stop_read_.get(); }

  bool stopping() const;
  std::size_t running() const;

  // Refuses new invocations, tells the running ones to kill their tools, and waits up
  // to `wait` for them to return. True when none is left.
  bool stop(std::chrono::milliseconds wait);

 private:
  void leave();

  base::UniqueFd stop_read_;
  base::UniqueFd stop_write_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  bool stopping_ = false;
  std::size_t running_ = 0;
};

}  // namespace app_lib::commands
