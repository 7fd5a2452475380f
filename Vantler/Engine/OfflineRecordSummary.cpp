#include "Vantler/Engine/OfflineRecordSummary.hpp"

#include <string>

#include "Vantler/Analyzer/PacketAnalyzer.hpp"
#include "Vantler/Analyzer/WiresharkFallbackSummary.hpp"
#include "Vantler/Model/DescriptorConversions.hpp"

namespace vantler {

std::expected<bool, NativeBridgeError> wiresharkRowPart(
    const NativePacketRecord& record, WiresharkEpanSession* session,
    WiresharkOwnershipWatch* watch, const std::function<void(const WiresharkRowPart&)>& use) {
  if (session == nullptr || (watch != nullptr && watch->lost())) return false;
  // The summary observes the record itself when the first pass did not, which fails once that
  // pass is closed: no separate observation is needed.
  bool summarized = false;
  auto outcome = session->visitSummary(
      record, [&](const WiresharkPacketSummaryView& view, std::optional<FollowStreamID> stream) {
        use(WiresharkRowPart{view, stream});
        summarized = true;
      });
  if (!outcome) {
    if (isNativeBridgeError(outcome.error(), NativeBridgeErrorKind::criticalException))
      return std::unexpected(std::move(outcome.error()));
    return false;
  }
  // A summary made after another capture took libwireshark comes from a fresh epan session that
  // knows nothing of the file: what `use` got is not to be used.
  if (watch != nullptr) {
    watch->noteUse();
    if (watch->lost()) return false;
  }
  return summarized;
}

PacketSummary summarizeOfflineRecord(const NativePacketRecord& record,
                                     const WiresharkRowPart* wireshark,
                                     DNSTCPStreamParser& dnsStreams, PacketRowSharing& sharing) {
  AnalyzedPacket analysis = PacketAnalyzer(record).analyzeSummary();
  appendUniqueDNSResolutions(dnsStreams.ingestDNSTCPSegment(analysis, record.timestamp),
                             analysis);
  if (wireshark != nullptr)
    return makePacketSummary(record, std::move(analysis), wireshark->summary, wireshark->stream,
                             CaptureSource::offline, sharing);
  const auto fallback =
      makeFallbackPacketDescriptors(record, false, std::move(analysis), false,
                                    std::string(wiresharkUnavailableReason), printLogLine);
  return packetSummaryFromDescriptor(*fallback.summary, CaptureSource::offline);
}

}  // namespace vantler
