/*
 * Keeps one offline capture document in a locked state: the file's records, URL, format, dirty and
 * partially-loaded flags, and a libwireshark session. Opening reads the file and installs a
 * session. `loadPackets` and `redissect` run `OfflineLoadPasses` over the records. A load goes
 * through the state's current session. A redissection goes through its own session, which replaces
 * the state's only if it still holds libwireshark afterwards. Inspection, display filtering and
 * stream following use the state's session, and build a whole-file first pass or a temporary
 * session when it has not observed what they need. Saving writes the records out.
 */
#include "Vantler/Engine/Offline/VNTLNativeOfflineDocument.hpp"

#include <algorithm>
#include <cstdint>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "Platform/AsciiText.hpp"
#include "Vantler/Analyzer/PacketAnalyzer.hpp"
#include "Vantler/Analyzer/WiresharkFallbackSummary.hpp"
#include "Vantler/CaptureFiles/CaptureExport.hpp"
#include "Vantler/CaptureFiles/CaptureFileLoader.hpp"
#include "Vantler/Engine/Offline/OfflineLoadPasses.hpp"
#include "Vantler/Engine/PacketDescriptorBuilders.hpp"
#include "Vantler/Engine/WiresharkOwnershipWatch.hpp"

namespace vantler {

namespace {

// The error when the ownership watch reports libwireshark lost during a whole-file rebuild.
constexpr const char* kLostDuringRebuild =
    "Another capture used Wireshark while this one was being prepared.";

// An empty pcapng file at the URL, adopted when reading fails, so that the state always has a file
// to point at.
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
  // Any format other than pcapng is named "pcap".
  return file.format == CaptureFileFormat::pcapng ? "pcapng" : "pcap";
}

// True for a file with skipped records or a reason why reading stopped early.
bool fileIsPartial(const NativeCaptureFile& file) {
  return file.skippedPacketCount >= 1 || file.partialLoadReason.has_value();
}

void adoptFile(VNTLNativeOfflineDocumentState& state, std::shared_ptr<const NativeCaptureFile> file) {
  // The index is built while `file` is still valid, before the pointer is moved into the state.
  // The partial flag is reset from the new file, so a reload drops one set by an earlier load.
  state.recordIndex = RecordIndex(*file);
  state.currentFormat = formatText(*file);
  state.partiallyLoaded = fileIsPartial(*file);
  state.file = std::move(file);
}

bool isCritical(const NativeBridgeError& error) {
  return isNativeBridgeError(error, NativeBridgeErrorKind::criticalException);
}

// Matches the 128 in the error message of `evaluateDisplayFilter`.
constexpr std::size_t kFilterBatchLimit = 128;

NativeBridgeError notAvailable(std::uint64_t id) {
  return makeNativeBridgeError(
      NativeBridgeErrorKind::notAvailable,
      "Packet " + std::to_string(id) + " is not available in the backing store.");
}

const NativePacketRecord* recordWithIdentifier(const VNTLNativeOfflineDocumentState& state,
                                               std::uint64_t id) {
  const auto position = state.recordIndex.position(id);
  // The index's position is also checked against the records, and a miss gives null.
  if (!position || *position >= state.file->records.size()) return nullptr;
  return &state.file->records[*position];
}

NativeBridgeError followCancelled() {
  return makeNativeBridgeError(NativeBridgeErrorKind::cancelled, "Stream following was cancelled.");
}

}  // namespace

VNTLNativeOfflineDocument::VNTLNativeOfflineDocument(const FileURL& url, bool disablesWireshark,
                                                     std::optional<NetloomCoreError>* error)
    : disablesWireshark_(disablesWireshark), stateLock_(VNTLNativeOfflineDocumentState{}) {
  // libwireshark's start, the first time in a process, runs while the file is read, only once
  // the file is known to begin as a capture, so that anything else fails at once. It runs on a
  // detached thread: the process may exit before it would be joined, and ThreadSanitizer takes a
  // finished thread that nobody joined for a leak.
  std::future<void> runtimeStarted;
  // Passed to `loadCaptureFile`. With libwireshark disabled, or when no thread can be made,
  // `runtimeStarted` stays invalid and the later wait is skipped.
  const auto startRuntime = [&runtimeStarted, disablesWireshark] {
    if (disablesWireshark) return;
    try {
      // A packaged task makes the future ready when the start returns, even on a detached thread.
      // The later `wait`, unlike `get`, does not rethrow what the start threw.
      std::packaged_task<void()> start([] { WiresharkEpanSession::startRuntime(); });
      runtimeStarted = start.get_future();
      std::thread(std::move(start)).detach();
    } catch (const std::system_error&) {
      // It starts with the session instead.
    }
  };
  std::shared_ptr<const NativeCaptureFile> file;
  if (auto loaded = loadCaptureFile(url, startRuntime)) {
    file = std::make_shared<const NativeCaptureFile>(std::move(*loaded));
  } else {
    // On a read failure the document still gets a file and a URL, and the caller gets the error,
    // if it asked for one.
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
  // The session is made only after libwireshark's start has finished.
  if (runtimeStarted.valid()) runtimeStarted.wait();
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
  // Only the file pointer is read under the lock; the session is built outside it.
  const auto file = stateLock_.read(&VNTLNativeOfflineDocumentState::file);
  auto session = makeDissectionSession(*file);
  if (!session) {
    // An error already reported is kept; a session failure fills the slot only when it is empty.
    if (error != nullptr && !error->has_value())
      *error = coreErrorFromBridgeError(session.error(), NetloomCoreError::Code::unavailableFeature);
    return;
  }
  // `previous` holds the replaced session, so it is released after the write call returns, not
  // inside it.
  std::shared_ptr<WiresharkEpanSession> previous = stateLock_.write(
      [&](VNTLNativeOfflineDocumentState& state) {
        return std::exchange(state.dissectionSession, std::move(*session));
      });
}

std::expected<std::shared_ptr<WiresharkEpanSession>, NativeBridgeError>
VNTLNativeOfflineDocument::makeDissectionSessionForFile(VNTLNativeOfflineDocumentState& state) {
  // A fresh session observes every record, keeping streams. Ownership is checked before each
  // record and once more after the last, so a session that lost libwireshark at any point is never
  // installed. Only a full success replaces the state's session.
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
  // The first pass is closed before the session is installed.
  if (auto finished = (*session)->finishFirstPass(); !finished)
    return std::unexpected(std::move(finished.error()));
  state.dissectionSession = *session;
  return session;
}

std::expected<std::shared_ptr<WiresharkEpanSession>, NativeBridgeError>
VNTLNativeOfflineDocument::completedFirstPass(VNTLNativeOfflineDocumentState& state) {
  // Observes the whole file again with the state's current session. A null result, not an error,
  // means the session cannot be reused, so the caller rebuilds. Only a critical exception is an
  // error.
  const std::shared_ptr<WiresharkEpanSession> session = state.dissectionSession;
  // No session, or one that has lost libwireshark, gives null at once.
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
  // A critical error is passed up; a null result falls through to a fresh whole-file session.
  auto completed = completedFirstPass(state);
  if (!completed) return std::unexpected(std::move(completed.error()));
  if (*completed) return *completed;
  return makeDissectionSessionForFile(state);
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
    // The new file and its session are put in place in one write, so no reader sees the new file
    // with the old file's session.
    auto made = stateLock_.write([&](VNTLNativeOfflineDocumentState& state) {
      adoptFile(state, file);
      // The old file's session goes before the new one exists: no identifier may name the old
      // file's dissection once the new file is in place.
      previous = std::move(state.dissectionSession);
      // After the move the pointer is reset explicitly, so the state holds no session if making
      // the new one fails.
      state.dissectionSession.reset();
      auto session = makeDissectionSession(*file);
      if (session) state.dissectionSession = *session;
      return session;
    });
    // After a failure here the state keeps the new file with no session.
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
    // The passes start from the document's current flag and may set it, never clear it.
    partial = state.partiallyLoaded;
  });
  // The session that lost libwireshark is released outside the lock.
  lost.reset();
  // No session of its own: the passes take each record through the state's current session.
  auto loaded = OfflineLoadPasses(stateLock_, *file, nullptr, request, partial).run();
  // Only a true result is written back, even when the load failed, so rows already delivered as
  // built-in keep the document marked partial.
  if (partial) stateLock_.set(&VNTLNativeOfflineDocumentState::partiallyLoaded, true);
  if (!loaded) return failure(loaded.error());
  return {};
}

std::expected<void, FrameworkError> VNTLNativeOfflineDocument::redissect(
    std::int64_t batchSize, std::function<bool()> isCancelled,
    std::function<void(SummaryRows)> batch) {
  const auto file = stateLock_.read(&VNTLNativeOfflineDocumentState::file);
  // A redissection always uses a new session. The activation number recorded now is compared after
  // the passes.
  auto session = makeDissectionSession(*file);
  if (!session) return std::unexpected(FrameworkError(std::move(session.error())));
  std::uint64_t activation = 0;
  // A session that does not hold libwireshark at the start fails at once, before any row is made.
  if (!(*session)->ownsWireshark(&activation))
    return std::unexpected(FrameworkError(makeNativeBridgeError(
        NativeBridgeErrorKind::unavailable, "Wireshark is busy with a live capture.")));

  bool partial = stateLock_.read(&VNTLNativeOfflineDocumentState::partiallyLoaded);
  OfflineLoadRequest request;
  request.batchSize = batchSize;
  request.batch = std::move(batch);
  request.isCancelled = std::move(isCancelled);
  // The passes get this session as their own, so a redissection fails when another capture takes
  // libwireshark.
  auto passed = OfflineLoadPasses(stateLock_, *file, *session, request, partial).run();
  if (!passed)
    return std::unexpected(FrameworkError(
        coreErrorFromBridgeError(passed.error(), NetloomCoreError::Code::offlineFileOpenFailed)));
  std::uint64_t now = 0;
  // A different activation number counts as lost even if the session holds libwireshark again now.
  if (!(*session)->ownsWireshark(&now) || now != activation)
    return std::unexpected(FrameworkError(OfflineLoadPasses::lostToAnotherCapture()));
  std::shared_ptr<WiresharkEpanSession> previous = stateLock_.write(
      [&](VNTLNativeOfflineDocumentState& state) {
        // The flag and the session are written only on success; a failed redissection leaves the
        // state's previous ones.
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
  // An unknown identifier fails with notAvailable before any analysis runs.
  const NativePacketRecord* record = recordWithIdentifier(state, id);
  if (record == nullptr) return std::unexpected(notAvailable(id));
  return inspectRecord(state, *record);
}

std::expected<NativeRef<VNTLNativePacketInspectionDescriptor>, NativeBridgeError>
VNTLNativeOfflineDocument::inspectRecord(VNTLNativeOfflineDocumentState& state,
                                         const NativePacketRecord& record) {
  // The built-in analysis is used only when libwireshark's inspection succeeds; the fallback
  // builds its own.
  const AnalyzedPacket analysis = PacketAnalyzer(record).analyzePacket();
  auto inspected = [&]() -> std::expected<WiresharkPacketInspection, NativeBridgeError> {
    if (!state.dissectionSession)
      return std::unexpected(makeNativeBridgeError(NativeBridgeErrorKind::unavailable,
                                                   std::string(wiresharkUnavailableReason)));
    std::shared_ptr<WiresharkEpanSession> session = state.dissectionSession;
    // A session that cannot follow this packet is rebuilt over the whole file, which may replace
    // the state's session.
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
  // Only a critical exception fails the inspection; any other failure gives the built-in
  // inspection.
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
  // An empty file, or a session that can follow every identifier, keeps the state's session.
  if (state.dissectionSession &&
      (identifiers.empty() || state.dissectionSession->canFollowObservedPackets(identifiers)))
    return state.dissectionSession;
  return sessionForWholeFile(state);
}

std::expected<DisplayFilterMatchBatch, NativeBridgeError>
VNTLNativeOfflineDocument::evaluateDisplayFilter(const std::vector<std::uint64_t>& packetIDs,
                                                 std::uint64_t generation) {
  // Checked before the lock is taken; a batch larger than the limit is rejected whole.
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
          // An unknown identifier is skipped and appears in neither list.
          if (record == nullptr) continue;
          auto matched = state.dissectionSession->evaluateDisplayFilter(*record, generation);
          // One failed evaluation fails the whole batch, dropping the matches found so far.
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
  // The records are copied, so the follow itself runs outside the document's lock on a file that
  // may be replaced meanwhile.
  struct Snapshot {
    NativePacketRecord selected;
    std::vector<NativePacketRecord> records;
    std::shared_ptr<WiresharkEpanSession> session;
    std::vector<std::uint64_t> candidates;
  };
  auto snapshot = stateLock_.write(
      [&](VNTLNativeOfflineDocumentState& state) -> std::expected<Snapshot, NativeBridgeError> {
        const auto& records = state.file->records;
        // The selected record is found by scanning the records, not through the record index.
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
          // Asked once per record while the lock is held, so the check must be cheap.
          if (isCancelled && isCancelled()) return std::unexpected(followCancelled());
          if (wanted.contains(record.identifier)) taken.records.push_back(record);
        }
        return taken;
      });
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  const auto count = static_cast<std::int64_t>(snapshot->records.size());
  // When the document's session knows every candidate, it follows the stream over the whole
  // progress range, 0 to `count`.
  if (snapshot->session->canFollowObservedPackets(snapshot->candidates))
    return snapshot->session->followStream(snapshot->selected, streamProtocol, snapshot->records,
                                           limits, 0, count, progress, isCancelled);

  // The document's session no longer knows the stream: dissect the stream alone.
  if (count > limits.maximumCandidatePacketCount)
    return std::unexpected(makeNativeBridgeError(
        NativeBridgeErrorKind::unavailable, "This stream has more than " +
                                                std::to_string(limits.maximumCandidatePacketCount) +
                                                " candidate packets."));
  // The temporary session can follow only within the snapshot, so the selected packet must be
  // among the candidates.
  const bool selectedInStream =
      std::any_of(snapshot->records.begin(), snapshot->records.end(),
                  [&](const auto& r) { return r.identifier == snapshot->selected.identifier; });
  if (count == 0 || !selectedInStream)
    return std::unexpected(
        makeNativeBridgeError(NativeBridgeErrorKind::notAvailable,
                              "The selected packet is not available in the stream snapshot."));
  // A stream-following session that sees only the snapshot's records. It never replaces the
  // document's session.
  auto temporary = WiresharkEpanSession::create(false, WiresharkEpanSessionKind::streamFollowing,
                                                sharedCriticalExceptionLogger());
  if (!temporary) return std::unexpected(std::move(temporary.error()));
  for (std::int64_t i = 0; i < count; ++i) {
    if (isCancelled && isCancelled()) return std::unexpected(followCancelled());
    if (auto observed = (*temporary)->observePacketKeepingStreams(snapshot->records[i]); !observed)
      return std::unexpected(std::move(observed.error()));
    // Observing fills the first half of a `2 * count` range, and the follow after it fills the
    // second. With 3000 records, reports come at 1, 1024 and 2048 of 6000, and the follow goes on
    // from 3000.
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
  // The file and URL are read together under one lock, and the export runs outside it.
  stateLock_.write([&](VNTLNativeOfflineDocumentState& state) {
    file = state.file;
    url = state.currentURL;
  });
  auto written =
      exportCaptureFile(file->records, url, file->format, {}, {}, file->decryptionSecrets);
  if (!written) return std::unexpected(std::move(written.error()));
  // The dirty flag is cleared only after the export succeeds; a failed write leaves it as it was.
  stateLock_.set(&VNTLNativeOfflineDocumentState::dirty, false);
  return {};
}

std::expected<void, NativeBridgeError> VNTLNativeOfflineDocument::save(
    const FileURL& url, const std::string& formatName) {
  // Only "pcap", in any case, selects pcap; every other name writes pcapng.
  const CaptureFileFormat format =
      netloom::platform::asciiLowercased(formatName) == "pcap" ? CaptureFileFormat::pcap : CaptureFileFormat::pcapng;
  const auto file = stateLock_.read(&VNTLNativeOfflineDocumentState::file);
  auto written = exportCaptureFile(file->records, url, format, {}, {}, file->decryptionSecrets);
  if (!written) return std::unexpected(std::move(written.error()));
  // The state gets a copy of the file that carries the new URL, format and metadata. The records
  // are unchanged.
  auto saved = std::make_shared<NativeCaptureFile>(*file);
  saved->url = url;
  saved->format = format;
  saved->metadata = makeNative(VNTLNativeCaptureDocumentMetadataDescriptor{
      formatText(*saved), std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  std::shared_ptr<const NativeCaptureFile> previous;
  stateLock_.write([&](VNTLNativeOfflineDocumentState& state) {
    state.currentURL = url;
    state.currentFormat = formatText(*saved);
    // `previous` releases the replaced file after the write call returns.
    previous = std::exchange(state.file, std::move(saved));
    state.dirty = false;
  });
  return {};
}

}  // namespace vantler
