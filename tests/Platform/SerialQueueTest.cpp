/*
 * Tests SerialQueue as one worker thread that drains submitted work. Async items run in submission
 * order without overlapping, on a single thread other than the caller's. sync waits for the queue,
 * and runs inline when it is called on the queue's own thread. after schedules delayed items that
 * can be cancelled. Destruction still runs the submitted items but drops pending delays, and the
 * last owner may release the queue from the queue's own thread.
 */
#include "Platform/SerialQueue.hpp"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/Platform/ThreadCounter.hpp"

using netloom::platform::SerialQueue;
using namespace std::chrono_literals;

namespace {

using ThreadCounter = netloom::platform::testing::ThreadCounter;

TEST(SerialQueueTest, RunsAsyncItemsInOrderOneAtATimeOnOneThread) {
  SerialQueue queue("test.order");
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::set<std::thread::id> threads;
  for (int i = 0; i < 200; ++i) {
    queue.async([&, i] {
      if (running.fetch_add(1) != 0) overlapped = true;
      order.push_back(i);
      threads.insert(std::this_thread::get_id());
      running.fetch_sub(1);
    });
  }
  // An empty sync waits until every earlier async item has run, so the plain vector and set can be
  // read afterwards without a race.
  queue.sync([] {});
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(threads.size(), 1u);
  // No item ran on the test's own thread.
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(SerialQueueTest, SyncRunsInlineOnItsOwnThreadAndKnowsItsQueue) {
  SerialQueue queue("test.sync");
  SerialQueue other("test.other");
  EXPECT_FALSE(queue.isCurrent());
  bool nestedRan = false;
  bool current = false;
  bool otherCurrent = true;
  // isCurrent must be true only for the queue whose thread is running the item; other is checked
  // from inside queue's item.
  queue.sync([&] {
    current = queue.isCurrent();
    otherCurrent = other.isCurrent();
    queue.sync([&] { nestedRan = true; });  // would deadlock if it waited
  });
  EXPECT_TRUE(nestedRan);
  EXPECT_TRUE(current);
  EXPECT_FALSE(otherCurrent);
  EXPECT_EQ(queue.label(), "test.sync");
}

TEST(SerialQueueTest, RunsDelayedItemsByDueTimeUnlessCancelled) {
  SerialQueue queue("test.after");
  ThreadCounter latch;
  std::vector<std::string> order;
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration firstRan{};
  queue.after(150ms, [&] {
    order.push_back("late");
    latch.add();
  });
  // Two items share the 50ms due time; cancelling this one before it fires removes it, while the
  // immediate async item runs ahead of both delays.
  auto cancelled = queue.after(50ms, [&] { order.push_back("cancelled"); });
  queue.after(50ms, [&] {
    firstRan = std::chrono::steady_clock::now() - start;
    order.push_back("early");
    latch.add();
  });
  queue.async([&] { order.push_back("now"); });
  cancelled.cancel();
  EXPECT_TRUE(cancelled.isCancelled());
  // Only the two delayed items that were not cancelled add to the latch; the sync after the wait
  // makes reading order safe.
  ASSERT_TRUE(latch.waitFor(2));
  queue.sync([] {});
  EXPECT_EQ(order, (std::vector<std::string>{"now", "early", "late"}));
  EXPECT_GE(firstRan, 50ms);
}

TEST(SerialQueueTest, DestructionRunsSubmittedItemsAndDropsPendingDelays) {
  std::atomic<int> ran{0};
  std::atomic<bool> delayedRan{false};
  {
    SerialQueue queue("test.drain");
    // The first item sleeps so that the other 50 are still queued when the destructor starts; they
    // must all run, while the hour-long delay must not.
    queue.async([&] { std::this_thread::sleep_for(20ms); });
    for (int i = 0; i < 50; ++i) queue.async([&] { ++ran; });
    queue.after(1h, [&] { delayedRan = true; });
  }
  EXPECT_EQ(ran.load(), 50);
  EXPECT_FALSE(delayedRan.load());
}

TEST(SerialQueueTest, TheLastOwnerMayLetGoOnTheQueuesOwnThread) {
  auto queue = std::make_shared<SerialQueue>("test.self");
  std::promise<void> released;
  std::atomic<bool> laterItemRan{false};
  queue->async([&laterItemRan] { laterItemRan = true; });
  SerialQueue* raw = queue.get();
  // The item holds the only remaining shared_ptr, and raw is needed because queue was moved into
  // the capture.
  raw->async([queue = std::move(queue), &released]() mutable {
    queue.reset();  // destroys the queue from its own thread: must detach, not join itself
    released.set_value();
  });
  ASSERT_EQ(released.get_future().wait_for(30s), std::future_status::ready);
  // The item submitted earlier still ran before the queue went away.
  EXPECT_TRUE(laterItemRan.load());
}

TEST(SerialQueueTest, SyncFromManyThreadsSerialises) {
  SerialQueue queue("test.many");
  int counter = 0;  // only touched on the queue
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // Eight threads times 500 syncs gives 4000 increments, all made on the queue's thread, which
      // is why counter needs no lock.
      for (int i = 0; i < 500; ++i) queue.sync([&] { ++counter; });
    });
  }
  for (auto& thread : threads) thread.join();
  int seen = 0;
  queue.sync([&] { seen = counter; });
  EXPECT_EQ(seen, 4000);
}

}  // namespace
