/*
 * Implements the host's live capture by posting each call as a closure onto the state's serial
 * queue. Each closure holds a strong reference to the state and hands the result to the completion
 * from there, so calls run in the order they were made. Native bridge failures become core errors,
 * and each operation picks the code. Start, stop, clear and redissect bump redissectGeneration on
 * the calling thread before queuing. Display filter calls hold the engine-wide displayFilterLock
 * around the native call. Stream following is admitted through the follow coordinator and runs on
 * followQueue.
 */
#include "Vantler/Engine/Live/NativeLiveCaptureSession.hpp"

#include "Vantler/Engine/DisplayFilterLock.hpp"
#include "Vantler/Engine/Live/LiveCaptureSessionState.hpp"
#include "Vantler/Model/Support/Text.hpp"

namespace vantler {
namespace {

using Code = NetloomCoreError::Code;

// Success passes through unchanged; a failure becomes a core error carrying the given code, so
// each caller decides which code the host sees for a bridge failure.
std::expected<void, NetloomCoreError> mapped(const std::expected<void, NativeBridgeError>& result, Code code) {
  if (result) return {};
  return std::unexpected(coreErrorFromBridgeError(result.error(), code));
}

}  // namespace

std::shared_ptr<NativeLiveCaptureSession> NativeLiveCaptureSession::make(std::string interfaceIdentifier,
                                                                         const CaptureOptions& options,
                                                                         bool disablesWireshark) {
  // Delegates with a value-initialised environment.
  return make(std::move(interfaceIdentifier), options, disablesWireshark, {});
}

std::shared_ptr<NativeLiveCaptureSession> NativeLiveCaptureSession::make(
    std::string interfaceIdentifier, const CaptureOptions& options, bool disablesWireshark,
    VNTLNativeLiveSessionEnvironment environment) {
  // Uses plain new because the constructor is private. The state is built first, and the session
  // owns it only through state_.
  return std::shared_ptr<NativeLiveCaptureSession>(new NativeLiveCaptureSession(LiveCaptureSessionState::make(
      std::move(interfaceIdentifier), options, disablesWireshark, std::move(environment))));
}

NativeLiveCaptureSession::NativeLiveCaptureSession(std::shared_ptr<LiveCaptureSessionState> state)
    : state_(std::move(state)) {}

// The capture ends with the host's reference, not with the last queued operation: under a flood
// the loops' rows would keep queuing work that keeps the state alive.
NativeLiveCaptureSession::~NativeLiveCaptureSession() { state_->nativeSession->tearDown(); }

PacketIngestEventHandler NativeLiveCaptureSession::eventHandler() const { return state_->eventBox.eventHandler(); }

void NativeLiveCaptureSession::setEventHandler(PacketIngestEventHandler handler) {
  state_->eventBox.setProtectedHandler(std::move(handler));
}

void NativeLiveCaptureSession::start(Completion<void> completion) {
  // Bumped here rather than on the queue, so a redissection already running on the queue sees the
  // counter move and ends, instead of holding this start up behind it.
  state_->redissectGeneration.write([](std::uint64_t& g) { ++g; });
  // The captured strong reference keeps the state alive until this closure has run, even if the
  // session is released meanwhile.
  state_->queue.async([state = state_, completion = std::move(completion)]() mutable {
    completion(state->performStart());
  });
}

void NativeLiveCaptureSession::pause(Completion<void> completion) {
  // Pause and resume leave redissectGeneration alone, so a redissection in progress carries on
  // across them.
  state_->queue.async([state = state_, completion = std::move(completion)]() mutable {
    completion(state->performPause());
  });
}

void NativeLiveCaptureSession::resume(Completion<void> completion) {
  state_->queue.async([state = state_, completion = std::move(completion)]() mutable {
    completion(state->performResume());
  });
}

void NativeLiveCaptureSession::stop(Completion<void> completion) {
  state_->redissectGeneration.write([](std::uint64_t& g) { ++g; });
  state_->queue.async([state = state_, completion = std::move(completion)]() mutable {
    // A host-requested stop carries no message.
    completion(state->performStop(std::nullopt));
  });
}

void NativeLiveCaptureSession::clearCapturedPackets(Completion<void> completion) {
  state_->redissectGeneration.write([](std::uint64_t& g) { ++g; });
  state_->queue.async([state = state_, completion = std::move(completion)]() mutable {
    state->performClearCapturedPackets();
    // Clearing returns nothing to check, so the completion always receives success.
    completion({});
  });
}

void NativeLiveCaptureSession::healthSnapshot(ValueCompletion<CaptureHealthSnapshot> completion) {
  state_->queue.async([state = state_, completion = std::move(completion)]() mutable {
    // Reports the cached health field as last applied on the queue; this does not query
    // nativeHealth().
    completion(state->health);
  });
}

void NativeLiveCaptureSession::attachInterface(std::string interfaceID, std::string recordedAs,
                                               Completion<void> completion) {
  state_->queue.async([state = state_, interfaceID = std::move(interfaceID), recordedAs = std::move(recordedAs),
                       completion = std::move(completion)]() mutable {
    // Native attach runs on the queue, so it is ordered with start, stop and the other operations.
    completion(mapped(state->nativeSession->attachInterface(interfaceID, recordedAs), Code::liveSessionControlFailed));
  });
}

void NativeLiveCaptureSession::attachPacketStream(std::string identifier, FileHandle fileHandle,
                                                  Completion<void> completion) {
  state_->queue.async([state = state_, identifier = std::move(identifier), fileHandle = std::move(fileHandle),
                       completion = std::move(completion)]() mutable {
    completion(mapped(state->nativeSession->attachStream(identifier, std::move(fileHandle)),
                      Code::liveSessionControlFailed));
  });
}

void NativeLiveCaptureSession::detachInterface(std::string identifier, Completion<void> completion) {
  state_->queue.async([state = state_, identifier = std::move(identifier), completion = std::move(completion)]() mutable {
    state->nativeSession->detachCapture(identifier);
    // The completion always receives success here.
    completion({});
  });
}

void NativeLiveCaptureSession::inspectPacket(std::uint64_t id, Completion<PacketInspection> completion) {
  state_->queue.async([state = state_, id, completion = std::move(completion)]() mutable {
    auto inspection = state->nativeSession->inspectPacket(id);
    if (!inspection) {
      return completion(std::unexpected(coreErrorFromBridgeError(inspection.error(), Code::liveSessionControlFailed)));
    }
    // The expected's value is itself dereferenced to reach the descriptor that is converted.
    completion(packetInspectionFromDescriptor(**inspection));
  });
}

void NativeLiveCaptureSession::validateDisplayFilter(std::string expression,
                                                     ValueCompletion<DisplayFilterValidation> completion) {
  // Validation needs no session state. It still runs on the queue, in order with the other calls.
  state_->queue.async([expression = std::move(expression), completion = std::move(completion)]() mutable {
    completion(WiresharkEpanSession::validateDisplayFilter(expression));
  });
}

void NativeLiveCaptureSession::activateDisplayFilter(std::string expression, std::uint64_t generation,
                                                     ValueCompletion<DisplayFilterValidation> completion) {
  state_->queue.async([state = state_, expression = std::move(expression), generation,
                       completion = std::move(completion)]() mutable {
    auto validation = [&] {
      // The lock is held only for the native call; the completion runs after the lambda's scope
      // has released it.
      std::lock_guard filters(displayFilterLock());
      return state->nativeSession->activateDisplayFilter(expression, generation);
    }();
    if (validation) return completion(std::move(*validation));
    const auto error = coreErrorFromBridgeError(validation.error(), Code::unavailableFeature);
    // A failed activation reaches the host as an unavailable validation result carrying the mapped
    // message, not as an error.
    completion(DisplayFilterValidation::unavailable(expression, error.message));
  });
}

void NativeLiveCaptureSession::evaluateDisplayFilter(std::vector<std::uint64_t> packetIDs, std::uint64_t generation,
                                                     Completion<DisplayFilterMatchBatch> completion) {
  state_->queue.async([state = state_, packetIDs = std::move(packetIDs), generation,
                       completion = std::move(completion)]() mutable {
    auto batch = [&] {
      // The lock is scoped the same way as in activation, so host code in the completion never
      // runs under it.
      std::lock_guard filters(displayFilterLock());
      return state->nativeSession->evaluateDisplayFilter(packetIDs, generation);
    }();
    if (!batch) return completion(std::unexpected(coreErrorFromBridgeError(batch.error(), Code::unavailableFeature)));
    completion(std::move(*batch));
  });
}

void NativeLiveCaptureSession::clearDisplayFilter(Completion<void> completion) {
  state_->queue.async([state = state_, completion = std::move(completion)]() mutable {
    {
      std::lock_guard filters(displayFilterLock());
      state->nativeSession->withState([](VNTLNativeLiveSessionState& native) {
        // With no dissection session there is nothing to clear, and success is still reported.
        if (native.dissectionSession) native.dissectionSession->clearDisplayFilter();
      });
    }
    completion({});
  });
}

void NativeLiveCaptureSession::redissectPackets(SummaryUpdateHandler updateHandler, Completion<void> completion) {
  // Unlike the other bumps, this write returns the new value, and the queued pass carries it as
  // its own generation. For example, with the counter at 4 this request gets 5; a stop issued
  // before the pass finishes moves the counter to 6, and the pass ends.
  const auto generation = state_->redissectGeneration.write([](std::uint64_t& g) { return ++g; });
  state_->queue.async([state = state_, generation, updateHandler = std::move(updateHandler),
                       completion = std::move(completion)]() mutable {
    completion(state->performRedissect(generation, updateHandler));
  });
}

void NativeLiveCaptureSession::followStream(std::uint64_t packetID, std::optional<FollowStreamProtocol> streamProtocol,
                                            FollowStreamLimits limits, FollowProgressHandler progress,
                                            CancellationCheck shouldCancel, Completion<FollowStream> completion) {
  // Checked on the caller's thread: during a lifecycle change the completion is called
  // synchronously with operationCancelled, and nothing is queued.
  if (!state_->followOperationCoordinator.tryBeginOperation()) {
    return completion(std::unexpected(NetloomCoreError{
        Code::operationCancelled, "Stream following was cancelled for a capture lifecycle change."}));
  }
  state_->followQueue.async([state = state_, packetID, streamProtocol, limits, progress = std::move(progress),
                             shouldCancel = std::move(shouldCancel), completion = std::move(completion)]() mutable {
    // The follow stops if either the coordinator has requested cancellation or the host's check
    // says so; an empty host check counts as never cancelled.
    const auto isCancelled = [&] {
      if (state->followOperationCoordinator.isCancellationRequested()) return true;
      return shouldCancel ? shouldCancel() : false;
    };
    // Wraps progress so that an empty handler is skipped rather than called.
    const auto onProgress = [&](const FollowStreamProgress& p) {
      if (progress) progress(p);
    };
    auto followed = state->nativeSession->followStream(packetID, streamProtocol, limits, onProgress, isCancelled);
    CoreResult<FollowStream> result =
        followed ? CoreResult<FollowStream>(std::move(*followed))
                 : std::unexpected(coreErrorFromBridgeError(followed.error(), Code::unavailableFeature));
    // endOperation runs before the completion, so a waiting lifecycle change is released without
    // waiting on host code in the completion.
    state->followOperationCoordinator.endOperation();
    completion(std::move(result));
  });
}

void NativeLiveCaptureSession::exportPackets(std::vector<std::uint64_t> packetIDs, FileURL url,
                                             CaptureFileFormat format, ExportProgressHandler progress,
                                             CancellationCheck shouldCancel, Completion<void> completion) {
  // Delegates with empty export metadata.
  exportPackets(std::move(packetIDs), std::move(url), format, PacketExportMetadata::empty(), std::move(progress),
                std::move(shouldCancel), std::move(completion));
}

void NativeLiveCaptureSession::exportPackets(std::vector<std::uint64_t> packetIDs, FileURL url,
                                             CaptureFileFormat format, PacketExportMetadata metadata,
                                             ExportProgressHandler progress, CancellationCheck shouldCancel,
                                             Completion<void> completion) {
  state_->queue.async([state = state_, packetIDs = std::move(packetIDs), url = std::move(url), format,
                       metadata = std::move(metadata), progress = std::move(progress),
                       shouldCancel = std::move(shouldCancel), completion = std::move(completion)]() mutable {
    // Export runs on the state queue, ordered with capture operations; the progress and cancel
    // callbacks are passed by reference to the closure's own copies.
    completion(state->performExportPackets(packetIDs, url, format, metadata, progress, shouldCancel));
  });
}

}  // namespace vantler
