#include "Vantler/Engine/NativeOfflineCaptureDocument.hpp"
#include "Vantler/Engine/OfflineCaptureDocumentState.hpp"
#include "Vantler/Model/DescriptorConversions.hpp"

namespace vantler {

void NativeOfflineCaptureDocument::inspectPacket(std::uint64_t id,
                                                 Completion<PacketInspection> completion) {
  state_->stateQueue->async([state = state_, id, completion = std::move(completion)]() mutable {
    auto& native = *state->nativeDocument;
    auto inspected = native.stateLock().write(
        [&](VNTLNativeOfflineDocumentState& locked) { return native.inspectPacket(locked, id); });
    if (inspected)
      completion(packetInspectionFromDescriptor(**inspected));
    else
      completion(std::unexpected(coreErrorFromBridgeError(
          inspected.error(), NetloomCoreError::Code::offlineFileOpenFailed)));
  });
}

void NativeOfflineCaptureDocument::exportPackets(std::vector<std::uint64_t>, FileURL,
                                                 CaptureFileFormat, ExportProgressHandler,
                                                 CancellationCheck, Completion<void> completion) {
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
  save(std::move(completion));
}

}  // namespace vantler
