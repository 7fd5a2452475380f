// Rows of a live capture go to the host in batches (256 at once, or 100 ms after the first while
// capturing); about 250 ms after a batch, up to 128 of its rows are summarised again and those
// whose texts changed go out as updates.

#include "Vantler/Engine/LiveCaptureSessionState.hpp"

namespace vantler {

void LiveCaptureSessionState::ingestPacketSummaries(std::vector<PacketSummary> rows, std::uint64_t epoch) {
  // Numbered before the last start or clear: the host no longer has their numbering.
  if (epoch < packetEpoch) return;
  activeRunPacketCount += rows.size();
  const bool appended = !rows.empty();
  auto& pending = packetBatchBuffer.pendingElements;
  // A delivery into an empty buffer is taken whole: rows are large, and a backlog comes in
  // deliveries of a batch.
  if (pending.empty()) {
    pending = std::move(rows);
  } else {
    pending.insert(pending.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  }
  if (appended && packetBatchBuffer.pendingElements.size() >= packetBatchBuffer.maxBatchSize) {
    auto drained = packetBatchBuffer.drain();
    if (packetBatchFlushWorkItem) packetBatchFlushWorkItem->cancel();
    packetBatchFlushWorkItem.reset();
    emitPacketBatch(std::move(drained));
  } else if (phase == LiveCaptureSessionPhase::starting || phase == LiveCaptureSessionPhase::running) {
    schedulePacketBatchFlush();
  } else {
    flushPacketBatch();
  }
  checkPacketCountStop();
}

void LiveCaptureSessionState::schedulePacketBatchFlush() {
  if (packetBatchFlushWorkItem || packetBatchBuffer.pendingElements.empty()) return;
  packetBatchFlushWorkItem = queue.after(kBatchFlushInterval, [weak = weak_from_this()] {
    auto state = weak.lock();
    if (!state) return;
    state->packetBatchFlushWorkItem.reset();
    state->flushPacketBatch();
  });
}

void LiveCaptureSessionState::flushPacketBatch() {
  if (packetBatchFlushWorkItem) packetBatchFlushWorkItem->cancel();
  packetBatchFlushWorkItem.reset();
  auto rows = packetBatchBuffer.drain();
  if (!rows.empty()) emitPacketBatch(std::move(rows));
}

void LiveCaptureSessionState::emitPacketBatch(std::vector<PacketSummary> rows) {
  if (rows.empty()) return;
  std::vector<std::uint64_t> identifiers;
  identifiers.reserve(rows.size());
  for (const auto& row : rows) {
    packetSummaryTextByID[row.id()] =
        LivePacketSummaryText{row.protocolSummary(), std::string(row.infoSummary())};
    identifiers.push_back(row.id());
  }
  emit(PacketIngestEvent::packetBatch(std::move(rows), PacketBatchDisposition::append));
  for (const auto evicted : packetReanalysisQueue.enqueue(identifiers)) packetSummaryTextByID.erase(evicted);
  scheduleReanalysis();
}

void LiveCaptureSessionState::scheduleReanalysis() {
  if (packetReanalysisWorkItem || packetReanalysisQueue.waitingCount() == 0) return;
  packetReanalysisWorkItem = queue.after(kReanalysisInterval, [weak = weak_from_this()] {
    if (auto state = weak.lock()) state->runReanalysisPass();
  });
}

void LiveCaptureSessionState::runReanalysisPass() {
  packetReanalysisWorkItem.reset();
  const auto identifiers = packetReanalysisQueue.dequeue(kReanalysisPassSize);
  if (identifiers.empty()) return;
  auto fresh = nativeSession->makeSummaryUpdates(identifiers);
  if (!fresh) {
    for (const auto identifier : identifiers) packetSummaryTextByID.erase(identifier);
    return;
  }
  std::vector<PacketSummaryUpdate> updates;
  for (const auto& descriptor : *fresh) {
    const auto delivered = packetSummaryTextByID.find(descriptor->packetIdentifier);
    if (delivered == packetSummaryTextByID.end()) continue;
    const LivePacketSummaryText now{descriptor->protocolSummary, descriptor->infoSummary};
    const bool changed = delivered->second != now;
    packetSummaryTextByID.erase(delivered);
    if (changed) {
      updates.push_back({descriptor->packetIdentifier, descriptor->protocolSummary, descriptor->infoSummary,
                         std::nullopt});
    }
  }
  if (!updates.empty()) emit(PacketIngestEvent::packetSummaryUpdates(std::move(updates)));
  scheduleReanalysis();
}

void LiveCaptureSessionState::resetRowsAndReanalysis() {
  for (auto* item : {&packetBatchFlushWorkItem, &packetReanalysisWorkItem}) {
    if (*item) (*item)->cancel();
    item->reset();
  }
  packetBatchBuffer.drain();
  packetReanalysisQueue.reset();
  packetSummaryTextByID.clear();
}

}  // namespace vantler
