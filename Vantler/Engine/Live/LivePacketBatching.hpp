#pragma once

// The live session's row buffer and re-analysis queue: rows wait in the buffer until a batch
// goes to the host; delivered identifiers wait, each once and at most `maxPendingCount` of them,
// until a pass summarises them again.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vantler {

template <class Element>
struct LivePacketBatchBuffer {
  std::size_t maxBatchSize;
  std::vector<Element> pendingElements;

  explicit LivePacketBatchBuffer(std::size_t maxBatchSize) : maxBatchSize(maxBatchSize) {}

  // Everything pending, in arrival order; the buffer is empty afterwards.
  std::vector<Element> drain() { return std::exchange(pendingElements, {}); }
};

template <class Element>
struct LivePacketReanalysisQueue {
  std::size_t maxPendingCount;
  // Entries before readIndex are consumed and dropped lazily (see compact).
  std::vector<Element> queuedIDs;
  std::unordered_set<Element> queuedIDSet;
  std::size_t readIndex = 0;

  explicit LivePacketReanalysisQueue(std::size_t maxPendingCount) : maxPendingCount(maxPendingCount) {}

  std::size_t waitingCount() const { return queuedIDs.size() - readIndex; }

  // Queues what is not waiting already; gives the oldest identifiers evicted to make room.
  std::vector<Element> enqueue(const std::vector<Element>& identifiers) {
    std::vector<Element> evicted;
    for (const auto& identifier : identifiers) {
      if (!queuedIDSet.insert(identifier).second) continue;
      if (waitingCount() >= maxPendingCount) {
        auto oldest = queuedIDs[readIndex];
        queuedIDSet.erase(oldest);
        ++readIndex;
        evicted.push_back(std::move(oldest));
        compact();
      }
      queuedIDs.push_back(identifier);
    }
    return evicted;
  }

  // Up to max(limit, 1) identifiers in queue order.
  std::vector<Element> dequeue(std::size_t limit) {
    if (waitingCount() == 0) return {};
    const std::size_t count = std::min(std::max<std::size_t>(limit, 1), waitingCount());
    std::vector<Element> taken(queuedIDs.begin() + static_cast<std::ptrdiff_t>(readIndex),
                               queuedIDs.begin() + static_cast<std::ptrdiff_t>(readIndex + count));
    for (const auto& identifier : taken) queuedIDSet.erase(identifier);
    readIndex += count;
    compact();
    return taken;
  }

  // Drops the consumed prefix when it is everything, or long and most of the storage.
  void compact() {
    if (readIndex == 0) return;
    if (readIndex == queuedIDs.size()) {
      queuedIDs.clear();
      readIndex = 0;
    } else if (readIndex >= 1025 && readIndex > queuedIDs.size() / 2) {
      queuedIDs.erase(queuedIDs.begin(), queuedIDs.begin() + static_cast<std::ptrdiff_t>(readIndex));
      readIndex = 0;
    }
  }

  void reset() {
    queuedIDs.clear();
    queuedIDSet.clear();
    readIndex = 0;
  }
};

// The texts a row carried when it was delivered.
struct LivePacketSummaryText {
  std::optional<std::string> protocolSummary;
  std::string infoSummary;
  friend bool operator==(const LivePacketSummaryText&, const LivePacketSummaryText&) = default;
};

}  // namespace vantler
