#include <string>

#include "Vantler/Analyzer/WiresharkFallbackSummary.hpp"
#include "Vantler/Engine/NativeOfflineDocument.hpp"

namespace vantler {

namespace {
constexpr std::uint8_t kNotAvailable = 7;
}  // namespace

std::expected<NativeRef<VNTLNativePacketInspectionDescriptor>, NativeBridgeError>
VNTLNativeOfflineDocument::inspectPacket(VNTLNativeOfflineDocumentState& state, std::uint64_t id) {
  const auto found = state.recordIndexByIdentifier.find(id);
  if (found == state.recordIndexByIdentifier.end() || found->second >= state.file->records.size())
    return std::unexpected(makeNativeBridgeError(
        kNotAvailable, "Packet " + std::to_string(id) + " is not available in the backing store."));
  return inspectRecord(state, state.file->records[found->second]);
}

std::expected<NativeRef<VNTLNativePacketInspectionDescriptor>, NativeBridgeError>
VNTLNativeOfflineDocument::inspectRecord(VNTLNativeOfflineDocumentState&,
                                         const NativePacketRecord& record) {
  return makeFallbackPacketDescriptors(record, false, std::nullopt, false,
                                       std::string(wiresharkUnavailableReason), printLogLine)
      .inspection;
}

}  // namespace vantler
