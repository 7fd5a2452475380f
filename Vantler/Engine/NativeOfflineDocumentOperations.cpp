/*
 * Implements the offline engine's per-packet services: inspection, display-filter activation and
 * evaluation, stream following and saving. Inspection and filter activation expect the caller to
 * hold the state lock and pass the locked state, while evaluateDisplayFilter, followStream and
 * both saves take stateLock_ themselves. Records are looked up by identifier in the current file,
 * and the state's session is used unless it has not observed the needed packets, in which case
 * sessionForWholeFile supplies a whole-file one. Following a stream and writing a file run outside
 * the lock on copies taken under it.
 */
#include <algorithm>
#include <string>
#include <unordered_set>

#include "Platform/AsciiText.hpp"
#include "Vantler/Analyzer/PacketAnalyzer.hpp"
#include "Vantler/Analyzer/WiresharkFallbackSummary.hpp"
#include "Vantler/CaptureFiles/CaptureExport.hpp"
#include "Vantler/Engine/NativeOfflineDocument.hpp"
#include "Vantler/Engine/PacketDescriptorBuilders.hpp"

namespace vantler {

namespace {

// Matches the limit named in the error text below; a larger batch is refused whole, not truncated.
constexpr std::size_t kFilterBatchLimit = 128;

NativeBridgeError notAvailable(std::uint64_t id) {
  return makeNativeBridgeError(
      NativeBridgeErrorKind::notAvailable,
      "Packet " + std::to_string(id) + " is not available in the backing store.");
}

// Maps an identifier to its record through the record index; null for an unknown identifier or for
// a position past the current file's record count, so a stale index never reads out of range.
const NativePacketRecord* recordWithIdentifier(const VNTLNativeOfflineDocumentState& state,
                                               std::uint64_t id) {
  const auto position = state.recordIndex.position(id);
  if (!position || *position >= state.file->records.size()) return nullptr;
  return &state.file->records[*position];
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
  // libwireshark first. A missing session yields an unavailable error, which falls through to the
  // built-in tree below; a session that never observed this packet is swapped for a whole-file
  // one.
  auto inspected = [&]() -> std::expected<WiresharkPacketInspection, NativeBridgeError> {
    if (!state.dissectionSession)
      return std::unexpected(makeNativeBridgeError(NativeBridgeErrorKind::unavailable,
                                                   std::string(wiresharkUnavailableReason)));
    std::shared_ptr<WiresharkEpanSession> session = state.dissectionSession;
    if (!session->canFollowObservedPacket(record.identifier)) {
      auto whole = sessionForWholeFile(state);
      if (!whole) return std::unexpected(std::move(whole.error()));
      session = *whole;
    }
    return session->inspectPacket(record);
  }();
  if (inspected)
    return makeInspectionDescriptor(record, analysis, std::move(inspected->byteViews),
                                    std::move(inspected->detailNodes));
  // Only a critical exception reaches the caller; every other failure, including a session that
  // cannot be rebuilt, gives the built-in inspection.
  if (isNativeBridgeError(inspected.error(), NativeBridgeErrorKind::criticalException))
    return std::unexpected(std::move(inspected.error()));
  return makeFallbackPacketDescriptors(record, false, std::nullopt, false,
                                       std::string(wiresharkUnavailableReason), printEngineLogLine)
      .inspection;
}

std::expected<std::shared_ptr<WiresharkEpanSession>, NativeBridgeError>
VNTLNativeOfflineDocument::sessionObservingAllPackets(VNTLNativeOfflineDocumentState& state) {
  std::vector<std::uint64_t> identifiers;
  identifiers.reserve(state.file->records.size());
  for (const auto& record : state.file->records) identifiers.push_back(record.identifier);
  // An empty file skips the check and keeps the existing session. With no session at all, or one
  // that missed any packet, the whole-file session is built.
  if (state.dissectionSession &&
      (identifiers.empty() || state.dissectionSession->canFollowObservedPackets(identifiers)))
    return state.dissectionSession;
  return sessionForWholeFile(state);
}

std::expected<DisplayFilterMatchBatch, NativeBridgeError>
VNTLNativeOfflineDocument::evaluateDisplayFilter(const std::vector<std::uint64_t>& packetIDs,
                                                 std::uint64_t generation) {
  // Checked before taking the lock, so an oversized request never touches the state.
  if (packetIDs.size() > kFilterBatchLimit)
    return std::unexpected(makeNativeBridgeError(
        NativeBridgeErrorKind::unavailable, "Display-filter batches are limited to 128 packets."));
  return stateLock_.write(
      [&](VNTLNativeOfflineDocumentState& state)
          -> std::expected<DisplayFilterMatchBatch, NativeBridgeError> {
        if (!state.dissectionSession)
          return std::unexpected(makeNativeBridgeError(
              NativeBridgeErrorKind::unavailable,
              "Wireshark display-filter evaluation is unavailable for this capture."));
        // Unknown identifiers appear in neither list: for ids 5, 99 and 7, where 99 is unknown and
        // only 7 matches, evaluated is {5, 7} and matching is {7}.
        DisplayFilterMatchBatch batch{generation, {}, {}};
        for (const std::uint64_t id : packetIDs) {
          const NativePacketRecord* record = recordWithIdentifier(state, id);
          if (record == nullptr) continue;
          auto matched = state.dissectionSession->evaluateDisplayFilter(*record, generation);
          // The first evaluation failure aborts the whole batch and drops the results gathered so
          // far.
          if (!matched) return std::unexpected(std::move(matched.error()));
          if (*matched) batch.matchingPacketIDs.push_back(id);
          batch.evaluatedPacketIDs.push_back(id);
        }
        return batch;
      });
}

}  // namespace vantler

namespace vantler {

namespace {

NativeBridgeError followCancelled() {
  return makeNativeBridgeError(NativeBridgeErrorKind::cancelled, "Stream following was cancelled.");
}

}  // namespace

std::expected<WiresharkFollowedStream, NativeBridgeError> VNTLNativeOfflineDocument::followStream(
    std::uint64_t packetID, std::optional<FollowStreamProtocol> streamProtocol,
    const FollowStreamLimits& limits, const WiresharkEpanSession::FollowProgressHandler& progress,
    const std::function<bool()>& isCancelled) {
  // Copies taken under the lock, so the follow itself runs without holding it.
  struct Snapshot {
    NativePacketRecord selected;
    std::vector<NativePacketRecord> records;
    std::shared_ptr<WiresharkEpanSession> session;
    std::vector<std::uint64_t> candidates;
  };
  auto snapshot = stateLock_.write(
      [&](VNTLNativeOfflineDocumentState& state) -> std::expected<Snapshot, NativeBridgeError> {
        const auto& records = state.file->records;
        const auto selected = std::find_if(records.begin(), records.end(), [&](const auto& r) {
          return r.identifier == packetID;
        });
        if (selected == records.end()) return std::unexpected(notAvailable(packetID));
        if (!state.dissectionSession)
          return std::unexpected(
              makeNativeBridgeError(NativeBridgeErrorKind::unavailable,
                                    "Wireshark Stream following is unavailable for this capture."));
        // The session names the stream's packet identifiers, at most maximumCandidatePacketCount
        // of them.
        auto candidates = state.dissectionSession->followStreamCandidates(
            packetID, static_cast<std::uint64_t>(limits.maximumCandidatePacketCount));
        if (!candidates) return std::unexpected(std::move(candidates.error()));
        const std::unordered_set<std::uint64_t> wanted(candidates->begin(), candidates->end());
        Snapshot taken{*selected, {}, state.dissectionSession, std::move(*candidates)};
        // Copies the candidate records in file order; the cancellation test is read here with the
        // state lock held.
        for (const auto& record : records) {
          if (isCancelled && isCancelled()) return std::unexpected(followCancelled());
          if (wanted.contains(record.identifier)) taken.records.push_back(record);
        }
        return taken;
      });
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  const auto count = static_cast<std::int64_t>(snapshot->records.size());
  // When the document's session has observed every candidate it follows directly, with progress
  // over 0 to count.
  if (snapshot->session->canFollowObservedPackets(snapshot->candidates))
    return snapshot->session->followStream(snapshot->selected, streamProtocol, snapshot->records,
                                           limits, 0, count, progress, isCancelled);

  // The document's session no longer knows the stream: dissect the stream alone.
  if (count > limits.maximumCandidatePacketCount)
    return std::unexpected(makeNativeBridgeError(
        NativeBridgeErrorKind::unavailable, "This stream has more than " +
                                                std::to_string(limits.maximumCandidatePacketCount) +
                                                " candidate packets."));
  const bool selectedInStream =
      std::any_of(snapshot->records.begin(), snapshot->records.end(),
                  [&](const auto& r) { return r.identifier == snapshot->selected.identifier; });
  // The temporary session follows from the selected packet, so the snapshot must contain it.
  if (count == 0 || !selectedInStream)
    return std::unexpected(
        makeNativeBridgeError(NativeBridgeErrorKind::notAvailable,
                              "The selected packet is not available in the stream snapshot."));
  // A fresh session observes only the stream's records, so its cost follows the stream's size, not
  // the file's.
  auto temporary = WiresharkEpanSession::create(false, WiresharkEpanSessionKind::streamFollowing,
                                                sharedCriticalExceptionLogger());
  if (!temporary) return std::unexpected(std::move(temporary.error()));
  for (std::int64_t i = 0; i < count; ++i) {
    if (isCancelled && isCancelled()) return std::unexpected(followCancelled());
    if (auto observed = (*temporary)->observePacketKeepingStreams(snapshot->records[i]); !observed)
      return std::unexpected(std::move(observed.error()));
    // Progress spans 2 × count: observing is the first half, following the second. With count 3000
    // this reports 1, 1024 and 2048 of 6000, then followStream continues from 3000.
    if (progress && (i == 0 || (i + 1) % 1024 == 0 || i + 1 == 2 * count))
      progress(FollowStreamProgress{i + 1, 2 * count});
  }
  if (auto finished = (*temporary)->finishFirstPass(); !finished)
    return std::unexpected(std::move(finished.error()));
  return (*temporary)->followStream(snapshot->selected, streamProtocol, snapshot->records, limits,
                                    count, 2 * count, progress, isCancelled);
}

// Writes the current file to its current URL in its current format. The pointer and URL are copied
// under the lock and the write happens outside it; dirty is cleared only after success, so a
// failed save leaves the document dirty.
std::expected<void, NativeBridgeError> VNTLNativeOfflineDocument::save() {
  std::shared_ptr<const NativeCaptureFile> file;
  FileURL url;
  stateLock_.write([&](VNTLNativeOfflineDocumentState& state) {
    file = state.file;
    url = state.currentURL;
  });
  auto written =
      exportCaptureFile(file->records, url, file->format, {}, {}, file->decryptionSecrets);
  if (!written) return std::unexpected(std::move(written.error()));
  stateLock_.set(&VNTLNativeOfflineDocumentState::dirty, false);
  return {};
}

// A format name equal to pcap in any letter case selects pcap; every other name, including unknown
// ones, selects pcapng.
std::expected<void, NativeBridgeError> VNTLNativeOfflineDocument::save(
    const FileURL& url, const std::string& formatName) {
  const CaptureFileFormat format =
      netloom::platform::asciiLowercased(formatName) == "pcap" ? CaptureFileFormat::pcap : CaptureFileFormat::pcapng;
  const auto file = stateLock_.read(&VNTLNativeOfflineDocumentState::file);
  auto written = exportCaptureFile(file->records, url, format, {}, {}, file->decryptionSecrets);
  if (!written) return std::unexpected(std::move(written.error()));
  // The file copied with the new URL and format; its metadata keeps only the format text, the
  // other fields empty.
  auto saved = std::make_shared<NativeCaptureFile>(*file);
  saved->url = url;
  saved->format = format;
  saved->metadata = makeNative(VNTLNativeCaptureDocumentMetadataDescriptor{
      formatText(*saved), std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  // Holds the replaced file so that, if this is its last reference, it is released after the lock
  // is.
  std::shared_ptr<const NativeCaptureFile> previous;
  stateLock_.write([&](VNTLNativeOfflineDocumentState& state) {
    state.currentURL = url;
    state.currentFormat = formatText(*saved);
    previous = std::exchange(state.file, std::move(saved));
    state.dirty = false;
  });
  return {};
}

}  // namespace vantler
