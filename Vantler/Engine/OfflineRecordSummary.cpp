#include "Vantler/Engine/OfflineRecordSummary.hpp"

#include <string>

#include "Vantler/Analyzer/PacketAnalyzer.hpp"
#include "Vantler/Analyzer/WiresharkFallbackSummary.hpp"
#include "Vantler/Dissection/NetloomWiresharkBridge.hpp"
#include "Vantler/Engine/PacketDescriptorBuilders.hpp"

namespace vantler {

namespace {

constexpr std::uint8_t kUnavailable = 12;
constexpr std::uint8_t kCriticalException = 13;

std::expected<NativeRef<VNTLNativePacketSummaryDescriptor>, NativeBridgeError> wiresharkRow(
    const NativePacketRecord& record, AnalyzedPacket& analysis,
    VNTLNativeOfflineDocumentState& state, WiresharkOwnershipWatch* watch) {
  WiresharkEpanSession* session = state.dissectionSession.get();
  if (session == nullptr || (watch != nullptr && watch->lost()))
    return std::unexpected(
        makeNativeBridgeError(kUnavailable, std::string(wiresharkUnavailableReason)));
  if (auto observed = session->observePacket(record); !observed)
    return std::unexpected(std::move(observed.error()));
  if (watch != nullptr) {
    watch->noteUse();
    if (watch->lost())
      return std::unexpected(
          makeNativeBridgeError(kUnavailable, std::string(wiresharkUnavailableReason)));
  }
  auto summary = session->summarizePacket(record);
  if (!summary) return std::unexpected(std::move(summary.error()));
  return makePacketSummaryDescriptor(record, std::move(analysis), *summary,
                                     followStreamIdentifier(*session, record.identifier));
}

}  // namespace

std::optional<FollowStreamID> followStreamIdentifier(WiresharkEpanSession& session,
                                                     std::uint64_t packetIdentifier) {
  std::uint64_t stream = 0;
  if (!NetloomWiresharkSessionStreamIdentifier(session.handle(), packetIdentifier, &stream))
    return std::nullopt;
  return WiresharkStreamIndexEntry::fromBridge(packetIdentifier, stream).streamIdentifier;
}

std::expected<NativeRef<VNTLNativePacketSummaryDescriptor>, NativeBridgeError>
summarizeOfflineRecord(const NativePacketRecord& record, VNTLNativeOfflineDocumentState& state,
                       DNSTCPStreamParser& dnsStreams, WiresharkOwnershipWatch* watch) {
  AnalyzedPacket analysis = PacketAnalyzer(record).analyzeSummary();
  appendUniqueDNSResolutions(dnsStreams.ingestDNSTCPSegment(analysis, record.timestamp),
                             analysis);

  auto row = wiresharkRow(record, analysis, state, watch);
  if (row) return row;
  if (isNativeBridgeError(row.error(), kCriticalException)) return row;
  state.partiallyLoaded = true;
  return makeFallbackPacketDescriptors(record, false, std::move(analysis), false,
                                       std::string(wiresharkUnavailableReason), printLogLine)
      .summary;
}

}  // namespace vantler
