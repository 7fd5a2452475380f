// Chosen packets of a live capture written to a file, in capture order, while it runs or after.
// The records are read from a snapshot of the store, so the capture waits only while the
// snapshot is taken.

#include "Vantler/CaptureFiles/CaptureExport.hpp"
#include "Vantler/Engine/LiveCaptureSessionState.hpp"

namespace vantler {
namespace {

// This message is used both for an empty ID list and for IDs that match no stored record.
constexpr const char* kNothingToExport = "There are no packets to export.";

}  // namespace

std::expected<void, NetloomCoreError> LiveCaptureSessionState::performExportPackets(
    const std::vector<std::uint64_t>& packetIDs, const FileURL& url, CaptureFileFormat format,
    const PacketExportMetadata& metadata, ExportProgressHandler& progress, CancellationCheck& shouldCancel) {
  // Every failure below, including cancellation, is reported as offlineFileSaveFailed.
  const auto failure = [](const NativeBridgeError& error) {
    return std::unexpected(coreErrorFromBridgeError(error, NetloomCoreError::Code::offlineFileSaveFailed));
  };
  if (packetIDs.empty()) {
    return std::unexpected(NetloomCoreError{NetloomCoreError::Code::offlineFileSaveFailed, kNothingToExport});
  }
  // Only the snapshot is taken under the native lock; the records are read after it is released.
  auto snapshot = nativeSession->withState(
      [&](VNTLNativeLiveSessionState& state) { return state.packetStore->snapshot(packetIDs); });
  if (!snapshot) return failure(snapshot.error());
  // The maximum int64 budget reads the snapshot without a size cap.
  auto records = (*snapshot)->readRecords(std::numeric_limits<std::int64_t>::max());
  if (!records) return failure(records.error());
  if (records->empty())
    return failure(makeNativeBridgeError(NativeBridgeErrorKind::writeFailed, kNothingToExport));
  const auto total = static_cast<std::int64_t>(records->size());
  // Cancellation is checked once per record before the file is written. For example, 3 records
  // report progress 0, 1 and 2 of 3 here, and 3 of 3 after the write.
  for (std::int64_t i = 0; i < total; ++i) {
    if (shouldCancel && shouldCancel()) {
      return failure(
          makeNativeBridgeError(NativeBridgeErrorKind::cancelled, "Packet export was cancelled."));
    }
    if (progress) progress(PacketExportProgress{i, total});
  }
  if (auto written = exportCaptureFile(*records, url, format, metadata.textStylesByPacketID,
                                       metadata.commentsByPacketID, {});
      !written) {
    return failure(written.error());
  }
  if (progress) progress(PacketExportProgress{total, total});
  return {};
}

// The generation test cancels the native work once redissectGeneration moves past the value given.
// Rows gathered before a failure are still converted and handed over in batches of
// kRedissectBatchSize. With N rows and batch size B, the handler runs ceil(N/B) times and the last
// call takes the remainder.
std::expected<void, NetloomCoreError> LiveCaptureSessionState::performRedissect(
    std::uint64_t generation, SummaryUpdateHandler& updateHandler) {
  // Rows are collected under the native lock and handed to the host after it is let go.
  std::vector<NativeRef<VNTLNativePacketSummaryDescriptor>> rows;
  auto outcome = nativeSession->redissect(
      kRedissectBatchSize, [&] { return redissectGeneration.get() != generation; },
      [&](std::vector<NativeRef<VNTLNativePacketSummaryDescriptor>> batch) {
        rows.insert(rows.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
      });
  if (updateHandler) {
    for (std::size_t start = 0; start < rows.size(); start += kRedissectBatchSize) {
      std::vector<PacketSummaryUpdate> updates;
      for (std::size_t i = start; i < std::min(rows.size(), start + kRedissectBatchSize); ++i) {
        const auto summary = packetSummaryFromDescriptor(*rows[i], CaptureSource::live);
        updates.push_back({summary.id(), summary.protocolSummary(), std::string(summary.infoSummary()),
                           summary.transportHint()});
      }
      updateHandler(std::move(updates));
    }
  }
  // A false result, meaning the capture was not stopped or never had a working session, still
  // counts as success.
  if (!outcome) {
    return std::unexpected(coreErrorFromBridgeError(outcome.error(), NetloomCoreError::Code::unavailableFeature));
  }
  return {};
}

}  // namespace vantler
