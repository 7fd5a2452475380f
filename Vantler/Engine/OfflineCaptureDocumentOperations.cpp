/*
 * Each operation posts a closure onto the document's state queue, and that closure reports through
 * the completion. Packet inspection and display-filter work reach the engine-side native document
 * under its state lock. The three filter operations that touch the session also hold
 * displayFilterLock for their whole native call, and take it before the state lock. Bridge errors
 * become core errors, with a default code chosen per operation. Export and both saves always
 * complete with offlineFileSaveFailed.
 */
#include "Vantler/Engine/NativeOfflineCaptureDocument.hpp"
#include "Vantler/Engine/OfflineCaptureDocumentState.hpp"
#include "Vantler/Model/DescriptorConversions.hpp"

namespace vantler {

void NativeOfflineCaptureDocument::inspectPacket(std::uint64_t id,
                                                 Completion<PacketInspection> completion) {
  state_->stateQueue->async([state = state_, id, completion = std::move(completion)]() mutable {
    auto& native = *state->nativeDocument;
    // The native inspectPacket expects its caller to hold the state lock and pass the state in, so
    // it is called inside write().
    auto inspected = native.stateLock().write(
        [&](VNTLNativeOfflineDocumentState& locked) { return native.inspectPacket(locked, id); });
    if (inspected)
      completion(packetInspectionFromDescriptor(**inspected));
    else
      completion(std::unexpected(coreErrorFromBridgeError(
          inspected.error(), NetloomCoreError::Code::offlineFileOpenFailed)));
  });
}

void NativeOfflineCaptureDocument::validateDisplayFilter(
    std::string expression, ValueCompletion<DisplayFilterValidation> completion) {
  // Validation needs no session or document state, so nothing but the expression is captured.
  state_->stateQueue->async(
      [expression = std::move(expression), completion = std::move(completion)]() mutable {
        completion(WiresharkEpanSession::validateDisplayFilter(expression));
      });
}

void NativeOfflineCaptureDocument::activateDisplayFilter(
    std::string expression, std::uint64_t generation,
    ValueCompletion<DisplayFilterValidation> completion) {
  state_->stateQueue->async([state = state_, expression = std::move(expression), generation,
                             completion = std::move(completion)]() mutable {
    auto& native = *state->nativeDocument;
    std::expected<DisplayFilterValidation, NativeBridgeError> validation;
    {
      // The filter lock comes first, then the state lock that write() takes.
      std::lock_guard filters(displayFilterLock());
      validation = native.stateLock().write(
          [&](VNTLNativeOfflineDocumentState& locked)
              -> std::expected<DisplayFilterValidation, NativeBridgeError> {
            // This may rebuild a session that has observed every packet and store it in the locked
            // state; a failure here becomes the unavailable result below.
            auto session = native.sessionObservingAllPackets(locked);
            if (!session) return std::unexpected(std::move(session.error()));
            return (*session)->activateDisplayFilter(expression, generation);
          });
    }
    if (validation) {
      completion(std::move(*validation));
      return;
    }
    // A failed activation is not reported as an error: the completion gets an unavailable
    // validation carrying the expression and the converted error's message.
    completion(DisplayFilterValidation::unavailable(
        expression,
        coreErrorFromBridgeError(validation.error(), NetloomCoreError::Code::unavailableFeature)
            .message));
  });
}

void NativeOfflineCaptureDocument::evaluateDisplayFilter(
    std::vector<std::uint64_t> packetIDs, std::uint64_t generation,
    Completion<DisplayFilterMatchBatch> completion) {
  state_->stateQueue->async([state = state_, packetIDs = std::move(packetIDs), generation,
                             completion = std::move(completion)]() mutable {
    std::expected<DisplayFilterMatchBatch, NativeBridgeError> batch;
    {
      std::lock_guard filters(displayFilterLock());
      // The native call takes the state lock itself, so it is not wrapped in write(); it handles
      // at most 128 identifiers and skips unknown ones.
      batch = state->nativeDocument->evaluateDisplayFilter(packetIDs, generation);
    }
    if (batch)
      completion(std::move(*batch));
    else
      completion(std::unexpected(
          coreErrorFromBridgeError(batch.error(), NetloomCoreError::Code::unavailableFeature)));
  });
}

void NativeOfflineCaptureDocument::clearDisplayFilter(Completion<void> completion) {
  state_->stateQueue->async([state = state_, completion = std::move(completion)]() mutable {
    {
      std::lock_guard filters(displayFilterLock());
      state->nativeDocument->stateLock().write([](VNTLNativeOfflineDocumentState& locked) {
        // With no session there is no filter to clear, and the completion still reports success.
        if (locked.dissectionSession) locked.dissectionSession->clearDisplayFilter();
      });
    }
    completion({});
  });
}

void NativeOfflineCaptureDocument::exportPackets(std::vector<std::uint64_t>, FileURL,
                                                 CaptureFileFormat, ExportProgressHandler,
                                                 CancellationCheck, Completion<void> completion) {
  // Every argument but the completion is ignored, and the result is always the same failure.
  state_->stateQueue->async([completion = std::move(completion)]() mutable {
    completion(std::unexpected(NetloomCoreError{NetloomCoreError::Code::offlineFileSaveFailed,
                                                "Exporting is not available yet."}));
  });
}

void NativeOfflineCaptureDocument::save(Completion<void> completion) {
  state_->stateQueue->async([completion = std::move(completion)]() mutable {
    completion(std::unexpected(NetloomCoreError{NetloomCoreError::Code::offlineFileSaveFailed,
                                                "Saving is not available yet."}));
  });
}

void NativeOfflineCaptureDocument::save(FileURL, CaptureFileFormat, Completion<void> completion) {
  // The URL and format are dropped, so this fails exactly as save() does.
  save(std::move(completion));
}

}  // namespace vantler
