// What an owner reaches at its stop: the objects still alive, each once, and nothing kept
// alive by the list itself.
#include "base/weak_list.h"

#include <gtest/gtest.h>

namespace app_lib::base {
namespace {

TEST(WeakList, TakesWhatStillLivesInOrderAndKeepsNothingAlive) {
  WeakList<int> list;
  auto first = std::make_shared<int>(1);
  auto gone = std::make_shared<int>(2);
  auto last = std::make_shared<int>(3);
  list.add(first);
  list.add(gone);
  list.add(last);
  const std::weak_ptr<int> watch = gone;
  gone.reset();
  EXPECT_TRUE(watch.expired());  // the list held it weakly

  const auto alive = list.take_alive();
  ASSERT_EQ(alive.size(), 2u);
  EXPECT_EQ(alive[0], first);
  EXPECT_EQ(alive[1], last);
  EXPECT_TRUE(list.take_alive().empty());  // taken once
}

TEST(WeakList, AddingDropsWhatHasGoneSoTheListDoesNotGrowWithTheDead) {
  WeakList<int> list;
  auto kept = std::make_shared<int>(0);
  list.add(kept);
  for (int i = 0; i < 1000; ++i) list.add(std::make_shared<int>(i));  // each gone at once
  EXPECT_EQ(list.size(), 2u);  // the one kept and the last added
  const auto alive = list.take_alive();
  ASSERT_EQ(alive.size(), 1u);
  EXPECT_EQ(alive[0], kept);
}

}  // namespace
}  // namespace app_lib::base
