/*
 * Tests Protected, a value behind its own lock reached only through read, write, get, set and
 * tryWrite, and UnfairLock's around. A throwing body must still release the lock and keep any
 * partial change, concurrent writes must not be lost, separate boxes must have separate locks, and
 * readers must see each write whole.
 */
#include "Vantler/Model/Support/Locks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vantler {
namespace {

struct State {
  int phase = 0;
  bool running = false;
  std::string note;
};

// The change made before the throw survives, and the read returns only because the lock was
// released.
TEST(Locks, WriteThatThrowsKeepsItsChangeAndReleases) {
  Protected<State> box(State{});
  EXPECT_THROW(box.write([](State& s) {
    s.phase = 7;
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  EXPECT_EQ(box.read([](const State& s) { return s.phase; }), 7);
}

TEST(Locks, AroundReleasesOnThrow) {
  UnfairLock lock;
  // The lock must be free after the throw, or the next around would not return.
  EXPECT_THROW(lock.around([]() -> int { throw std::logic_error("x"); }), std::logic_error);
  EXPECT_EQ(lock.around([] { return 3; }), 3);
  int calls = 0;
  lock.around([&] { ++calls; });
  EXPECT_EQ(calls, 1);
}

// Two threads each add 50000, so any lost update leaves the total below 100000.
TEST(Locks, ConcurrentWritesLoseNothing) {
  auto counter = std::make_shared<Protected<int>>(0);
  constexpr int kPerThread = 50000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([counter] {
      for (int i = 0; i < kPerThread; ++i) counter->write([](int& v) { ++v; });
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter->get(), 2 * kPerThread);
}

TEST(Locks, MemberAccessAndReplacement) {
  auto box = std::make_shared<Protected<State>>(State{1, false, "a"});
  box->set(&State::running, true);
  EXPECT_TRUE(box->read(&State::running));
  box->set(State{2, false, "b"});
  EXPECT_EQ(box->read(&State::note), "b");
  EXPECT_EQ(box->get().phase, 2);
  // A write body sees and changes several members together.
  box->write([](State& s) {
    s.phase = 3;
    s.running = true;
  });
  const State after = box->get();
  EXPECT_EQ(after.phase, 3);
  EXPECT_TRUE(after.running);
}

TEST(Locks, BoxesHaveDistinctLocksAndShareByReference) {
  auto first = std::make_shared<Protected<int>>(1);
  auto second = std::make_shared<Protected<int>>(1);
  EXPECT_EQ(first->get(), second->get());
  // Holding the first box's lock never blocks the second box, even from another thread.
  first->write([&](int&) {
    // Runs on another thread while the first box's lock is held; it returns only if the second box
    // has a lock of its own.
    auto other = std::async(std::launch::async, [&] { return second->get(); });
    EXPECT_EQ(other.get(), 1);
  });
  auto sameBox = first;
  sameBox->set(9);
  EXPECT_EQ(first->get(), 9);
}

TEST(Locks, TryWriteRunsOnlyWhenTheLockIsFree) {
  auto box = std::make_shared<Protected<State>>(State{});
  // A body with a result yields an optional of it; a void body yields true when it ran.
  EXPECT_EQ(box->tryWrite([](State& s) { return ++s.phase; }), std::optional<int>(1));
  EXPECT_TRUE(box->tryWrite([](State& s) { s.running = true; }));
  box->write([&](State&) {
    // Held here: another thread's attempt gives up at once and its body never runs.
    auto attempt = std::async(std::launch::async, [&] {
      return std::pair{box->tryWrite([](State& s) { return ++s.phase; }).has_value(),
                       box->tryWrite([](State& s) { s.note = "changed"; })};
    });
    // Both attempts report that nothing ran, and the state checked below confirms neither body
    // changed anything.
    EXPECT_EQ(attempt.get(), (std::pair{false, false}));
  });
  const State after = box->get();
  EXPECT_EQ(after.phase, 1);
  EXPECT_TRUE(after.running);
  EXPECT_EQ(after.note, "");
  // A body that throws still lets the lock go.
  EXPECT_THROW(box->tryWrite([](State&) -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_TRUE(box->tryWrite([](State&) {}));
}

TEST(Locks, ReadersAndWritersRaceCleanly) {
  auto box = std::make_shared<Protected<State>>(State{});
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      const State s = box->get();
      // The invariant set by the writer holds in every snapshot.
      ASSERT_EQ(s.running, s.phase % 2 == 1);
    }
  });
  for (int i = 1; i <= 2000; ++i) {
    box->write([i](State& s) {
      s.phase = i;
      s.running = i % 2 == 1;
      s.note = std::to_string(i);
    });
  }
  stop = true;
  reader.join();
  EXPECT_EQ(box->read(&State::note), "2000");
}

}  // namespace
}  // namespace vantler
