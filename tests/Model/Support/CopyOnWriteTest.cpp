#include "Vantler/Model/Support/CopyOnWrite.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vantler {
namespace {

TEST(CopyOnWrite, CopiesShareUntilOneChanges) {
  CopyOnWrite<std::vector<int>> a(std::vector<int>{1, 2, 3});
  const CopyOnWrite<std::vector<int>> b = a;
  EXPECT_TRUE(a.sharesWith(b));
  EXPECT_EQ(&*a, &*b);

  a.writable().push_back(4);
  EXPECT_FALSE(a.sharesWith(b));
  EXPECT_EQ(*a, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(*b, (std::vector<int>{1, 2, 3}));
}

TEST(CopyOnWrite, TheOnlyHolderChangesInPlace) {
  CopyOnWrite<std::string> a(std::string("row"));
  const std::string* before = &*a;
  a.writable() += "s";
  EXPECT_EQ(&*a, before);
  EXPECT_EQ(*a, "rows");

  // Once the other holder lets go, the value is the sole holder's again.
  auto b = std::make_unique<CopyOnWrite<std::string>>(a);
  b.reset();
  a.writable() += "!";
  EXPECT_EQ(&*a, before);
  EXPECT_EQ(a->size(), 5u);
}

TEST(CopyOnWrite, NoneUntilGivenAValue) {
  CopyOnWrite<int> none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.sharesWith(CopyOnWrite<int>()));
  CopyOnWrite<int> copy = none;
  EXPECT_FALSE(copy);
  copy = CopyOnWrite<int>(7);
  EXPECT_TRUE(copy);
  EXPECT_EQ(*copy, 7);
  EXPECT_FALSE(none);
}

// Each thread changes its own copy while the others read theirs: no change shows through, and
// the shared original stays as it was (the ThreadSanitizer build sees any race).
TEST(CopyOnWrite, CopiesOnOtherThreadsChangeApart) {
  const CopyOnWrite<std::vector<int>> original(std::vector<int>(100, 0));
  std::vector<std::thread> threads;
  for (int t = 1; t <= 4; ++t) {
    threads.emplace_back([original, t] {
      CopyOnWrite<std::vector<int>> mine = original;
      for (int round = 0; round < 100; ++round) {
        for (int& value : mine.writable()) value = t;
        for (int value : *mine) ASSERT_EQ(value, t);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int value : *original) EXPECT_EQ(value, 0);
}

}  // namespace
}  // namespace vantler
