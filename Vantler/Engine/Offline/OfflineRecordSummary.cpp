/*
 * Takes libwireshark's column texts and stream for a run of records with its locks taken once, and
 * counts how many records got that share and how many fall back. It then builds one record's row,
 * either from that share plus the built-in analysis or from the built-in fallback alone. The run
 * is meant for the thread holding the document's lock. The row step keeps DNS-over-TCP state
 * across calls, so records must reach it in file order.
 */
#include "Vantler/Engine/Offline/OfflineRecordSummary.hpp"

#include <algorithm>
#include <string>

#include "Vantler/Analyzer/PacketAnalyzer.hpp"
#include "Vantler/Analyzer/WiresharkFallbackSummary.hpp"
#include "Vantler/Model/DescriptorConversions.hpp"

namespace vantler {

WiresharkRowPartRun wiresharkRowParts(
    std::span<const NativePacketRecord> records, WiresharkEpanSession* session,
    WiresharkOwnershipWatch* watch,
    const std::function<bool(std::size_t, const WiresharkRowPart&)>& use) {
  // A longer span is cut here, so the caller sees `taken` below its span's size and starts the
  // next run from there.
  records = records.first(std::min(records.size(), WiresharkEpanSession::kRunLength));
  // With no session, or one already lost, every record of the run is taken with the built-in row
  // and none is summarised, so the caller moves past them without asking libwireshark.
  if (session == nullptr || (watch != nullptr && watch->lost())) return {records.size(), 0, {}};
  auto run = session->visitSummaries(
      records, [&](std::size_t i, const WiresharkPacketSummaryView& view,
                   std::optional<FollowStreamID> stream) {
        return use(i, WiresharkRowPart{view, stream});
      });
  // `taken` starts equal to `summarized`: when `use` stops the run, the records after the
  // summarised ones stay for the next run.
  WiresharkRowPartRun outcome{run.summarized, run.summarized, std::nullopt};
  // An ordinary failure at the record after the summarised ones still takes that record, with the
  // built-in row (summarized 10 gives taken 11). A critical exception leaves it untaken, so the
  // caller stops before it.
  if (run.failure) {
    if (isNativeBridgeError(*run.failure, NativeBridgeErrorKind::criticalException))
      outcome.failure = std::move(run.failure);
    else
      ++outcome.taken;  // its row is the built-in one
  }
  // The locks were held throughout: if another capture took libwireshark, it was before the
  // run, and the whole run came from a fresh epan session that knows nothing of the file.
  if (watch != nullptr && outcome.summarized > 0) {
    watch->noteUse();
    // Shares from an epan session that never saw the file cannot stand. `taken` is kept, so every
    // record of the run gets the built-in row and the document counts as partially loaded.
    if (watch->lost()) outcome.summarized = 0;
  }
  return outcome;
}

PacketSummary summarizeOfflineRecord(const NativePacketRecord& record,
                                     const WiresharkRowPart* wireshark,
                                     DNSTCPStreamParser& dnsStreams, PacketRowSharing& sharing) {
  // The built-in analysis runs for every record, with or without libwireshark's share, so the
  // DNS-over-TCP parser sees each segment in order.
  AnalyzedPacket analysis = PacketAnalyzer(record).analyzeSummary();
  appendUniqueDNSResolutions(dnsStreams.ingestDNSTCPSegment(analysis, record.timestamp),
                             analysis);
  if (wireshark != nullptr)
    return makePacketSummary(record, std::move(analysis), wireshark->summary, wireshark->stream,
                             CaptureSource::offline, sharing);
  // Without libwireshark's share, the row comes from the fallback descriptors with the unavailable
  // reason; that analysis is moved into them.
  const auto fallback =
      makeFallbackPacketDescriptors(record, false, std::move(analysis), false,
                                    std::string(wiresharkUnavailableReason), printEngineLogLine);
  return packetSummaryFromDescriptor(*fallback.summary, CaptureSource::offline);
}

}  // namespace vantler
