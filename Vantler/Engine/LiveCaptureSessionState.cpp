/*
 * Holds the host-side state of one live capture and links it to the native session. make builds
 * the state and then installs the native handlers. Each handler holds only a weak reference and
 * moves its work onto the state's queue, so reports from capture threads are applied in order
 * there and dropped once the state is gone. Phase reports are filtered by run generation, and
 * delivered rows carry the packet epoch they were numbered under. Start, stop and clearing run
 * inside the follow coordinator's lifecycle change, which refuses new follow operations and waits
 * for running ones to finish.
 */
#include "Vantler/Engine/LiveCaptureSessionState.hpp"

#include "Vantler/Model/DescriptorConversions.hpp"

namespace vantler {
namespace {

CaptureHealthSnapshot healthFromDescriptor(const VNTLNativeCaptureHealthDescriptor& health) {
  return {health.packetsReceived, health.packetsDropped, health.packetsDroppedByInterface,
          health.packetsObserved, health.lastUpdated,    health.statusMessage,
          health.attachedInterfaces};
}

NetloomCoreError controlError(const NativeBridgeError& error) {
  return coreErrorFromBridgeError(error, NetloomCoreError::Code::liveSessionControlFailed);
}

}  // namespace

// MARK: - Follow coordination

bool LiveFollowStreamOperationCoordinator::tryBeginOperation() {
  // Returns false during a lifecycle change. Each true result must be matched by one endOperation,
  // or beginLifecycleChange waits forever.
  std::lock_guard guard(lock_);
  if (!acceptsOperations_) return false;
  ++activeOperationCount_;
  return true;
}

void LiveFollowStreamOperationCoordinator::endOperation() {
  std::lock_guard guard(lock_);
  // The count is clamped at zero, so an extra endOperation cannot make it negative. Reaching zero
  // wakes a waiting lifecycle change.
  activeOperationCount_ = std::max<std::int64_t>(activeOperationCount_ - 1, 0);
  if (activeOperationCount_ == 0) changed_.notify_all();
}

// Running follow operations poll this flag, which is set for the length of a lifecycle change.
bool LiveFollowStreamOperationCoordinator::isCancellationRequested() {
  std::lock_guard guard(lock_);
  return cancellationRequested_;
}

// Closes the gate and asks running operations to cancel, then blocks until none remain. Each call
// must be paired with endLifecycleChange, or follow operations stay refused.
void LiveFollowStreamOperationCoordinator::beginLifecycleChange() {
  std::unique_lock guard(lock_);
  acceptsOperations_ = false;
  cancellationRequested_ = true;
  changed_.wait(guard, [&] { return activeOperationCount_ <= 0; });
}

// Reopens the gate, clears the cancellation request and wakes any waiter.
void LiveFollowStreamOperationCoordinator::endLifecycleChange() {
  std::lock_guard guard(lock_);
  acceptsOperations_ = true;
  cancellationRequested_ = false;
  changed_.notify_all();
}

// MARK: - State

std::shared_ptr<LiveCaptureSessionState> LiveCaptureSessionState::make(
    std::string interfaceIdentifier, const CaptureOptions& options, bool disablesWireshark,
    VNTLNativeLiveSessionEnvironment environment) {
  // Handlers are installed only after the shared_ptr exists, because installNativeHandlers needs
  // weak_from_this, which is empty inside the constructor.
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
  // A duration stop condition arms a timer with no schedule yet; a successful start runs it
  // through scheduleDurationStop.
  if (const auto* duration = std::get_if<CaptureStopCondition::DurationMilliseconds>(&stopCondition.condition)) {
    durationStopTimer = LiveCaptureDurationStopTimer{duration->milliseconds, std::nullopt, std::nullopt};
  }
  // Health starts from the native session's counters, so the host sees a snapshot before any
  // report arrives.
  health = nativeHealth();
}

// Tearing down the native session here also ends its capture loops' work on the stored packets.
LiveCaptureSessionState::~LiveCaptureSessionState() { nativeSession->tearDown(); }

CaptureHealthSnapshot LiveCaptureSessionState::nativeHealth() {
  return healthFromDescriptor(*nativeSession->withState(
      [](VNTLNativeLiveSessionState& state) { return VNTLNativeLiveSession::makeHealthDescriptor(state); }));
}

void LiveCaptureSessionState::installNativeHandlers() {
  // The handlers capture only a weak reference, so they never keep the state alive; reports that
  // arrive after it is destroyed are ignored.
  const std::weak_ptr<LiveCaptureSessionState> weak = weak_from_this();
  nativeSession->packetHandler = [weak](auto rows, std::uint64_t epoch) {
    auto state = weak.lock();
    if (!state) return;
    // Each capture loop delivers on a thread of its own, and its packets repeat their texts.
    thread_local SharedTextCache texts(4096);
    // Rows are converted on the capture thread, while ingestion waits for the queue together with
    // the epoch.
    std::vector<PacketSummary> summaries;
    summaries.reserve(rows.size());
    for (const auto& row : rows)
      summaries.push_back(packetSummaryFromDescriptor(*row, CaptureSource::live, &texts));
    state->queue.async([state, summaries = std::move(summaries), epoch]() mutable {
      state->ingestPacketSummaries(std::move(summaries), epoch);
    });
  };
  nativeSession->phaseHandler = [weak](VNTLNativeLiveSessionPhase phase, const std::string& message,
                                       std::uint64_t generation) {
    if (auto state = weak.lock()) {
      state->queue.async([state, phase, message, generation] { state->applyPhaseChange(phase, message, generation); });
    }
  };
  nativeSession->healthHandler = [weak](NativeRef<VNTLNativeCaptureHealthDescriptor> descriptor) {
    if (auto state = weak.lock()) {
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
  // The run generation advances to the newest one reported, so later reports of older runs are
  // skipped.
  runGeneration = generation;
  const auto mapped = liveSessionPhaseFromNative(native);
  // The pending row batch is flushed before the paused, stopped or failed event, so the host
  // receives the rows first.
  if (mapped == LiveCaptureSessionPhase::paused || mapped == LiveCaptureSessionPhase::stopped ||
      mapped == LiveCaptureSessionPhase::failed) {
    flushPacketBatch();
  }
  phase = mapped;
  emit(PacketIngestEvent::liveStateChanged(mapped, message));
  // The duration stop is cancelled only for stopped; a paused report keeps the timer as
  // performPause left it.
  if (mapped == LiveCaptureSessionPhase::stopped) cancelDurationStop(true);
}

void LiveCaptureSessionState::applyHealthSnapshot(CaptureHealthSnapshot snapshot) {
  health = std::move(snapshot);
  emit(PacketIngestEvent::healthChanged(health));
}

// A native failure stops the duration timer, flushes rows, reports failed, and hands the error to
// the protected completion.
void LiveCaptureSessionState::applyNativeFailure(const NativeBridgeError& error) {
  const auto mapped = controlError(error);
  phase = LiveCaptureSessionPhase::failed;
  cancelDurationStop(true);
  flushPacketBatch();
  emit(PacketIngestEvent::liveStateChanged(LiveCaptureSessionPhase::failed, mapped.message));
  eventBox.takeProtectedCompletion(mapped);
}

// MARK: - Lifecycle

std::expected<void, NetloomCoreError> LiveCaptureSessionState::performStart() {
  // Follow operations stay blocked for the whole start, including the fresh-run reset of rows.
  followOperationCoordinator.beginLifecycleChange();
  cancelDurationStop(true);
  // Decided from the native phase: the public one follows queued reports and may lag. A start
  // from paused renumbers the packets too, so it is a fresh run as well.
  const auto nativePhase = nativeSession->withState([](VNTLNativeLiveSessionState& s) { return s.phase; });
  // For example, a native phase of stopped, failed or paused makes a fresh run, while starting,
  // running or stopping continues the current one without a reset.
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
  // The generation and epoch are read after start, whether or not it succeeded, so the host's
  // numbering matches the native numbering.
  const auto [generation, epoch] = nativeSession->withState([](VNTLNativeLiveSessionState& s) {
    return std::pair{s.runGeneration, s.packetEpoch};
  });
  // max keeps a newer generation already taken from a queued phase report.
  runGeneration = std::max(runGeneration, generation);
  packetEpoch = epoch;
  if (!started) {
    const auto mapped = coreErrorFromBridgeError(started.error(), NetloomCoreError::Code::liveSessionStartFailed);
    phase = LiveCaptureSessionPhase::failed;
    // Behind the queued starting report, so that the host's last event is the failure.
    queue.async([self = shared_from_this(), message = mapped.message] {
      self->emit(PacketIngestEvent::liveStateChanged(LiveCaptureSessionPhase::failed, message));
    });
    outcome = std::unexpected(mapped);
  } else {
    // A continued run keeps its original start time and sets one only if none exists.
    if (!startedAt) startedAt = Date::now();
    scheduleDurationStop();
  }
  // Both outcomes reach this call, because no branch above returns early.
  followOperationCoordinator.endLifecycleChange();
  return outcome;
}

std::expected<void, NetloomCoreError> LiveCaptureSessionState::performPause() {
  // The timer is paused before the native pause so capture time does not run down while nothing is
  // read.
  pauseDurationStop();
  flushPacketBatch();
  nativeSession->pause();
  // The second flush catches rows delivered while the native pause took effect.
  flushPacketBatch();
  return {};
}

std::expected<void, NetloomCoreError> LiveCaptureSessionState::performResume() {
  // The native session is resumed first, and then a paused timer is rescheduled for its remaining
  // time.
  nativeSession->resume();
  // Only a paused timer goes on: a resume of a running capture must not extend its limit.
  if (durationStopTimer && durationStopTimer->pausedRemainingMilliseconds) scheduleDurationStop();
  return {};
}

std::expected<void, NetloomCoreError> LiveCaptureSessionState::performStop(
    const std::optional<std::string>& message) {
  // Reanalysis is cancelled and its text cache cleared before the native stop, inside the
  // lifecycle change, so no follow operation runs while the capture ends.
  followOperationCoordinator.beginLifecycleChange();
  cancelDurationStop(true);
  flushPacketBatch();
  if (packetReanalysisWorkItem) packetReanalysisWorkItem->cancel();
  packetReanalysisWorkItem.reset();
  packetReanalysisQueue.reset();
  packetSummaryTextByID.clear();
  nativeSession->stop();
  // This flush catches rows the capture loops delivered before the native stop completed.
  flushPacketBatch();
  // Without a message, the stopped event comes only from the native phase report.
  if (message) emit(PacketIngestEvent::liveStateChanged(LiveCaptureSessionPhase::stopped, *message));
  followOperationCoordinator.endLifecycleChange();
  return {};
}

// Clears host rows and counters, then native packets, and re-reads packetEpoch so that rows
// numbered before the clear can be told apart from later ones. Health is refreshed and emitted
// because the native counters changed.
void LiveCaptureSessionState::performClearCapturedPackets() {
  followOperationCoordinator.beginLifecycleChange();
  resetRowsAndReanalysis();
  activeRunPacketCount = 0;
  packetCountStopIssued = false;
  nativeSession->clearPackets();
  packetEpoch = nativeSession->withState([](VNTLNativeLiveSessionState& s) { return s.packetEpoch; });
  health = nativeHealth();
  emit(PacketIngestEvent::healthChanged(health));
  followOperationCoordinator.endLifecycleChange();
}

}  // namespace vantler
