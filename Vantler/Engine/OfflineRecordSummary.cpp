#include "Vantler/Engine/OfflineRecordSummary.hpp"

#include <string>

#include "Vantler/Analyzer/PacketAnalyzer.hpp"
#include "Vantler/Analyzer/WiresharkFallbackSummary.hpp"
#include "Vantler/Engine/PacketDescriptorBuilders.hpp"

namespace vantler {

namespace {

std::expected<NativeRef<VNTLNativePacketSummaryDescriptor>, NativeBridgeError> wiresharkRow(
    const NativePacketRecord& record, AnalyzedPacket& analysis, WiresharkEpanSession* session,
    WiresharkOwnershipWatch* watch) {
  if (session == nullptr || (watch != nullptr && watch->lost()))
    return std::unexpected(makeNativeBridgeError(NativeBridgeErrorKind::unavailable,
                                                 std::string(wiresharkUnavailableReason)));
  if (auto observed = session->observePacket(record); !observed)
    return std::unexpected(std::move(observed.error()));
  if (watch != nullptr) {
    watch->noteUse();
    if (watch->lost())
      return std::unexpected(makeNativeBridgeError(NativeBridgeErrorKind::unavailable,
                                                   std::string(wiresharkUnavailableReason)));
  }
  auto summary = session->summarizePacket(record);
  if (!summary) return std::unexpected(std::move(summary.error()));
  return makePacketSummaryDescriptor(record, std::move(analysis), *summary,
                                     session->streamIdentifier(record.identifier));
}

}  // namespace

std::expected<NativeRef<VNTLNativePacketSummaryDescriptor>, NativeBridgeError>
summarizeOfflineRecord(const NativePacketRecord& record, VNTLNativeOfflineDocumentState& state,
                       DNSTCPStreamParser& dnsStreams, WiresharkOwnershipWatch* watch) {
  return summarizeOfflineRecord(record, state.dissectionSession.get(), state.partiallyLoaded,
                                dnsStreams, watch);
}

std::expected<NativeRef<VNTLNativePacketSummaryDescriptor>, NativeBridgeError>
summarizeOfflineRecord(const NativePacketRecord& record, WiresharkEpanSession* session,
                       bool& partiallyLoaded, DNSTCPStreamParser& dnsStreams,
                       WiresharkOwnershipWatch* watch) {
  AnalyzedPacket analysis = PacketAnalyzer(record).analyzeSummary();
  appendUniqueDNSResolutions(dnsStreams.ingestDNSTCPSegment(analysis, record.timestamp),
                             analysis);

  auto row = wiresharkRow(record, analysis, session, watch);
  if (row) return row;
  if (isNativeBridgeError(row.error(), NativeBridgeErrorKind::criticalException)) return row;
  partiallyLoaded = true;
  return makeFallbackPacketDescriptors(record, false, std::move(analysis), false,
                                       std::string(wiresharkUnavailableReason), printLogLine)
      .summary;
}

}  // namespace vantler
