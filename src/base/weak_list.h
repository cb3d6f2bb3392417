// The objects an owner has handed out and must still reach when it stops (to end a child,
// to wake a waiting producer), held weakly so that each lives only as long as its users
// keep it. Not synchronised: the owner guards it with its own lock.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace app_lib::base {

template <class T>
class WeakList {
 public:
  // Adds `item`, dropping the ones gone since, so that the list stays as long as what lives.
  void add(const std::shared_ptr<T>& item) {
    std::erase_if(items_, [](const std::weak_ptr<T>& weak) { return weak.expired(); });
    items_.push_back(item);
  }

  // The ones still alive, in the order they were added; the list is left empty.
  std::vector<std::shared_ptr<T>> take_alive() {
    std::vector<std::shared_ptr<T>> alive;
    for (const auto& weak : items_) {
      if (auto item = weak.lock()) alive.push_back(std::move(item));
    }
    items_.clear();
    return alive;
  }

  // How many are held, the ones gone since the last add included.
  std::size_t size() const { return items_.size(); }

 private:
  std::vector<std::weak_ptr<T>> items_;
};

}  // namespace app_lib::base
