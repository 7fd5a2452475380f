#include "Vantler/Engine/Offline/VNTLNativeOfflineDocument.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "Vantler/Analyzer/ByteReader.hpp"
#include "Vantler/Analyzer/PacketAnalyzer.hpp"
#include "Vantler/Analyzer/WiresharkFallbackSummary.hpp"
#include "Vantler/CaptureFiles/CaptureExport.hpp"
#include "Vantler/CaptureFiles/CaptureFileLoader.hpp"
#include "Vantler/Engine/Offline/OfflineRecordSummary.hpp"
#include "Vantler/Engine/Offline/OfflineRowWorker.hpp"
#include "Vantler/Engine/PacketDescriptorBuilders.hpp"
#include "Vantler/Engine/WiresharkOwnershipWatch.hpp"

namespace vantler {

namespace {

constexpr const char* kLostDuringRebuild =
    "Another capture used Wireshark while this one was being prepared.";
constexpr const char* kLostDuringRedissection =
    "Another capture used Wireshark while this one was being decrypted.";

std::shared_ptr<const NativeCaptureFile> placeholderFile(const FileURL& url) {
  auto file = std::make_shared<NativeCaptureFile>();
  file->url = url;
  file->format = CaptureFileFormat::pcapng;
  file->metadata = makeNative(VNTLNativeCaptureDocumentMetadataDescriptor{
      "pcapng", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  return file;
}

// "pcapng" or "pcap".
std::string formatText(const NativeCaptureFile& file) {
  return file.format == CaptureFileFormat::pcapng ? "pcapng" : "pcap";
}

// True for a file with skipped records or a reason why reading stopped early.
bool fileIsPartial(const NativeCaptureFile& file) {
  return file.skippedPacketCount >= 1 || file.partialLoadReason.has_value();
}

void adoptFile(VNTLNativeOfflineDocumentState& state, std::shared_ptr<const NativeCaptureFile> file) {
  state.recordIndex = RecordIndex(*file);
  state.currentFormat = formatText(*file);
  state.partiallyLoaded = fileIsPartial(*file);
  state.file = std::move(file);
}

std::uint64_t fileSizeOf(const FileURL& url) {
  std::error_code error;
  const auto size = std::filesystem::file_size(url.path, error);
  return error ? 0 : static_cast<std::uint64_t>(size);
}

// "Loaded N packets" of the file's summary line with N replaced by the count so far.
std::string loadedLine(const std::string& summary, std::size_t total, std::size_t loaded) {
  const std::string from = "Loaded " + std::to_string(total) + " packets";
  const std::string to = "Loaded " + std::to_string(loaded) + " packets";
  std::string line = summary;
  for (std::size_t at = line.find(from); at != std::string::npos; at = line.find(from, at + to.size()))
    line.replace(at, from.size(), to);
  return line;
}

NativeRef<VNTLNativePacketLoadProgressDescriptor> progressDescriptor(
    std::string phase, std::uint64_t loaded, std::uint64_t processed, std::uint64_t total,
    bool partial, std::string message) {
  return makeNative(VNTLNativePacketLoadProgressDescriptor{std::move(phase), loaded, processed,
                                                           total, partial, std::move(message)});
}

bool isCritical(const NativeBridgeError& error) {
  return isNativeBridgeError(error, NativeBridgeErrorKind::criticalException);
}

constexpr std::size_t kFilterBatchLimit = 128;

NativeBridgeError notAvailable(std::uint64_t id) {
  return makeNativeBridgeError(
      NativeBridgeErrorKind::notAvailable,
      "Packet " + std::to_string(id) + " is not available in the backing store.");
}

const NativePacketRecord* recordWithIdentifier(const VNTLNativeOfflineDocumentState& state,
                                               std::uint64_t id) {
  const auto position = state.recordIndex.position(id);
  if (!position || *position >= state.file->records.size()) return nullptr;
  return &state.file->records[*position];
}

NativeBridgeError followCancelled() {
  return makeNativeBridgeError(NativeBridgeErrorKind::cancelled, "Stream following was cancelled.");
}

}  // namespace

std::uint64_t estimatedProcessedBytes(std::uint64_t index, std::size_t recordCount,
                                      std::uint64_t fileSize) {
  if (fileSize == 0) return index;
  const double divisor = 2.0 * static_cast<double>(std::max<std::size_t>(recordCount, 1));
  return static_cast<std::uint64_t>(static_cast<double>(index) * static_cast<double>(fileSize) /
                                    divisor);
}

VNTLNativeOfflineDocument::VNTLNativeOfflineDocument(const FileURL& url, bool disablesWireshark,
                                                     std::optional<NetloomCoreError>* error)
    : disablesWireshark_(disablesWireshark), stateLock_(VNTLNativeOfflineDocumentState{}) {
  // libwireshark's start, the first time in a process, runs while the file is read; only once
  // the file is known to begin as a capture, so that anything else fails at once.
  std::jthread runtimeStart;
  const auto startRuntime = [&runtimeStart, disablesWireshark] {
    if (disablesWireshark) return;
    try {
      runtimeStart = std::jthread([] { WiresharkEpanSession::startRuntime(); });
    } catch (const std::system_error&) {
      // It starts with the session instead.
    }
  };
  std::shared_ptr<const NativeCaptureFile> file;
  if (auto loaded = loadCaptureFile(url, startRuntime)) {
    file = std::make_shared<const NativeCaptureFile>(std::move(*loaded));
  } else {
    file = placeholderFile(url);
    if (error != nullptr)
      *error = coreErrorFromBridgeError(loaded.error(), NetloomCoreError::Code::offlineFileOpenFailed);
  }
  stateLock_.write([&](VNTLNativeOfflineDocumentState& state) {
    adoptFile(state, std::move(file));
    state.currentURL = url;
    state.dirty = false;
  });
  // A file that could not be read needs no libwireshark session: making one would cost an epan
  // session for nothing, and the open fails either way.
  if (error != nullptr && error->has_value()) return;
  if (runtimeStart.joinable()) runtimeStart.join();
  installDissectionSession(error);
}

std::expected<std::shared_ptr<WiresharkEpanSession>, NativeBridgeError>
VNTLNativeOfflineDocument::makeDissectionSession(const NativeCaptureFile& file) const {
  auto session = WiresharkEpanSession::create(disablesWireshark_, WiresharkEpanSessionKind::ordinary,
                                              sharedCriticalExceptionLogger(),
                                              WiresharkRuntimeConfiguration{});
  if (!session) return std::unexpected(std::move(session.error()));
  (*session)->expectPackets(file.records.size());
  for (const auto& secret : file.decryptionSecrets)
    (void)(*session)->addDecryptionSecrets(secret.type, secret.data);
  return session;
}

void VNTLNativeOfflineDocument::installDissectionSession(std::optional<NetloomCoreError>* error) {
  const auto file = stateLock_.read(&VNTLNativeOfflineDocumentState::file);
  auto session = makeDissectionSession(*file);
  if (!session) {
    if (error != nullptr && !error->has_value())
      *error = coreErrorFromBridgeError(session.error(), NetloomCoreError::Code::unavailableFeature);
    return;
  }
  std::shared_ptr<WiresharkEpanSession> previous = stateLock_.write(
      [&](VNTLNativeOfflineDocumentState& state) {
        return std::exchange(state.dissectionSession, std::move(*session));
      });
}

std::expected<std::shared_ptr<WiresharkEpanSession>, NativeBridgeError>
VNTLNativeOfflineDocument::makeDissectionSessionForFile(VNTLNativeOfflineDocumentState& state) {
  auto session = makeDissectionSession(*state.file);
  if (!session) return std::unexpected(std::move(session.error()));
  WiresharkOwnershipWatch watch(session->get());
  for (const auto& record : state.file->records) {
    if (watch.lost())
      return std::unexpected(
          makeNativeBridgeError(NativeBridgeErrorKind::unavailable, kLostDuringRebuild));
    auto observed = (*session)->observePacketKeepingStreams(record);
    if (!observed) return std::unexpected(std::move(observed.error()));
    watch.noteUse();
  }
  if (watch.lost())
    return std::unexpected(
        makeNativeBridgeError(NativeBridgeErrorKind::unavailable, kLostDuringRebuild));
  if (auto finished = (*session)->finishFirstPass(); !finished)
    return std::unexpected(std::move(finished.error()));
  state.dissectionSession = *session;
  return session;
}

std::expected<std::shared_ptr<WiresharkEpanSession>, NativeBridgeError>
VNTLNativeOfflineDocument::completedFirstPass(VNTLNativeOfflineDocumentState& state) {
  const std::shared_ptr<WiresharkEpanSession> session = state.dissectionSession;
  if (!session || !session->ownsWireshark()) return nullptr;
  WiresharkOwnershipWatch watch(session.get());
  for (const auto& record : state.file->records) {
    // Observing again would take libwireshark back with a new epan session.
    if (watch.lost()) return nullptr;
    auto observed = session->observePacketKeepingStreams(record);
    if (!observed) {
      if (isCritical(observed.error())) return std::unexpected(std::move(observed.error()));
      return nullptr;
    }
    watch.noteUse();
  }
  if (watch.lost()) return nullptr;
  if (auto finished = session->finishFirstPass(); !finished) {
    if (isCritical(finished.error())) return std::unexpected(std::move(finished.error()));
    return nullptr;
  }
  return session;
}

std::expected<std::shared_ptr<WiresharkEpanSession>, NativeBridgeError>
VNTLNativeOfflineDocument::sessionForWholeFile(VNTLNativeOfflineDocumentState& state) {
  auto completed = completedFirstPass(state);
  if (!completed) return std::unexpected(std::move(completed.error()));
  if (*completed) return *completed;
  return makeDissectionSessionForFile(state);
}

namespace {

// The session that the passes take a record through, with its ownership watch: the pass's own,
// or the state's current one. When the state's changes (the document rebuilt it), the watch
// starts again on the new one.
class PassSession {
 public:
  explicit PassSession(std::shared_ptr<WiresharkEpanSession> own)
      : own_(std::move(own)), session_(own_), watch_(session_.get()) {}

  // Called with the state lock held.
  WiresharkEpanSession* current(const VNTLNativeOfflineDocumentState& state) {
    const std::shared_ptr<WiresharkEpanSession>& wanted = own_ ? own_ : state.dissectionSession;
    if (wanted != session_) {
      session_ = wanted;
      watch_ = WiresharkOwnershipWatch(session_.get());
    }
    return session_.get();
  }
  WiresharkOwnershipWatch& watch() { return watch_; }

 private:
  const std::shared_ptr<WiresharkEpanSession> own_;
  std::shared_ptr<WiresharkEpanSession> session_;
  WiresharkOwnershipWatch watch_;
};

// Every cache line of [begin, begin + size): neither a record nor a packet starts on a line.
void prefetchLines(const void* begin, std::size_t size) {
  constexpr std::uintptr_t kLine = 64;
  const auto start = reinterpret_cast<std::uintptr_t>(begin);
  for (std::uintptr_t line = start & ~(kLine - 1); line < start + size; line += kLine)
    __builtin_prefetch(reinterpret_cast<const void*>(line));
}

// The next record and the start of its packet, fetched while libwireshark works on this one: a
// large file's records and bytes are far beyond any cache, and each first touch would stall.
void prefetchRecord(const NativePacketRecord& record) {
  prefetchLines(&record, sizeof record);
  if (record.rawBytes.data() != nullptr)
    prefetchLines(record.rawBytes.data(), std::min<std::size_t>(record.rawBytes.size(), 128));
}

}  // namespace

std::expected<void, NativeBridgeError> VNTLNativeOfflineDocument::runPasses(
    const NativeCaptureFile& file, std::shared_ptr<WiresharkEpanSession> ownSession,
    const OfflineLoadRequest& request, bool& partial) {
  const auto& records = file.records;
  const std::size_t count = records.size();
  const std::int64_t interval = request.batchSize;
  const std::uint64_t fileSize = fileSizeOf(file.url);
  const bool reportedPartial = partial;

  auto cancelled = [&](std::uint64_t loaded, std::size_t next) -> NativeBridgeError {
    const std::string message =
        "Loading " + file.url.path.filename().string() + " was cancelled.";
    if (request.progress)
      request.progress(progressDescriptor("cancelled", loaded, std::min<std::size_t>(next, count),
                                          count, true, message));
    partial = true;
    return makeNativeBridgeError(NativeBridgeErrorKind::cancelled, message);
  };

  const bool stopsOnLoss = ownSession != nullptr;
  PassSession pass(std::move(ownSession));
  auto lostToAnother = [&] { return stopsOnLoss && pass.watch().lost(); };
  const auto lostError = [] {
    return makeNativeBridgeError(NativeBridgeErrorKind::unavailable, kLostDuringRedissection);
  };
  // Both passes give libwireshark the records in short runs, its locks and the document's taken
  // once a run: a lock taken for every packet cost a load a few percent. The cancellation is
  // still asked before every record. In this pass a run ends at a progress report.
  constexpr std::size_t kRunLength = 16;
  static_assert(kRunLength <= WiresharkEpanSession::kRunLength);
  for (std::size_t i = 0; i < count;) {
    if (request.isCancelled && request.isCancelled()) return std::unexpected(cancelled(0, i + 1));
    if (lostToAnother()) return std::unexpected(lostError());
    std::size_t length = std::min(kRunLength, count - i);
    if (request.progress)
      length = interval < 2 ? 1
                            : std::min(length, static_cast<std::size_t>(interval) -
                                                   i % static_cast<std::size_t>(interval));
    prefetchRecord(records[i]);
    if (i + 1 < count) prefetchRecord(records[i + 1]);
    std::optional<NativeBridgeError> failure;
    i += stateLock_.write([&](VNTLNativeOfflineDocumentState& state) -> std::size_t {
      WiresharkEpanSession* session = pass.current(state);
      if (session == nullptr || pass.watch().lost()) return length;
      auto run = session->observePacketsKeepingStreams(
          std::span(records).subspan(i, length), [&](std::size_t k) {
            if (i + k + 2 < count) prefetchRecord(records[i + k + 2]);
            return !(request.isCancelled && request.isCancelled());
          });
      if (run.observed > 0) pass.watch().noteUse();
      if (!run.failure) return run.observed;
      // A record libwireshark refused gets the built-in row later; a critical exception ends
      // the load before it.
      if (isCritical(*run.failure)) failure = std::move(run.failure);
      return failure ? run.observed : run.observed + 1;
    });
    if (failure) return std::unexpected(std::move(*failure));
    if (request.progress && (interval < 2 || i % static_cast<std::size_t>(interval) == 0))
      request.progress(progressDescriptor(
          "loading", 0, estimatedProcessedBytes(i, count, fileSize), fileSize, reportedPartial,
          "Analyzing " + std::to_string(i) + " of " + std::to_string(count) +
              " packets\u2026"));
  }
  stateLock_.write([&](VNTLNativeOfflineDocumentState& state) {
    WiresharkEpanSession* session = pass.current(state);
    if (session != nullptr && !pass.watch().lost()) (void)session->finishFirstPass();
  });

  // This thread keeps libwireshark busy; the worker builds the rows meanwhile, and every batch
  // is delivered here, in order, with its progress report. The host sees what one thread doing
  // both would show: a cancellation is noticed before every record this thread takes and after
  // every full batch, and stops the load where the delivered rows end, as if noticed before the
  // next record; a failure at a record first delivers the full batches before it. This thread
  // runs at most four batches ahead of the rows delivered, so what the host does in an event
  // (take libwireshark for another capture, say) meets the load near where the host sees it;
  // with fewer, it waited whenever the worker was a moment late, which a busy machine makes
  // common.
  const std::string summaryLine = file.loadSummaryText("Loaded");
  const std::size_t batchSize = interval < 2 ? 1 : static_cast<std::size_t>(interval);
  constexpr std::size_t kBatchesAhead = 4;
  OfflineRowWorker worker(batchSize);
  std::size_t delivered = 0;
  auto deliver = [&](SummaryRows rows) {
    delivered += rows.size();
    if (request.batch) request.batch(std::move(rows));
  };
  // False when the load was cancelled meanwhile.
  auto deliverFull = [&](SummaryRows rows) {
    deliver(std::move(rows));
    if (request.progress)
      request.progress(progressDescriptor("loading", delivered,
                                          estimatedProcessedBytes(count + delivered, count,
                                                                  fileSize),
                                          fileSize, reportedPartial,
                                          loadedLine(summaryLine, count, delivered)));
    return !(request.isCancelled && request.isCancelled());
  };
  auto cancelledAfterDelivered = [&] {
    return std::unexpected(cancelled(delivered, delivered + 1));
  };
  auto stopBefore = [&](NativeBridgeError error) -> std::unexpected<NativeBridgeError> {
    for (auto& rows : worker.finish(false))
      if (!deliverFull(std::move(rows))) return cancelledAfterDelivered();
    return std::unexpected(std::move(error));
  };
  // A run ends where the look-ahead does.
  std::array<OfflineRowWorker::StagedPart, kRunLength> staged;
  for (std::size_t i = 0; i < count;) {
    while (i - delivered >= kBatchesAhead * batchSize)
      if (!deliverFull(worker.waitForBatch())) return cancelledAfterDelivered();
    if (request.isCancelled && request.isCancelled()) return cancelledAfterDelivered();
    if (lostToAnother()) return stopBefore(lostError());
    const std::size_t length =
        std::min({kRunLength, count - i, delivered + kBatchesAhead * batchSize - i});
    prefetchRecord(records[i]);
    if (i + 1 < count) prefetchRecord(records[i + 1]);
    const WiresharkRowPartRun run = stateLock_.write([&](VNTLNativeOfflineDocumentState& state) {
      return wiresharkRowParts(
          std::span(records).subspan(i, length), pass.current(state), &pass.watch(),
          [&](std::size_t k, const WiresharkRowPart& part) {
            if (i + k + 2 < count) prefetchRecord(records[i + k + 2]);
            staged[k] = worker.stage(part);
            return !(request.isCancelled && request.isCancelled());
          });
    });
    for (std::size_t k = 0; k < run.taken; ++k) {
      if (k < run.summarized) {
        worker.add(records[i + k], staged[k]);
      } else {
        partial = true;
        worker.add(records[i + k], std::nullopt);
      }
    }
    i += run.taken;
    if (run.failure) return stopBefore(*run.failure);
    while (auto rows = worker.takeBatch())
      if (!deliverFull(std::move(*rows))) return cancelledAfterDelivered();
  }
  for (auto& rows : worker.finish(true)) {
    if (rows.size() < batchSize)
      deliver(std::move(rows));  // the last, short one
    else if (!deliverFull(std::move(rows)))
      return cancelledAfterDelivered();
  }
  if (request.progress)
    request.progress(progressDescriptor("completed", count, fileSize, fileSize, partial,
                                        loadedLine(summaryLine, count, count)));
  return {};
}

std::expected<void, NetloomCoreError> VNTLNativeOfflineDocument::loadPackets(
    const OfflineLoadRequest& request) {
  auto failure = [](const NativeBridgeError& error) {
    return std::unexpected(
        coreErrorFromBridgeError(error, NetloomCoreError::Code::offlineFileOpenFailed));
  };
  const FileURL url = stateLock_.read(&VNTLNativeOfflineDocumentState::currentURL);
  if (request.reload) {
    auto loaded = loadCaptureFile(url);
    if (!loaded) return failure(loaded.error());
    auto file = std::make_shared<const NativeCaptureFile>(std::move(*loaded));
    std::shared_ptr<WiresharkEpanSession> previous;
    auto made = stateLock_.write([&](VNTLNativeOfflineDocumentState& state) {
      adoptFile(state, file);
      // The old file's session goes before the new one exists: no identifier may name the old
      // file's dissection once the new file is in place.
      previous = std::move(state.dissectionSession);
      state.dissectionSession.reset();
      auto session = makeDissectionSession(*file);
      if (session) state.dissectionSession = *session;
      return session;
    });
    if (!made) return failure(made.error());
  }

  std::shared_ptr<const NativeCaptureFile> file;
  std::shared_ptr<WiresharkEpanSession> lost;
  bool partial = false;
  stateLock_.write([&](VNTLNativeOfflineDocumentState& state) {
    file = state.file;
    // A session that another capture took libwireshark from has lost what it observed, and its
    // closed first pass takes nothing new: a fresh one dissects the file again instead of every
    // row falling back to the built-in analyzer.
    if (state.dissectionSession && !state.dissectionSession->ownsWireshark())
      if (auto fresh = makeDissectionSession(*file))
        lost = std::exchange(state.dissectionSession, std::move(*fresh));
    partial = state.partiallyLoaded;
  });
  lost.reset();
  auto loaded = runPasses(*file, nullptr, request, partial);
  if (partial) stateLock_.set(&VNTLNativeOfflineDocumentState::partiallyLoaded, true);
  if (!loaded) return failure(loaded.error());
  return {};
}

std::expected<void, FrameworkError> VNTLNativeOfflineDocument::redissect(
    std::int64_t batchSize, std::function<bool()> isCancelled,
    std::function<void(SummaryRows)> batch) {
  const auto file = stateLock_.read(&VNTLNativeOfflineDocumentState::file);
  auto session = makeDissectionSession(*file);
  if (!session) return std::unexpected(FrameworkError(std::move(session.error())));
  std::uint64_t activation = 0;
  if (!(*session)->ownsWireshark(&activation))
    return std::unexpected(FrameworkError(makeNativeBridgeError(
        NativeBridgeErrorKind::unavailable, "Wireshark is busy with a live capture.")));

  bool partial = stateLock_.read(&VNTLNativeOfflineDocumentState::partiallyLoaded);
  OfflineLoadRequest request;
  request.batchSize = batchSize;
  request.batch = std::move(batch);
  request.isCancelled = std::move(isCancelled);
  auto passed = runPasses(*file, *session, request, partial);
  if (!passed)
    return std::unexpected(FrameworkError(
        coreErrorFromBridgeError(passed.error(), NetloomCoreError::Code::offlineFileOpenFailed)));
  std::uint64_t now = 0;
  if (!(*session)->ownsWireshark(&now) || now != activation)
    return std::unexpected(FrameworkError(
        makeNativeBridgeError(NativeBridgeErrorKind::unavailable, kLostDuringRedissection)));
  std::shared_ptr<WiresharkEpanSession> previous = stateLock_.write(
      [&](VNTLNativeOfflineDocumentState& state) {
        state.partiallyLoaded = partial;
        return std::exchange(state.dissectionSession, std::move(*session));
      });
  return {};
}

// ---- Operations on a loaded document ---------------------------------------------------------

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
  if (isNativeBridgeError(inspected.error(), NativeBridgeErrorKind::criticalException))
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
  return sessionForWholeFile(state);
}

std::expected<DisplayFilterMatchBatch, NativeBridgeError>
VNTLNativeOfflineDocument::evaluateDisplayFilter(const std::vector<std::uint64_t>& packetIDs,
                                                 std::uint64_t generation) {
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

std::expected<WiresharkFollowedStream, NativeBridgeError> VNTLNativeOfflineDocument::followStream(
    std::uint64_t packetID, std::optional<FollowStreamProtocol> streamProtocol,
    const FollowStreamLimits& limits, const WiresharkEpanSession::FollowProgressHandler& progress,
    const std::function<bool()>& isCancelled) {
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
        auto candidates = state.dissectionSession->followStreamCandidates(
            packetID, static_cast<std::uint64_t>(limits.maximumCandidatePacketCount));
        if (!candidates) return std::unexpected(std::move(candidates.error()));
        const std::unordered_set<std::uint64_t> wanted(candidates->begin(), candidates->end());
        Snapshot taken{*selected, {}, state.dissectionSession, std::move(*candidates)};
        for (const auto& record : records) {
          if (isCancelled && isCancelled()) return std::unexpected(followCancelled());
          if (wanted.contains(record.identifier)) taken.records.push_back(record);
        }
        return taken;
      });
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  const auto count = static_cast<std::int64_t>(snapshot->records.size());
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
  if (count == 0 || !selectedInStream)
    return std::unexpected(
        makeNativeBridgeError(NativeBridgeErrorKind::notAvailable,
                              "The selected packet is not available in the stream snapshot."));
  auto temporary = WiresharkEpanSession::create(false, WiresharkEpanSessionKind::streamFollowing,
                                                sharedCriticalExceptionLogger());
  if (!temporary) return std::unexpected(std::move(temporary.error()));
  for (std::int64_t i = 0; i < count; ++i) {
    if (isCancelled && isCancelled()) return std::unexpected(followCancelled());
    if (auto observed = (*temporary)->observePacketKeepingStreams(snapshot->records[i]); !observed)
      return std::unexpected(std::move(observed.error()));
    if (progress && (i == 0 || (i + 1) % 1024 == 0 || i + 1 == 2 * count))
      progress(FollowStreamProgress{i + 1, 2 * count});
  }
  if (auto finished = (*temporary)->finishFirstPass(); !finished)
    return std::unexpected(std::move(finished.error()));
  return (*temporary)->followStream(snapshot->selected, streamProtocol, snapshot->records, limits,
                                    count, 2 * count, progress, isCancelled);
}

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

std::expected<void, NativeBridgeError> VNTLNativeOfflineDocument::save(
    const FileURL& url, const std::string& formatName) {
  const CaptureFileFormat format =
      lowerCaseASCII(formatName) == "pcap" ? CaptureFileFormat::pcap : CaptureFileFormat::pcapng;
  const auto file = stateLock_.read(&VNTLNativeOfflineDocumentState::file);
  auto written = exportCaptureFile(file->records, url, format, {}, {}, file->decryptionSecrets);
  if (!written) return std::unexpected(std::move(written.error()));
  auto saved = std::make_shared<NativeCaptureFile>(*file);
  saved->url = url;
  saved->format = format;
  saved->metadata = makeNative(VNTLNativeCaptureDocumentMetadataDescriptor{
      formatText(*saved), std::nullopt, std::nullopt, std::nullopt, std::nullopt});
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
