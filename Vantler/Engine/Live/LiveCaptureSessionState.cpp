/*
 * Keeps the host-facing state of one live capture on top of a native session. Reports from the
 * native capture threads are converted to host types there and posted to `queue`, where phase,
 * health, failures and packet rows are applied in order. Rows are buffered into batches, emitted,
 * and later partly re-summarised so that changed texts go out as updates. Start, pause, resume and
 * stop drive the native session and a duration timer that keeps its remaining time across a pause,
 * while a packet-count condition stops the capture once per run. Generation and epoch numbers
 * copied from the native state after a start or clear let stale reports be dropped.
 */
#include "Vantler/Engine/Live/LiveCaptureSessionState.hpp"

#include <limits>

#include "Vantler/CaptureFiles/CaptureExport.hpp"
#include "Vantler/Model/DescriptorConversions.hpp"

namespace vantler {
namespace {

// The fields are passed positionally, so their order here must match the order in which the
// snapshot is initialised.
CaptureHealthSnapshot healthFromDescriptor(const VNTLNativeCaptureHealthDescriptor& health) {
  return {health.packetsReceived, health.packetsDropped, health.packetsDroppedByInterface,
          health.packetsObserved, health.lastUpdated,    health.statusMessage,
          health.attachedInterfaces};
}

// Converts a bridge error, giving the conversion liveSessionControlFailed as its code; used for
// failures reported while the capture runs.
NetloomCoreError controlError(const NativeBridgeError& error) {
  return coreErrorFromBridgeError(error, NetloomCoreError::Code::liveSessionControlFailed);
}

using Clock = std::chrono::steady_clock;

// Clamped before conversion: a huge duration must not overflow the clock's units.
Clock::duration millisecondsAsDuration(std::uint64_t milliseconds) {
  // Half the clock's range in milliseconds, so that Clock::now() plus the delay in
  // scheduleDurationStop still fits; a request of UINT64_MAX milliseconds is cut down to this
  // value.
  constexpr auto largest = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max()).count() / 2;
  return std::chrono::milliseconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(milliseconds, static_cast<std::uint64_t>(largest))));
}

// Shared by the empty-selection check and the case where the selected identifiers match no stored
// record.
constexpr const char* kNothingToExport = "There are no packets to export.";

}  // namespace

// MARK: - State

std::shared_ptr<LiveCaptureSessionState> LiveCaptureSessionState::make(
    std::string interfaceIdentifier, const CaptureOptions& options, bool disablesWireshark,
    VNTLNativeLiveSessionEnvironment environment) {
  // Handlers are installed only after the shared_ptr owns the object, because weak_from_this
  // yields an empty weak pointer inside the constructor.
  std::shared_ptr<LiveCaptureSessionState> state(new LiveCaptureSessionState(
      std::move(interfaceIdentifier), options, disablesWireshark, std::move(environment)));
  state->installNativeHandlers();
  return state;
}

LiveCaptureSessionState::LiveCaptureSessionState(std::string interfaceIdentifier,
                                                 const CaptureOptions& options, bool disablesWireshark,
                                                 VNTLNativeLiveSessionEnvironment environment)
    : nativeSession(VNTLNativeLiveSession::make(std::move(interfaceIdentifier),
                                                *captureOptionsDescriptor(options), disablesWireshark,
                                                std::move(environment))),
      stopCondition(options.stopCondition) {
  // Only a duration condition creates a timer; without one durationStopTimer stays empty and every
  // duration-stop method returns early.
  if (const auto* duration = std::get_if<CaptureStopCondition::DurationMilliseconds>(&stopCondition.condition)) {
    durationStopTimer = LiveCaptureDurationStopTimer{duration->milliseconds, std::nullopt, std::nullopt};
  }
  // Seeded from the native session so a host reading health before the first health report sees
  // real counts.
  health = nativeHealth();
}

// The handlers hold only weak pointers, so a native report racing this destructor finds nothing to
// lock and is dropped.
LiveCaptureSessionState::~LiveCaptureSessionState() { nativeSession->tearDown(); }

CaptureHealthSnapshot LiveCaptureSessionState::nativeHealth() {
  // makeHealthDescriptor runs inside withState, so the counts are read together under the native
  // session's state access.
  return healthFromDescriptor(*nativeSession->withState(
      [](VNTLNativeLiveSessionState& state) { return VNTLNativeLiveSession::makeHealthDescriptor(state); }));
}

void LiveCaptureSessionState::installNativeHandlers() {
  // Each handler captures a weak pointer, since this object owns nativeSession and a strong
  // capture would keep both alive; the block posted to queue holds a strong pointer so the state
  // outlives it.
  const std::weak_ptr<LiveCaptureSessionState> weak = weak_from_this();
  nativeSession->packetHandler = [weak](auto rows, std::uint64_t epoch) {
    auto state = weak.lock();
    if (!state) return;
    // Each capture loop delivers on a thread of its own, and its packets repeat their texts.
    thread_local SharedTextCache texts(4096);
    // Rows are converted on the delivering thread, leaving the queue only to append them.
    std::vector<PacketSummary> summaries;
    summaries.reserve(rows.size());
    for (const auto& row : rows)
      summaries.push_back(packetSummaryFromDescriptor(*row, CaptureSource::live, &texts));
    // The epoch travels with the rows so ingestPacketSummaries can drop rows numbered before a
    // later start or clear.
    state->queue.async([state, summaries = std::move(summaries), epoch]() mutable {
      state->ingestPacketSummaries(std::move(summaries), epoch);
    });
  };
  nativeSession->phaseHandler = [weak](VNTLNativeLiveSessionPhase phase, const std::string& message,
                                       std::uint64_t generation) {
    if (auto state = weak.lock()) {
      // message is a reference to the caller's string, so the block captures its own copy.
      state->queue.async([state, phase, message, generation] { state->applyPhaseChange(phase, message, generation); });
    }
  };
  nativeSession->healthHandler = [weak](NativeRef<VNTLNativeCaptureHealthDescriptor> descriptor) {
    if (auto state = weak.lock()) {
      // Only the converted snapshot crosses to the queue; the native descriptor is not kept.
      state->queue.async([state, snapshot = healthFromDescriptor(*descriptor)]() mutable {
        state->applyHealthSnapshot(std::move(snapshot));
      });
    }
  };
  nativeSession->errorHandler = [weak](const NativeBridgeError& error) {
    if (auto state = weak.lock()) {
      state->queue.async([state, error] { state->applyNativeFailure(error); });
    }
  };
}

// MARK: - Native reports

void LiveCaptureSessionState::applyPhaseChange(VNTLNativeLiveSessionPhase native, const std::string& message,
                                               std::uint64_t generation) {
  // A report of an earlier run, queued behind a later start, must not undo that start.
  if (generation < runGeneration) return;
  // An equal generation passes, so further reports of the current run keep applying.
  runGeneration = generation;
  const auto mapped = liveSessionPhaseFromNative(native);
  // Buffered rows go out before the phase event, so the host receives a run's rows before it
  // learns the run paused, stopped or failed.
  if (mapped == LiveCaptureSessionPhase::paused || mapped == LiveCaptureSessionPhase::stopped ||
      mapped == LiveCaptureSessionPhase::failed) {
    flushPacketBatch();
  }
  phase = mapped;
  emit(PacketIngestEvent::liveStateChanged(mapped, message));
  // A full reset: the next start measures the whole duration rather than any remainder saved by a
  // pause.
  if (mapped == LiveCaptureSessionPhase::stopped) cancelDurationStop(true);
}

void LiveCaptureSessionState::applyHealthSnapshot(CaptureHealthSnapshot snapshot) {
  health = std::move(snapshot);
  emit(PacketIngestEvent::healthChanged(health));
}

void LiveCaptureSessionState::applyNativeFailure(const NativeBridgeError& error) {
  const auto mapped = controlError(error);
  // Set first so rows ingested afterwards are flushed at once instead of waiting for a batch
  // timer.
  phase = LiveCaptureSessionPhase::failed;
  cancelDurationStop(true);
  flushPacketBatch();
  emit(PacketIngestEvent::liveStateChanged(LiveCaptureSessionPhase::failed, mapped.message));
  eventBox.takeProtectedCompletion(mapped);
}

// MARK: - Lifecycle

std::expected<void, NetloomCoreError> LiveCaptureSessionState::performStart() {
  // Paired with endLifecycleChange at the end; both the failure and success paths reach it because
  // neither returns early.
  followOperationCoordinator.beginLifecycleChange();
  // Clears the deadline and any paused remainder, so the scheduleDurationStop below starts from
  // the full duration.
  cancelDurationStop(true);
  // Decided from the native phase: the public one follows queued reports and may lag. A start
  // from paused renumbers the packets too, so it is a fresh run as well.
  const auto nativePhase = nativeSession->withState([](VNTLNativeLiveSessionState& s) { return s.phase; });
  // Any native phase other than these three, paused included, counts as fresh and resets the run's
  // count, start time and rows.
  const bool fresh = nativePhase != VNTLNativeLiveSessionPhase::starting &&
                     nativePhase != VNTLNativeLiveSessionPhase::running &&
                     nativePhase != VNTLNativeLiveSessionPhase::stopping;
  if (fresh) {
    activeRunPacketCount = 0;
    packetCountStopIssued = false;
    startedAt = Date::now();
    resetRowsAndReanalysis();
  }
  auto started = nativeSession->start();
  std::expected<void, NetloomCoreError> outcome;
  // Read after start, which may renumber; runGeneration only grows, so a newer generation already
  // taken from a queued report is kept.
  const auto [generation, epoch] = nativeSession->withState([](VNTLNativeLiveSessionState& s) {
    return std::pair{s.runGeneration, s.packetEpoch};
  });
  runGeneration = std::max(runGeneration, generation);
  packetEpoch = epoch;
  if (!started) {
    const auto mapped = coreErrorFromBridgeError(started.error(), NetloomCoreError::Code::liveSessionStartFailed);
    // The phase is set now, while the event is queued so the host sees it after the starting
    // report.
    phase = LiveCaptureSessionPhase::failed;
    // Behind the queued starting report, so that the host's last event is the failure.
    queue.async([self = shared_from_this(), message = mapped.message] {
      self->emit(PacketIngestEvent::liveStateChanged(LiveCaptureSessionPhase::failed, message));
    });
    outcome = std::unexpected(mapped);
  } else {
    // A start that was not fresh keeps the earlier start time; startedAt is filled only if still
    // empty.
    if (!startedAt) startedAt = Date::now();
    scheduleDurationStop();
  }
  followOperationCoordinator.endLifecycleChange();
  return outcome;
}

std::expected<void, NetloomCoreError> LiveCaptureSessionState::performPause() {
  // The timer is paused before the native pause so the time left stops counting at the moment of
  // pausing.
  pauseDurationStop();
  // Flushed on both sides of the native pause so the buffer is empty when this returns.
  flushPacketBatch();
  nativeSession->pause();
  flushPacketBatch();
  return {};
}

std::expected<void, NetloomCoreError> LiveCaptureSessionState::performResume() {
  nativeSession->resume();
  // Only a paused timer goes on: a resume of a running capture must not extend its limit.
  if (durationStopTimer && durationStopTimer->pausedRemainingMilliseconds) scheduleDurationStop();
  return {};
}

std::expected<void, NetloomCoreError> LiveCaptureSessionState::performStop(
    const std::optional<std::string>& message) {
  // Pending re-analysis and delivered texts are dropped so that no summary update goes out after
  // the stop.
  followOperationCoordinator.beginLifecycleChange();
  cancelDurationStop(true);
  flushPacketBatch();
  if (packetReanalysisWorkItem) packetReanalysisWorkItem->cancel();
  packetReanalysisWorkItem.reset();
  packetReanalysisQueue.reset();
  packetSummaryTextByID.clear();
  nativeSession->stop();
  flushPacketBatch();
  // Without a message no stopped event is emitted here; the phase itself is changed by
  // applyPhaseChange.
  if (message) emit(PacketIngestEvent::liveStateChanged(LiveCaptureSessionPhase::stopped, *message));
  followOperationCoordinator.endLifecycleChange();
  return {};
}

void LiveCaptureSessionState::performClearCapturedPackets() {
  followOperationCoordinator.beginLifecycleChange();
  resetRowsAndReanalysis();
  activeRunPacketCount = 0;
  packetCountStopIssued = false;
  nativeSession->clearPackets();
  // The new epoch makes ingestPacketSummaries drop rows that native threads numbered before the
  // clear.
  packetEpoch = nativeSession->withState([](VNTLNativeLiveSessionState& s) { return s.packetEpoch; });
  // Re-read and emitted directly rather than waiting for a native health report.
  health = nativeHealth();
  emit(PacketIngestEvent::healthChanged(health));
  followOperationCoordinator.endLifecycleChange();
}

// MARK: - Batching and re-analysis

// Rows of a live capture go to the host in batches (256 at once, or 100 ms after the first while
// capturing); about 250 ms after a batch, up to 128 of its rows are summarised again and those
// whose texts changed go out as updates.

void LiveCaptureSessionState::ingestPacketSummaries(std::vector<PacketSummary> rows, std::uint64_t epoch) {
  // Numbered before the last start or clear: the host no longer has their numbering.
  if (epoch < packetEpoch) return;
  // Counts rows as they arrive, before they are emitted, so the packet-count stop sees buffered
  // rows too.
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
  // An empty delivery never drains; a full buffer is emitted at once and its pending timer
  // cancelled.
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
  // Checked after buffering, so a stop triggered here flushes these rows first.
  checkPacketCountStop();
}

void LiveCaptureSessionState::schedulePacketBatchFlush() {
  // At most one timer is pending; later rows do not push it back, so the interval counts from the
  // first buffered row.
  if (packetBatchFlushWorkItem || packetBatchBuffer.pendingElements.empty()) return;
  packetBatchFlushWorkItem = queue.after(kBatchFlushInterval, [weak = weak_from_this()] {
    auto state = weak.lock();
    if (!state) return;
    // Cleared before flushing so flushPacketBatch does not cancel the running item and a later
    // ingest can schedule a new one.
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
    // The delivered texts are recorded before the rows are moved into the event; re-analysis
    // compares against them.
    packetSummaryTextByID[row.id()] =
        LivePacketSummaryText{row.protocolSummary(), std::string(row.infoSummary())};
    identifiers.push_back(row.id());
  }
  emit(PacketIngestEvent::packetBatch(std::move(rows), PacketBatchDisposition::append));
  // enqueue returns identifiers pushed out of the waiting queue; their texts are dropped so the
  // map holds only waiting rows.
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
  // Cleared first so the scheduleReanalysis at the end can arm the next pass.
  packetReanalysisWorkItem.reset();
  const auto identifiers = packetReanalysisQueue.dequeue(kReanalysisPassSize);
  if (identifiers.empty()) return;
  auto fresh = nativeSession->makeSummaryUpdates(identifiers);
  if (!fresh) {
    // On failure these rows are not retried: their texts are dropped and the remaining queue
    // continues on the next pass.
    for (const auto identifier : identifiers) packetSummaryTextByID.erase(identifier);
    return;
  }
  std::vector<PacketSummaryUpdate> updates;
  for (const auto& descriptor : *fresh) {
    const auto delivered = packetSummaryTextByID.find(descriptor->packetIdentifier);
    // A row whose text was cleared by a stop or clear since it was queued is skipped.
    if (delivered == packetSummaryTextByID.end()) continue;
    const LivePacketSummaryText now{descriptor->protocolSummary, descriptor->infoSummary};
    const bool changed = delivered->second != now;
    // Each compared row is erased, so a row is re-summarised at most once per enqueue; for
    // example, a row delivered as "TCP" and now summarised as "HTTP" produces one update.
    packetSummaryTextByID.erase(delivered);
    if (changed) {
      updates.push_back({descriptor->packetIdentifier, descriptor->protocolSummary, descriptor->infoSummary,
                         std::nullopt});
    }
  }
  if (!updates.empty()) emit(PacketIngestEvent::packetSummaryUpdates(std::move(updates)));
  // Re-armed only while identifiers remain waiting.
  scheduleReanalysis();
}

void LiveCaptureSessionState::resetRowsAndReanalysis() {
  for (auto* item : {&packetBatchFlushWorkItem, &packetReanalysisWorkItem}) {
    if (*item) (*item)->cancel();
    item->reset();
  }
  // Buffered rows are discarded, not emitted.
  packetBatchBuffer.drain();
  packetReanalysisQueue.reset();
  packetSummaryTextByID.clear();
}

// MARK: - Stop conditions

// A live capture's stop conditions: after a number of packet rows, or after a duration that
// keeps what is left across a pause.

void LiveCaptureSessionState::scheduleDurationStop() {
  if (!durationStopTimer) return;
  if (durationStopWorkItem) durationStopWorkItem->cancel();
  durationStopWorkItem.reset();
  std::uint64_t remaining = durationStopTimer->pausedRemainingMilliseconds.value_or(
      durationStopTimer->durationMilliseconds);
  // A zero duration still stops the capture, one millisecond after the start.
  if (remaining == 0) remaining = 1;
  const auto delay = millisecondsAsDuration(remaining);
  // The saved remainder is used up here; the deadline is what pauseDurationStop later measures
  // from.
  durationStopTimer->pausedRemainingMilliseconds.reset();
  durationStopTimer->deadline = Clock::now() + delay;
  // The full configured duration is captured for the stop message, even when resuming from a
  // remainder.
  durationStopWorkItem = queue.after(delay, [weak = weak_from_this(), duration = durationStopTimer->durationMilliseconds] {
    if (auto state = weak.lock()) state->stopAfterDuration(duration);
  });
}

bool LiveCaptureSessionState::pauseDurationStop() {
  if (!durationStopTimer || !durationStopTimer->deadline) return false;
  const auto left = *durationStopTimer->deadline - Clock::now();
  // Rounded up and kept at least one, so a deadline already due still leaves a remainder that
  // resume reschedules; 1.2 ms left becomes 2.
  const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  durationStopTimer->deadline.reset();
  durationStopTimer->pausedRemainingMilliseconds = static_cast<std::uint64_t>(std::max<std::int64_t>(milliseconds, 1));
  if (durationStopWorkItem) durationStopWorkItem->cancel();
  durationStopWorkItem.reset();
  return true;
}

// With reset false only the pending work item is cancelled and a saved deadline or remainder
// survives.
void LiveCaptureSessionState::cancelDurationStop(bool reset) {
  if (durationStopWorkItem) durationStopWorkItem->cancel();
  durationStopWorkItem.reset();
  if (reset && durationStopTimer) {
    durationStopTimer->deadline.reset();
    durationStopTimer->pausedRemainingMilliseconds.reset();
  }
}

void LiveCaptureSessionState::stopAfterDuration(std::uint64_t durationMilliseconds) {
  // A timer firing after the capture already stopped or failed does nothing.
  if (phase != LiveCaptureSessionPhase::starting && phase != LiveCaptureSessionPhase::running &&
      phase != LiveCaptureSessionPhase::paused) {
    return;
  }
  auto stopped = performStop("Capture stopped after " + std::to_string(durationMilliseconds) + " ms.");
  if (!stopped) eventBox.takeProtectedCompletion(stopped.error());
}

void LiveCaptureSessionState::checkPacketCountStop() {
  const auto* limit = std::get_if<CaptureStopCondition::PacketCount>(&stopCondition.condition);
  // One stop per run: rows queued past the limit do not stop the capture again.
  if (limit == nullptr || packetCountStopIssued || activeRunPacketCount < limit->count) return;
  // Set before stopping, so rows ingested during the stop cannot issue a second one.
  packetCountStopIssued = true;
  flushPacketBatch();
  auto stopped = performStop("Capture stopped after reaching " + std::to_string(limit->count) + " packets.");
  if (!stopped) eventBox.takeProtectedCompletion(stopped.error());
}

// MARK: - Export and redissection

// Chosen packets of a live capture written to a file, in capture order, while it runs or after.
// The records are read from a snapshot of the store, so the capture waits only while the
// snapshot is taken.

std::expected<void, NetloomCoreError> LiveCaptureSessionState::performExportPackets(
    const std::vector<std::uint64_t>& packetIDs, const FileURL& url, CaptureFileFormat format,
    const PacketExportMetadata& metadata, ExportProgressHandler& progress, CancellationCheck& shouldCancel) {
  // Every export failure carries offlineFileSaveFailed, whatever the native error kind.
  const auto failure = [](const NativeBridgeError& error) {
    return std::unexpected(coreErrorFromBridgeError(error, NetloomCoreError::Code::offlineFileSaveFailed));
  };
  if (packetIDs.empty()) {
    return std::unexpected(NetloomCoreError{NetloomCoreError::Code::offlineFileSaveFailed, kNothingToExport});
  }
  // Only the snapshot is taken inside withState; records are read and written after the native
  // state is let go.
  auto snapshot = nativeSession->withState(
      [&](VNTLNativeLiveSessionState& state) { return state.packetStore->snapshot(packetIDs); });
  if (!snapshot) return failure(snapshot.error());
  // The largest limit asks for every record in the snapshot.
  auto records = (*snapshot)->readRecords(std::numeric_limits<std::int64_t>::max());
  if (!records) return failure(records.error());
  if (records->empty())
    return failure(makeNativeBridgeError(NativeBridgeErrorKind::writeFailed, kNothingToExport));
  const auto total = static_cast<std::int64_t>(records->size());
  // Progress and cancellation are checked once per record before writing, so a cancel is possible
  // only before the file is written; with three records the host sees 0/3, 1/3 and 2/3, then 3/3
  // after the write.
  for (std::int64_t i = 0; i < total; ++i) {
    if (shouldCancel && shouldCancel()) {
      return failure(
          makeNativeBridgeError(NativeBridgeErrorKind::cancelled, "Packet export was cancelled."));
    }
    if (progress) progress(PacketExportProgress{i, total});
  }
  if (auto written = exportCaptureFile(*records, url, format, metadata.textStylesByPacketID,
                                       metadata.commentsByPacketID, {});
      !written) {
    return failure(written.error());
  }
  if (progress) progress(PacketExportProgress{total, total});
  return {};
}

std::expected<void, NetloomCoreError> LiveCaptureSessionState::performRedissect(
    std::uint64_t generation, SummaryUpdateHandler& updateHandler) {
  // Rows are collected under the native lock and handed to the host after it is let go.
  std::vector<NativeRef<VNTLNativePacketSummaryDescriptor>> rows;
  // The predicate ends the pass early once redissectGeneration moves past the generation this call
  // was given.
  auto outcome = nativeSession->redissect(
      kRedissectBatchSize, [&] { return redissectGeneration.get() != generation; },
      [&](std::vector<NativeRef<VNTLNativePacketSummaryDescriptor>> batch) {
        rows.insert(rows.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
      });
  // Rows collected before a failure are still handed out, in chunks of kRedissectBatchSize, before
  // the error is returned; 2.5 batches of rows make three handler calls.
  if (updateHandler) {
    for (std::size_t start = 0; start < rows.size(); start += kRedissectBatchSize) {
      std::vector<PacketSummaryUpdate> updates;
      for (std::size_t i = start; i < std::min(rows.size(), start + kRedissectBatchSize); ++i) {
        const auto summary = packetSummaryFromDescriptor(*rows[i], CaptureSource::live);
        updates.push_back({summary.id(), summary.protocolSummary(), std::string(summary.infoSummary()),
                           summary.transportHint()});
      }
      updateHandler(std::move(updates));
    }
  }
  if (!outcome) {
    // A failed redissection is reported as unavailableFeature after any partial updates.
    return std::unexpected(coreErrorFromBridgeError(outcome.error(), NetloomCoreError::Code::unavailableFeature));
  }
  return {};
}

}  // namespace vantler
