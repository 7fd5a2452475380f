#include <string>

#include "Vantler/Analyzer/PacketAnalyzer.hpp"
#include "Vantler/Analyzer/WiresharkFallbackSummary.hpp"
#include "Vantler/Engine/NativeOfflineDocument.hpp"
#include "Vantler/Engine/PacketDescriptorBuilders.hpp"

namespace vantler {

namespace {

constexpr std::uint8_t kNotAvailable = 7;
constexpr std::uint8_t kUnavailable = 12;
constexpr std::uint8_t kCriticalException = 13;
constexpr std::size_t kFilterBatchLimit = 128;

NativeBridgeError notAvailable(std::uint64_t id) {
  return makeNativeBridgeError(
      kNotAvailable, "Packet " + std::to_string(id) + " is not available in the backing store.");
}

const NativePacketRecord* recordWithIdentifier(const VNTLNativeOfflineDocumentState& state,
                                               std::uint64_t id) {
  const auto found = state.recordIndexByIdentifier.find(id);
  if (found == state.recordIndexByIdentifier.end() || found->second >= state.file->records.size())
    return nullptr;
  return &state.file->records[found->second];
}

}  // namespace

std::expected<NativeRef<VNTLNativePacketInspectionDescriptor>, NativeBridgeError>
VNTLNativeOfflineDocument::inspectPacket(VNTLNativeOfflineDocumentState& state, std::uint64_t id) {
  // The file stays alive through the inspection even if a rebuild replaces nothing of it.
  const auto file = state.file;
  const NativePacketRecord* record = recordWithIdentifier(state, id);
  if (record == nullptr) return std::unexpected(notAvailable(id));
  return inspectRecord(state, *record);
}

std::expected<NativeRef<VNTLNativePacketInspectionDescriptor>, NativeBridgeError>
VNTLNativeOfflineDocument::inspectRecord(VNTLNativeOfflineDocumentState& state,
                                         const NativePacketRecord& record) {
  const AnalyzedPacket analysis = PacketAnalyzer(record).analyzePacket();
  auto inspected = [&]() -> std::expected<WiresharkPacketInspection, NativeBridgeError> {
    if (!state.dissectionSession)
      return std::unexpected(
          makeNativeBridgeError(kUnavailable, std::string(wiresharkUnavailableReason)));
    std::shared_ptr<WiresharkEpanSession> session = state.dissectionSession;
    if (!session->canFollowObservedPacket(record.identifier)) {
      auto rebuilt = makeDissectionSessionForFile(state);
      if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));
      session = *rebuilt;
    }
    return session->inspectPacket(record);
  }();
  if (inspected)
    return makeInspectionDescriptor(record, analysis, std::move(inspected->byteViews),
                                    std::move(inspected->detailNodes));
  if (isNativeBridgeError(inspected.error(), kCriticalException))
    return std::unexpected(std::move(inspected.error()));
  return makeFallbackPacketDescriptors(record, false, std::nullopt, false,
                                       std::string(wiresharkUnavailableReason), printLogLine)
      .inspection;
}

std::expected<std::shared_ptr<WiresharkEpanSession>, NativeBridgeError>
VNTLNativeOfflineDocument::sessionObservingAllPackets(VNTLNativeOfflineDocumentState& state) {
  std::vector<std::uint64_t> identifiers;
  identifiers.reserve(state.file->records.size());
  for (const auto& record : state.file->records) identifiers.push_back(record.identifier);
  if (state.dissectionSession &&
      (identifiers.empty() || state.dissectionSession->canFollowObservedPackets(identifiers)))
    return state.dissectionSession;
  return makeDissectionSessionForFile(state);
}

std::expected<DisplayFilterMatchBatch, NativeBridgeError>
VNTLNativeOfflineDocument::evaluateDisplayFilter(const std::vector<std::uint64_t>& packetIDs,
                                                 std::uint64_t generation) {
  if (packetIDs.size() > kFilterBatchLimit)
    return std::unexpected(
        makeNativeBridgeError(kUnavailable, "Display-filter batches are limited to 128 packets."));
  return stateLock_.write(
      [&](VNTLNativeOfflineDocumentState& state)
          -> std::expected<DisplayFilterMatchBatch, NativeBridgeError> {
        if (!state.dissectionSession)
          return std::unexpected(makeNativeBridgeError(
              kUnavailable, "Wireshark display-filter evaluation is unavailable for this capture."));
        DisplayFilterMatchBatch batch{generation, {}, {}};
        for (const std::uint64_t id : packetIDs) {
          const NativePacketRecord* record = recordWithIdentifier(state, id);
          if (record == nullptr) continue;
          auto matched = state.dissectionSession->evaluateDisplayFilter(*record, generation);
          if (!matched) return std::unexpected(std::move(matched.error()));
          if (*matched) batch.matchingPacketIDs.push_back(id);
          batch.evaluatedPacketIDs.push_back(id);
        }
        return batch;
      });
}

}  // namespace vantler
