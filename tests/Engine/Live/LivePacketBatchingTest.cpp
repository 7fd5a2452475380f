// The row buffer and the re-analysis queue of the live session.
#include <gtest/gtest.h>

#include "Vantler/Engine/Live/LivePacketBatching.hpp"

using namespace vantler;

namespace {

using Queue = LivePacketReanalysisQueue<std::uint64_t>;

// Builds the inclusive run of identifiers from `from` through `to`; for example, range(1, 3) is
// {1, 2, 3}, and it is empty when from is greater than to.
std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> ids;
  for (auto id = from; id <= to; ++id) ids.push_back(id);
  return ids;
}

// The identifiers still waiting are those at readIndex onward in queuedIDs, and queuedIDSet must
// hold exactly these: its size matches waitingCount() and each waiting identifier is in it, while
// the count never passes maxPendingCount.
void expectInvariant(const Queue& queue) {
  ASSERT_LE(queue.readIndex, queue.queuedIDs.size());
  EXPECT_EQ(queue.queuedIDSet.size(), queue.waitingCount());
  for (auto i = queue.readIndex; i < queue.queuedIDs.size(); ++i) {
    EXPECT_TRUE(queue.queuedIDSet.contains(queue.queuedIDs[i]));
  }
  EXPECT_LE(queue.waitingCount(), queue.maxPendingCount);
}

TEST(LivePacketBatching, BufferDrainsEverythingInOrder) {
  LivePacketBatchBuffer<int> buffer(256);
  EXPECT_TRUE(buffer.drain().empty());
  buffer.pendingElements = {3, 1, 2};
  EXPECT_EQ(buffer.drain(), (std::vector<int>{3, 1, 2}));
  EXPECT_TRUE(buffer.pendingElements.empty());
}

TEST(LivePacketBatching, QueueKeepsEachIdentifierOnceAndEvictsTheOldest) {
  Queue queue(4096);
  // 5000 identifiers into room for 4096 evict 5000 - 4096 = 904, oldest first, so the first one
  // still waiting is 905.
  EXPECT_TRUE(queue.enqueue(range(1, 5000)).size() == 904);
  expectInvariant(queue);
  EXPECT_EQ(queue.waitingCount(), 4096u);
  EXPECT_EQ(queue.dequeue(1).front(), 905u);

  Queue small(3);
  // The repeated 2 and 1 are dropped, so only {1, 2, 3} wait and the queue is full; adding 4 and 5
  // then evicts 1 and 2.
  EXPECT_TRUE(small.enqueue({1, 2, 2, 1, 3}).empty());
  EXPECT_EQ(small.enqueue({4, 5}), (std::vector<std::uint64_t>{1, 2}));
  // 5 and 3 are already waiting, so nothing is added and nothing is evicted.
  EXPECT_EQ(small.enqueue({5, 3}), std::vector<std::uint64_t>{});
  expectInvariant(small);
  // A count of zero still yields one identifier here.
  EXPECT_EQ(small.dequeue(0), (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(small.dequeue(10), (std::vector<std::uint64_t>{4, 5}));
  EXPECT_TRUE(small.dequeue(10).empty());
  // Once everything is taken, the storage is emptied and the read position goes back to zero.
  EXPECT_EQ(small.readIndex, 0u);
  EXPECT_TRUE(small.queuedIDs.empty());
  // Taken out, an identifier may wait again.
  EXPECT_TRUE(small.enqueue({3}).empty());
  EXPECT_EQ(small.waitingCount(), 1u);
}

TEST(LivePacketBatching, QueueCompactsOnlyALongConsumedPrefix) {
  struct Case {
    std::size_t queued;
    std::size_t taken;
    std::size_t readIndexAfter;
  };
  // The read position falls to 0 only when more than 1024 are consumed and they outnumber those
  // still waiting: 2000 queued, 1025 taken leaves 975 and compacts; 2050 queued, 1025 taken leaves
  // 1025 and keeps 1025. Taking all 100 of 100 also resets.
  for (const auto& c : {Case{3000, 1024, 1024}, Case{3000, 1025, 1024 + 1}, Case{2000, 1025, 0},
                        Case{2050, 1025, 1025}, Case{2048, 1025, 0}, Case{2050, 1024, 1024}, Case{100, 100, 0}}) {
    Queue queue(4096);
    queue.enqueue(range(1, c.queued));
    const auto taken = queue.dequeue(c.taken);
    EXPECT_EQ(taken, range(1, c.taken));
    EXPECT_EQ(queue.readIndex, c.readIndexAfter) << c.queued << " " << c.taken;
    expectInvariant(queue);
    EXPECT_EQ(queue.dequeue(1), c.taken < c.queued ? range(c.taken + 1, c.taken + 1) : std::vector<std::uint64_t>{});
  }
}

// Equality looks at the optional protocol and at the text, so a difference in either one makes two
// summaries unequal.
TEST(LivePacketBatching, SummaryTextsCompareBothFields) {
  EXPECT_EQ((LivePacketSummaryText{std::nullopt, "a"}), (LivePacketSummaryText{std::nullopt, "a"}));
  EXPECT_NE((LivePacketSummaryText{"UDP", "a"}), (LivePacketSummaryText{std::nullopt, "a"}));
  EXPECT_NE((LivePacketSummaryText{"UDP", "a"}), (LivePacketSummaryText{"UDP", "b"}));
}

}  // namespace
