/*
 * Implements the public offline document: each operation hops onto the shared
 * OfflineCaptureDocumentState's serial state queue, except stream following, which uses the follow
 * queue, and calls its completion there. Queued blocks capture the state pointer rather than this
 * object, so releasing the document leaves queued work running. Display-filter work takes
 * displayFilterLock() before the native state lock and releases both before calling back. Bridge
 * errors become core errors through coreErrorFromBridgeError, with a default code chosen per
 * operation. Redissection is cancelled through a flag that reopen and cancelLoading trip at once
 * on the caller's thread.
 */
#include "Vantler/Engine/Offline/NativeOfflineCaptureDocument.hpp"

#include <unordered_set>

#include "Vantler/CaptureFiles/CaptureExport.hpp"
#include "Vantler/Engine/DisplayFilterLock.hpp"
#include "Vantler/Engine/Offline/OfflineCaptureDocumentState.hpp"
#include "Vantler/Model/DescriptorConversions.hpp"

namespace vantler {

namespace {

// Rows per redissection batch; each batch with changes gives one update call.
constexpr std::int64_t kRedissectBatchSize = 1024;

// Writes the requested packets in file order; progress (k, n) before each, (n, n) at the end.
std::expected<void, NativeBridgeError> exportSelection(
    VNTLNativeOfflineDocument& native, const std::vector<std::uint64_t>& packetIDs,
    const FileURL& url, CaptureFileFormat format, const PacketExportMetadata& metadata,
    ExportProgressHandler& progress, CancellationCheck& shouldCancel) {
  // Records are picked by scanning the file, so duplicate and unknown identifiers drop out and the
  // output follows file order, not request order.
  const std::unordered_set<std::uint64_t> wanted(packetIDs.begin(), packetIDs.end());
  std::vector<NativePacketRecord> records;
  std::vector<NativeDecryptionSecret> secrets;
  native.stateLock().write([&](VNTLNativeOfflineDocumentState& state) {
    for (const auto& record : state.file->records)
      if (wanted.contains(record.identifier)) records.push_back(record);
    secrets = state.file->decryptionSecrets;
  });
  // Reached when no identifier names a record in the file.
  if (records.empty())
    return std::unexpected(makeNativeBridgeError(NativeBridgeErrorKind::writeFailed,
                                                 "There are no packets to export."));
  const auto total = static_cast<std::int64_t>(records.size());
  // The cancellation test and every progress report before the last come ahead of the write; once
  // exportCaptureFile starts it cannot be cancelled. Three packets report (0, 3), (1, 3), (2, 3),
  // then (3, 3) after a successful write.
  for (std::int64_t k = 0; k < total; ++k) {
    if (shouldCancel && shouldCancel())
      return std::unexpected(
          makeNativeBridgeError(NativeBridgeErrorKind::cancelled, "Packet export was cancelled."));
    if (progress) progress(PacketExportProgress{k, total});
  }
  auto written = exportCaptureFile(records, url, format, metadata.textStylesByPacketID,
                                   metadata.commentsByPacketID, secrets);
  if (!written) return written;
  if (progress) progress(PacketExportProgress{total, total});
  return {};
}

}  // namespace

// Reads the file and makes its session on the calling thread; an error reported through `error`
// discards the native document and gives no public one.
std::expected<std::shared_ptr<NativeOfflineCaptureDocument>, NetloomCoreError>
NativeOfflineCaptureDocument::create(const FileURL& url, bool disablesWireshark) {
  std::optional<NetloomCoreError> error;
  auto native = std::make_shared<VNTLNativeOfflineDocument>(url, disablesWireshark, &error);
  if (error) return std::unexpected(std::move(*error));
  auto state = std::make_shared<OfflineCaptureDocumentState>(std::move(native),
                                                             std::make_shared<PacketEventBox>());
  return std::shared_ptr<NativeOfflineCaptureDocument>(
      new NativeOfflineCaptureDocument(std::move(state)));
}

NativeOfflineCaptureDocument::NativeOfflineCaptureDocument(
    std::shared_ptr<OfflineCaptureDocumentState> state)
    : state_(std::move(state)) {}

NativeOfflineCaptureDocument::~NativeOfflineCaptureDocument() = default;

PacketIngestEventHandler NativeOfflineCaptureDocument::eventHandler() const {
  return state_->eventBox->eventHandler();
}

void NativeOfflineCaptureDocument::setEventHandler(PacketIngestEventHandler handler) {
  state_->eventBox->setProtectedHandler(std::move(handler));
}

void NativeOfflineCaptureDocument::open(Completion<PacketSummaryArray> completion) {
  state_->stateQueue->async([state = state_, completion = std::move(completion)]() mutable {
    state->performOpen(std::move(completion));
  });
}

void NativeOfflineCaptureDocument::reopen(Completion<PacketSummaryArray> completion) {
  // Trips a running redissection's flag now, on the caller's thread, because the reopen itself
  // waits behind it on the same state queue.
  if (auto flag = state_->redissectCancellation->get()) flag->cancel();
  state_->stateQueue->async([state = state_, completion = std::move(completion)]() mutable {
    state->performReopen(std::move(completion));
  });
}

void NativeOfflineCaptureDocument::cancelLoading(std::move_only_function<void()> completion) {
  // The same early cancellation as reopen, so the queued cancel is not held up behind a
  // redissection.
  if (auto flag = state_->redissectCancellation->get()) flag->cancel();
  state_->stateQueue->async([state = state_, completion = std::move(completion)]() mutable {
    state->performCancelLoading(std::move(completion));
  });
}

void NativeOfflineCaptureDocument::inspectPacket(std::uint64_t id,
                                                 Completion<PacketInspection> completion) {
  state_->stateQueue->async([state = state_, id, completion = std::move(completion)]() mutable {
    auto& native = *state->nativeDocument;
    // The native inspectPacket needs the state lock held; write supplies the locked state for the
    // whole inspection.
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
  // Uses no document state; queuing it only orders its completion with the document's other calls.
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
      // Filter lock first, then the state lock, the order every filter operation in this file
      // uses.
      std::lock_guard filters(displayFilterLock());
      validation = native.stateLock().write(
          [&](VNTLNativeOfflineDocumentState& locked)
              -> std::expected<DisplayFilterValidation, NativeBridgeError> {
            auto session = native.sessionObservingAllPackets(locked);
            if (!session) return std::unexpected(std::move(session.error()));
            return (*session)->activateDisplayFilter(expression, generation);
          });
    }
    if (validation) {
      completion(std::move(*validation));
      return;
    }
    // Activation never fails through its completion: a missing or unrebuildable session or any
    // bridge error becomes an unavailable validation carrying the mapped message.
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
      // The native call takes the state lock itself, inside the filter lock; more than 128
      // identifiers return as an unavailableFeature error.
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
        // A document without a session has no filter to clear; the completion still reports
        // success.
        if (locked.dissectionSession) locked.dissectionSession->clearDisplayFilter();
      });
    }
    completion({});
  });
}

void NativeOfflineCaptureDocument::exportPackets(std::vector<std::uint64_t> packetIDs, FileURL url,
                                                 CaptureFileFormat format,
                                                 ExportProgressHandler progress,
                                                 CancellationCheck shouldCancel,
                                                 Completion<void> completion) {
  // Forwards with empty metadata, so no text styles or comments are written.
  exportPackets(std::move(packetIDs), std::move(url), format, PacketExportMetadata::empty(),
                std::move(progress), std::move(shouldCancel), std::move(completion));
}

void NativeOfflineCaptureDocument::exportPackets(std::vector<std::uint64_t> packetIDs, FileURL url,
                                                 CaptureFileFormat format,
                                                 PacketExportMetadata metadata,
                                                 ExportProgressHandler progress,
                                                 CancellationCheck shouldCancel,
                                                 Completion<void> completion) {
  state_->stateQueue->async([state = state_, packetIDs = std::move(packetIDs),
                             url = std::move(url), format, metadata = std::move(metadata),
                             progress = std::move(progress), shouldCancel = std::move(shouldCancel),
                             completion = std::move(completion)]() mutable {
    // An empty request fails here before any state is read; a non-empty one naming no known packet
    // fails later in exportSelection with the same message.
    if (packetIDs.empty()) {
      completion(std::unexpected(NetloomCoreError{NetloomCoreError::Code::offlineFileSaveFailed,
                                                  "There are no packets to export."}));
      return;
    }
    auto exported = exportSelection(*state->nativeDocument, packetIDs, url, format, metadata,
                                    progress, shouldCancel);
    if (exported)
      completion({});
    else
      completion(std::unexpected(
          coreErrorFromBridgeError(exported.error(), NetloomCoreError::Code::offlineFileSaveFailed)));
  });
}

void NativeOfflineCaptureDocument::save(Completion<void> completion) {
  state_->stateQueue->async([state = state_, completion = std::move(completion)]() mutable {
    // nullopt means the current URL and format.
    state->performSave(std::nullopt, std::move(completion));
  });
}

void NativeOfflineCaptureDocument::save(FileURL url, CaptureFileFormat format,
                                        Completion<void> completion) {
  state_->stateQueue->async(
      [state = state_, url = std::move(url), format, completion = std::move(completion)]() mutable {
        state->performSave(std::make_pair(std::move(url), format), std::move(completion));
      });
}

void NativeOfflineCaptureDocument::followStream(std::uint64_t packetID,
                                                std::optional<FollowStreamProtocol> streamProtocol,
                                                FollowStreamLimits limits,
                                                FollowProgressHandler progress,
                                                CancellationCheck shouldCancel,
                                                Completion<FollowStream> completion) {
  // Runs on the follow queue so a long reassembly does not hold up the state queue; the rows are
  // snapshotted when the call is made, not when it runs.
  state_->followQueue->async([state = state_, snapshot = state_->packetCache->get(), packetID,
                              streamProtocol, limits,
                              progress = std::move(progress), shouldCancel = std::move(shouldCancel),
                              completion = std::move(completion)]() mutable {
    bool found = false;
    // Checks the packet is among the rows already delivered, testing cancellation at each row.
    for (const auto& row : snapshot) {
      if (shouldCancel && shouldCancel()) {
        completion(std::unexpected(NetloomCoreError{NetloomCoreError::Code::operationCancelled,
                                                    "TCP stream reassembly was cancelled."}));
        return;
      }
      if (row.id() == packetID) {
        found = true;
        break;
      }
    }
    if (!found) {
      completion(std::unexpected(
          NetloomCoreError{NetloomCoreError::Code::offlineFileOpenFailed,
                           "Packet " + std::to_string(packetID) + " is not available."}));
      return;
    }
    // Both wrappers capture by reference; they live only for the synchronous native call below.
    const WiresharkEpanSession::FollowProgressHandler onProgress =
        [&progress](const FollowStreamProgress& p) {
          if (progress) progress(p);
        };
    const std::function<bool()> isCancelled = [&shouldCancel] {
      return shouldCancel && shouldCancel();
    };
    auto followed = state->nativeDocument->followStream(packetID, streamProtocol, limits,
                                                        onProgress, isCancelled);
    if (!followed) {
      completion(std::unexpected(
          coreErrorFromBridgeError(followed.error(), NetloomCoreError::Code::unavailableFeature)));
      return;
    }
    // snapshot.back() has a row because the packet was found in the snapshot.
    completion(FollowStream{followed->streamProtocol, followed->client, followed->server,
                            std::move(followed->records), followed->clientByteCount,
                            followed->serverByteCount, snapshot.back().id(), Date::now(),
                            followed->isTruncated});
  });
}

void NativeOfflineCaptureDocument::redissectPackets(SummaryUpdateHandler updateHandler,
                                                    Completion<void> completion) {
  // The new flag replaces any earlier redissection's and is set before queuing, so reopen and
  // cancelLoading can trip it while this waits or runs.
  auto flag = std::make_shared<CancellationFlag>();
  state_->redissectCancellation->set(flag);
  state_->stateQueue->async([state = state_, flag, updateHandler = std::move(updateHandler),
                             completion = std::move(completion)]() mutable {
    // Refused while a load is still active.
    if (state->activeLoad) {
      completion(std::unexpected(
          NetloomCoreError{NetloomCoreError::Code::unavailableFeature,
                           "Packets cannot be dissected again while the capture is still loading."}));
      return;
    }
    const PacketSummaryArray snapshot = state->packetCache->get();
    // cursor counts rows across every batch, so each new row is matched to the snapshot row at the
    // same position.
    std::size_t cursor = 0;
    std::vector<std::pair<std::size_t, PacketSummary>> replacements;
    auto collect = [&](SummaryRows rows) {
      std::vector<PacketSummaryUpdate> updates;
      for (auto& row : rows) {
        const std::size_t i = cursor++;
        // Unchanged means the same position holds the same id with equal protocol, info and
        // transport hint. With snapshot ids 1, 2, 3 and new info for 2, only id 2 is sent, and (1,
        // row) is kept for the cache.
        const bool unchanged = i < snapshot.size() && snapshot[i].id() == row.id() &&
                               snapshot[i].protocolSummary() == row.protocolSummary() &&
                               snapshot[i].infoSummary() == row.infoSummary() &&
                               snapshot[i].transportHint() == row.transportHint();
        if (unchanged) continue;
        updates.push_back(PacketSummaryUpdate{row.id(), row.protocolSummary(),
                                              std::string(row.infoSummary()),
                                              row.transportHint()});
        replacements.emplace_back(i, std::move(row));
      }
      // Only changed rows reach the handler, one call per batch that has any, run inside redissect
      // on the state queue.
      if (!updates.empty() && updateHandler) updateHandler(std::move(updates));
    };
    auto redissected = state->nativeDocument->redissect(
        kRedissectBatchSize, [flag] { return flag->isCancelled(); }, collect);
    // On failure or cancellation the cache stays as it was, though updates already given to the
    // handler have been delivered.
    if (!redissected) {
      completion(std::unexpected(
          coreErrorFromBridgeError(redissected.error(), NetloomCoreError::Code::unavailableFeature)));
      return;
    }
    // Only the chunks of the changed rows are copied, and only while a copy shares them.
    state->packetCache->mutate([&](PacketSummaryArray& cached) {
      // A replacement is applied only where the cached row at that position still has the same id.
      for (auto& [position, row] : replacements)
        if (position < cached.size() && cached[position].id() == row.id())
          cached.set(position, std::move(row));
    });
    completion({});
  });
}

FileURL NativeOfflineCaptureDocument::currentURL() const {
  // Read under the native state lock, since a save to a new URL changes it.
  return state_->nativeDocument->stateLock().read(&VNTLNativeOfflineDocumentState::currentURL);
}

CaptureDocumentMetadata NativeOfflineCaptureDocument::currentMetadata() const {
  return state_->metadata();
}

PacketSummaryArray NativeOfflineCaptureDocument::packetSummaries() const {
  return state_->packetCache->get();
}

PacketLoadProgress NativeOfflineCaptureDocument::loadProgress() const {
  return state_->loadProgressBox->get();
}

}  // namespace vantler
