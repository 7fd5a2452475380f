#include "Vantler/Engine/Offline/OfflineCaptureDocumentState.hpp"

#include <system_error>

#include "Vantler/Model/DescriptorConversions.hpp"

namespace vantler {

namespace {

constexpr const char* kQueueLabel = "com.quillnet.netloom.Vantler.NativeOfflineCaptureDocument";
constexpr std::int64_t kLoadBatchSize = 128;

using LoadOutcome = std::expected<PacketSummaryArray, NetloomCoreError>;

std::shared_ptr<netloom::platform::SerialQueue> makeQueue(const char* suffix) {
  return std::make_shared<netloom::platform::SerialQueue>(std::string(kQueueLabel) + suffix);
}

// A file that needs more memory than is left fails its load; the process goes on.
NetloomCoreError outOfMemoryError(const FileURL& url) {
  return {NetloomCoreError::Code::offlineFileOpenFailed,
          "Netloom ran out of memory while loading " + url.path.filename().string() + "."};
}

// The load passes on the load queue. Holds the boxes and the native document strongly and the
// state weakly: a released document's load runs to its end and completes nobody.
void runLoad(std::weak_ptr<OfflineCaptureDocumentState> weakState,
             std::shared_ptr<VNTLNativeOfflineDocument> native,
             std::shared_ptr<PacketEventBox> box,
             std::shared_ptr<LockedValueBox<PacketSummaryArray>> cache,
             std::shared_ptr<LockedValueBox<PacketLoadProgress>> progressBox,
             std::shared_ptr<OfflineCaptureDocumentState::ActiveLoad> load, bool reopen) {
  OfflineLoadRequest request;
  request.reload = reopen;
  request.batchSize = kLoadBatchSize;
  // The batch's rows are one chunk, which the cache and the host's event share. The array grows
  // outside the cache's lock, which only swaps it in: growing allocates, and an allocation on
  // this thread can stall for milliseconds while malloc tidies what libwireshark freed, which a
  // host asking for the rows must not wait for. Nothing else changes the cache while a load
  // runs; should something have, the batch is appended to what it holds instead.
  request.batch = [&](SummaryRows rows) {
    PacketSummaryArray batch(std::move(rows));
    const PacketSummaryArray before = cache->get();
    PacketSummaryArray grown = before;
    grown.append(batch);
    cache->mutate([&](PacketSummaryArray& cached) {
      if (cached.sharesStorageWith(before))
        std::swap(cached, grown);
      else
        cached.append(batch);
    });
    box->deliver(PacketIngestEvent::packetBatch(std::move(batch), PacketBatchDisposition::append));
  };
  request.progress = [&](NativeRef<VNTLNativePacketLoadProgressDescriptor> descriptor) {
    PacketLoadProgress progress = loadProgressFromDescriptor(*descriptor);
    progressBox->set(progress);
    box->deliver(PacketIngestEvent::loadProgressChanged(std::move(progress)));
  };
  const auto flag = load->cancellationFlag;
  request.isCancelled = [flag] { return flag->isCancelled(); };

  LoadOutcome outcome;
  try {
    auto loaded = native->loadPackets(request);
    // The completions share the cache's rows: every row the batches delivered.
    outcome = loaded ? LoadOutcome(cache->get()) : std::unexpected(loaded.error());
  } catch (const std::bad_alloc&) {
    const auto url = native->stateLock().read(&VNTLNativeOfflineDocumentState::currentURL);
    outcome = std::unexpected(outOfMemoryError(url));
  }
  auto state = weakState.lock();
  if (!state) return;
  state->stateQueue->async([state, load, outcome = std::move(outcome)]() mutable {
    state->finishLoad(load, std::move(outcome));
  });
}

std::optional<NetloomCoreError> saveRefusal(const PacketLoadProgress& progress) {
  if (progress.phase == PacketLoadProgress::Phase::loading)
    return NetloomCoreError{NetloomCoreError::Code::offlineFileSaveFailed,
                            "Netloom cannot save while the capture is still loading."};
  // A failed load (a reload of a file that was replaced, emptied or removed) shows no row, and
  // what the document still holds is not what the file on disk now is: writing it would put old
  // packets over the new file.
  if (progress.isPartialResult || progress.phase == PacketLoadProgress::Phase::failed)
    return NetloomCoreError{NetloomCoreError::Code::offlineFileSaveFailed,
                            "Netloom cannot save a partially loaded capture. Reload the file to "
                            "finish loading first."};
  return std::nullopt;
}

std::string fileName(const FileURL& url) { return url.path.filename().string(); }

}  // namespace

OfflineCaptureDocumentState::OfflineCaptureDocumentState(
    std::shared_ptr<VNTLNativeOfflineDocument> native, std::shared_ptr<PacketEventBox> box)
    : stateQueue(makeQueue(".state")),
      loadQueue(makeQueue(".load")),
      followQueue(makeQueue(".follow")),
      nativeDocument(std::move(native)),
      eventBox(std::move(box)),
      packetCache(std::make_shared<LockedValueBox<PacketSummaryArray>>(PacketSummaryArray{})),
      redissectCancellation(
          std::make_shared<LockedValueBox<std::shared_ptr<CancellationFlag>>>(nullptr)),
      loadProgressBox(
          std::make_shared<LockedValueBox<PacketLoadProgress>>(PacketLoadProgress::idle())) {}

OfflineCaptureDocumentState::~OfflineCaptureDocumentState() {
  // Below this, a thread costs more than the rows it would free.
  constexpr std::size_t kRowsWorthAThread = 16384;
  if (packetCache.use_count() != 1) return;
  PacketSummaryArray rows = packetCache->mutate([](PacketSummaryArray& cached) {
    return std::exchange(cached, PacketSummaryArray{});
  });
  if (rows.size() < kRowsWorthAThread) return;
  try {
    rowsRelease = std::jthread([rows = std::move(rows)]() mutable { rows = PacketSummaryArray{}; });
  } catch (const std::system_error&) {
    // No thread to spare: they go here, with the rest.
  }
}

CaptureDocumentMetadata OfflineCaptureDocumentState::metadata() const {
  const auto file = nativeDocument->stateLock().read(&VNTLNativeOfflineDocumentState::file);
  return documentMetadataFromDescriptor(*file->metadata);
}

void OfflineCaptureDocumentState::performOpen(LoadCompletion completion) {
  if (activeLoad) {
    activeLoad->completions.push_back(std::move(completion));
    return;
  }
  std::vector<LoadCompletion> completions;
  completions.push_back(std::move(completion));
  startLoad(false, std::move(completions));
}

void OfflineCaptureDocumentState::performReopen(LoadCompletion completion) {
  if (!activeLoad) {
    std::vector<LoadCompletion> completions;
    completions.push_back(std::move(completion));
    startLoad(true, std::move(completions));
    return;
  }
  activeLoad->cancellationFlag->cancel();
  queuedReopenCompletions.push_back(std::move(completion));
}

void OfflineCaptureDocumentState::performCancelLoading(std::move_only_function<void()> completion) {
  if (activeLoad) activeLoad->cancellationFlag->cancel();
  if (completion) completion();
}

void OfflineCaptureDocumentState::startLoad(bool reopen, std::vector<LoadCompletion> completions) {
  const FileURL url = nativeDocument->stateLock().read(&VNTLNativeOfflineDocumentState::currentURL);
  const std::string message =
      (reopen ? "Reopening " : "Opening ") + url.path.filename().string() + "...";
  // The previous rows may be the last copy: they go outside the box's lock.
  PacketSummaryArray previous =
      packetCache->mutate([](PacketSummaryArray& cached) { return std::exchange(cached, {}); });
  loadProgressBox->set(
      PacketLoadProgress{PacketLoadProgress::Phase::loading, 0, std::nullopt, std::nullopt, false,
                         message});
  emit(PacketIngestEvent::packetBatch({}, PacketBatchDisposition::replace));
  emit(PacketIngestEvent::documentStateChanged(
      reopen ? OfflineCaptureDocumentPhase::reopening : OfflineCaptureDocumentPhase::opening,
      message));
  auto load = std::make_shared<ActiveLoad>();
  load->completions = std::move(completions);
  activeLoad = load;
  std::weak_ptr<OfflineCaptureDocumentState> weak = weak_from_this();
  loadQueue->async([weak, native = nativeDocument, box = eventBox, cache = packetCache,
                    progress = loadProgressBox, load, reopen, queue = loadQueue] {
    runLoad(weak, native, box, cache, progress, load, reopen);
  });
}

void OfflineCaptureDocumentState::finishLoad(const std::shared_ptr<ActiveLoad>& load,
                                             LoadOutcome outcome) {
  if (activeLoad != load) return;
  activeLoad.reset();

  emit(PacketIngestEvent::documentMetadataChanged(metadata()));
  if (outcome) {
    emit(PacketIngestEvent::documentStateChanged(OfflineCaptureDocumentPhase::loaded,
                                                 loadProgressBox->get().message));
  } else if (outcome.error().code == NetloomCoreError::Code::operationCancelled) {
    emit(PacketIngestEvent::documentStateChanged(OfflineCaptureDocumentPhase::loaded,
                                                 loadProgressBox->get().message));
  } else {
    const NetloomCoreError& error = outcome.error();
    const PacketLoadProgress stored = loadProgressBox->get();
    if (stored.phase != PacketLoadProgress::Phase::failed) {
      const auto rows = static_cast<std::int64_t>(
          packetCache->mutate([](const PacketSummaryArray& cached) { return cached.size(); }));
      PacketLoadProgress failed{PacketLoadProgress::Phase::failed, rows, stored.processedBytes,
                                stored.totalBytes, rows > 0, error.message};
      loadProgressBox->set(failed);
      emit(PacketIngestEvent::loadProgressChanged(std::move(failed)));
    }
    emit(PacketIngestEvent::documentStateChanged(OfflineCaptureDocumentPhase::failed,
                                                 error.message));
  }
  auto& completions = load->completions;
  for (std::size_t i = 0; i < completions.size(); ++i)
    completions[i](i + 1 == completions.size() ? std::move(outcome) : outcome);

  if (!queuedReopenCompletions.empty())
    startLoad(true, std::exchange(queuedReopenCompletions, {}));
}

void OfflineCaptureDocumentState::performSave(std::optional<std::pair<FileURL, CaptureFileFormat>> target,
                                              Completion<void> completion) {
  if (auto refusal = saveRefusal(loadProgressBox->get())) {
    completion(std::unexpected(std::move(*refusal)));
    return;
  }
  const std::string name =
      target ? fileName(target->first)
             : fileName(nativeDocument->stateLock().read(&VNTLNativeOfflineDocumentState::currentURL));
  emit(PacketIngestEvent::documentStateChanged(
      OfflineCaptureDocumentPhase::saving, (target ? "Saving as " : "Saving ") + name + "..."));
  auto saved = target ? nativeDocument->save(target->first, target->second == CaptureFileFormat::pcapng
                                                                ? "pcapng"
                                                                : "pcap")
                      : nativeDocument->save();
  if (!saved) {
    const NetloomCoreError error =
        coreErrorFromBridgeError(saved.error(), NetloomCoreError::Code::offlineFileSaveFailed);
    emit(PacketIngestEvent::documentStateChanged(OfflineCaptureDocumentPhase::failed, error.message));
    completion(std::unexpected(error));
    return;
  }
  emit(PacketIngestEvent::documentMetadataChanged(metadata()));
  const std::string savedName =
      target ? name
             : fileName(nativeDocument->stateLock().read(&VNTLNativeOfflineDocumentState::currentURL));
  emit(PacketIngestEvent::documentStateChanged(
      OfflineCaptureDocumentPhase::saved, (target ? "Saved as " : "Saved ") + savedName + "."));
  completion({});
}

}  // namespace vantler
