/*
 * Runs one live packet capture: start opens the main interface through the capture backend,
 * installs a libwireshark dissection session and runs a LiveCaptureLoop on the serial capture
 * queue. Every change to session state happens inside a state_.write callback, while phase, health
 * and error handlers, blocking opens and queue waits run outside it. pause, resume, stop, tearDown
 * and fail move the phase and publish the packed run generation and flags to readerGate_. Attached
 * captures add further interfaces or pcap streams, each read by its own loop on its own queue. The
 * packet services read the disk packet store and use the dissection session, rebuilding one from
 * stored packets after a stop where a service needs it.
 */
#include "Vantler/Engine/Live/VNTLNativeLiveSession.hpp"

#include <algorithm>

#include "Vantler/Analyzer/PacketAnalyzer.hpp"
#include "Vantler/Analyzer/WiresharkFallbackSummary.hpp"
#include "Vantler/CaptureFiles/PcapByteStreamSource.hpp"
#include "Vantler/Dissection/WiresharkCriticalExceptionLogger.hpp"
#include "Vantler/Engine/Live/LiveCaptureLoop.hpp"
#include "Vantler/Engine/PacketDescriptorBuilders.hpp"

namespace vantler {
namespace {

// Largest ID list evaluateDisplayFilter accepts in one call; its error message spells out the same
// number, so the two must change together.
constexpr std::size_t kDisplayFilterBatchLimit = 128;
// In the stopped follow path, progress is reported for the first observed packet and then for
// every 1024th.
constexpr std::int64_t kFollowProgressInterval = 1024;

// Every libwireshark session made here shares one critical-exception logger; the kind decides
// whether the first pass stays open or the session is for stream following only.
std::expected<std::shared_ptr<WiresharkEpanSession>, NativeBridgeError> makeSession(
    WiresharkEpanSessionKind kind) {
  return WiresharkEpanSession::create(false, kind, sharedCriticalExceptionLogger());
}

// Default factory when the environment gives none and libwireshark is not disabled.
std::expected<std::shared_ptr<WiresharkEpanSession>, NativeBridgeError> makeLiveDissectionSession() {
  return makeSession(WiresharkEpanSessionKind::liveCapture);
}

// Twice the payload limit, at least 16 MiB; 256 MiB above a 128 MiB limit.
std::int64_t followInputBudget(const FollowStreamLimits& limits) {
  constexpr std::int64_t MiB = 1024 * 1024;
  // Worked values: a 10 MiB limit gives max(20, 16) = 20 MiB, a 4 MiB limit gives 16 MiB, and 200
  // MiB gives the 256 MiB cap; exactly 128 MiB also gives 256 MiB, so there is no jump at the cap.
  if (limits.maximumPayloadBytes > 128 * MiB) return 256 * MiB;
  return std::max(limits.maximumPayloadBytes * 2, 16 * MiB);
}

// Records are moved out of the followed stream; the result is stamped with the last captured
// packet ID of the snapshot and the current time.
FollowStream finishedStream(WiresharkFollowedStream followed, std::uint64_t capturedThrough) {
  return FollowStream{followed.streamProtocol,   followed.client,          followed.server,
                      std::move(followed.records), followed.clientByteCount, followed.serverByteCount,
                      capturedThrough,            Date::now(),              followed.isTruncated};
}

}  // namespace

// Returned by start and rebuildDissectionSession once tearDown has marked the session released.
NativeBridgeError VNTLNativeLiveSession::releasedError() {
  return makeNativeBridgeError(NativeBridgeErrorKind::captureFailed,
                               "This capture session was released.");
}

// Ownership by shared_ptr is required: the capture loops are queued with weak_from_this, which
// only works for an object already owned by a shared_ptr.
std::shared_ptr<VNTLNativeLiveSession> VNTLNativeLiveSession::make(
    std::string interfaceIdentifier, VNTLNativeCaptureOptionsDescriptor options,
    bool disablesWireshark, Environment environment) {
  return std::shared_ptr<VNTLNativeLiveSession>(new VNTLNativeLiveSession(
      std::move(interfaceIdentifier), std::move(options), disablesWireshark, std::move(environment)));
}

VNTLNativeLiveSession::VNTLNativeLiveSession(std::string interfaceIdentifier,
                                             VNTLNativeCaptureOptionsDescriptor options,
                                             bool disablesWireshark, Environment environment)
    : interfaceIdentifier_(std::move(interfaceIdentifier)),
      options_(std::move(options)),
      disablesWireshark_(disablesWireshark),
      packetLimit_(options_.stopMode == "packetCount" ? std::optional(options_.stopValue) : std::nullopt),
      captureBackend_(environment.captureBackend ? std::move(environment.captureBackend)
                                                 : std::make_shared<LibpcapLiveCaptureBackend>()),
      dissectionSessionFactory_(
          disablesWireshark
              ? LiveDissectionSessionFactory(
                    []() -> std::expected<std::shared_ptr<WiresharkEpanSession>, NativeBridgeError> {
                      return nullptr;
                    })
              : environment.dissectionSessionFactory ? std::move(environment.dissectionSessionFactory)
                                                     : LiveDissectionSessionFactory(makeLiveDissectionSession)),
      state_(makeInitialState(environment.packetStoreDirectory)),
      captureQueue_("com.quillnet.netloom.Vantler.VNTLNativeLiveSession.capture") {}

VNTLNativeLiveSession::~VNTLNativeLiveSession() = default;

// The packet store is the only part of the state built up front; the optional directory is passed
// straight to it.
VNTLNativeLiveSessionState VNTLNativeLiveSession::makeInitialState(
    const std::optional<std::filesystem::path>& storeDirectory) {
  VNTLNativeLiveSessionState state;
  state.packetStore = std::make_unique<NativeLivePacketDiskStore>(storeDirectory);
  return state;
}

// Total is received plus dropped, so 900 received and 100 dropped reports 1000. Attached keys come
// in map order. A given statusOverride replaces the stored status message.
NativeRef<VNTLNativeCaptureHealthDescriptor> VNTLNativeLiveSession::makeHealthDescriptor(
    const VNTLNativeLiveSessionState& state, const std::optional<std::string>& statusOverride) {
  std::vector<std::string> attached;
  attached.reserve(state.attachedCaptures.size());
  for (const auto& [key, capture] : state.attachedCaptures) attached.push_back(key);
  return makeNative(VNTLNativeCaptureHealthDescriptor{
      state.packetsReceived, state.packetsDropped, state.packetsDroppedByInterface,
      state.packetsReceived + state.packetsDropped, Date::now(),
      statusOverride ? statusOverride : state.statusMessage, std::move(attached)});
}

void VNTLNativeLiveSession::publishReaderGate(const VNTLNativeLiveSessionState& state) {
  // The generation is shifted left by two, leaving the two low bits for the flags: generation 3
  // gives 12 before running and paused are ORed in. Release ordering makes the state written
  // before this store visible to a thread that loads the gate with acquire.
  readerGate_.store(state.runGeneration << 2 | (state.running ? kReaderGateRunning : 0) |
                        (state.paused ? kReaderGatePaused : 0),
                    std::memory_order_release);
}

void VNTLNativeLiveSession::reportHealth() {
  // Without a handler the state lock is not taken at all.
  if (!healthHandler) return;
  auto health = state_.write([](VNTLNativeLiveSessionState& state) { return makeHealthDescriptor(state); });
  healthHandler(std::move(health));
}

void VNTLNativeLiveSession::reportPhase(VNTLNativeLiveSessionPhase phase, const std::string& message,
                                        std::uint64_t runGeneration) {
  if (phaseHandler) phaseHandler(phase, message, runGeneration);
}

std::vector<std::pair<std::string, VNTLNativeAttachedCapture>>
VNTLNativeLiveSession::takeAttachedCaptures(VNTLNativeLiveSessionState& state) {
  std::vector<std::pair<std::string, VNTLNativeAttachedCapture>> taken;
  for (auto& [key, capture] : state.attachedCaptures) {
    capture.registered->store(false, std::memory_order_release);
    taken.emplace_back(key, std::move(capture));
  }
  state.attachedCaptures.clear();
  return taken;
}

void VNTLNativeLiveSession::waitForCaptureQueue() {
  // A sync on the queue one is already running on would never return, so from the capture loop
  // itself this waits for nothing.
  if (!captureQueue_.isCurrent()) captureQueue_.sync([] {});
}

bool VNTLNativeLiveSession::claimHandle(const std::shared_ptr<VNTLNativeLiveCaptureHandle>& handle) {
  // Only the caller that still finds this exact handle in state gets true, so stop, fail and the
  // loop cannot both close one handle.
  return state_.write([&](VNTLNativeLiveSessionState& state) {
    if (!handle || state.handle != handle) return false;
    state.handle.reset();
    return true;
  });
}

void VNTLNativeLiveSession::collectStatisticsAndClose(
    const std::shared_ptr<VNTLNativeLiveCaptureHandle>& handle) {
  if (const auto statistics = handle->statistics()) {
    state_.write([&](VNTLNativeLiveSessionState& state) {
      // Received keeps the larger of the session's own count and the backend's; dropped counts are
      // overwritten by the backend's.
      state.packetsReceived = std::max<std::uint64_t>(state.packetsReceived, statistics->received);
      state.packetsDropped = statistics->dropped;
      state.packetsDroppedByInterface = statistics->droppedByInterface;
    });
  }
  handle->close();
}

// Order matters: the main loop is broken and its queue drained before attached captures stop, and
// the handle is closed only after its loop has ended.
void VNTLNativeLiveSession::shutDownCaptures(
    const std::shared_ptr<VNTLNativeLiveCaptureHandle>& handle,
    std::vector<std::pair<std::string, VNTLNativeAttachedCapture>> attached) {
  if (handle) {
    handle->breakLoop();
    waitForCaptureQueue();
  }
  stopAttachedCaptures(std::move(attached));
  if (handle) collectStatisticsAndClose(handle);
}

// A second start while starting or running succeeds without doing anything; a released session
// returns an error.
std::expected<void, NativeBridgeError> VNTLNativeLiveSession::start() {
  std::shared_ptr<VNTLNativeLiveCaptureHandle> leftoverHandle;
  std::vector<std::pair<std::string, VNTLNativeAttachedCapture>> leftoverAttached;
  std::uint64_t generation = 0;
  bool released = false;
  const bool accepted = state_.write([&](VNTLNativeLiveSessionState& state) {
    released = state.tornDown;
    if (released || state.phase == VNTLNativeLiveSessionPhase::starting ||
        state.phase == VNTLNativeLiveSessionPhase::running) {
      return false;
    }
    state.phase = VNTLNativeLiveSessionPhase::starting;
    // A paused run or a failed one may still hold its handle and attached captures.
    state.running = false;
    state.paused = false;
    leftoverHandle = std::exchange(state.handle, nullptr);
    leftoverAttached = takeAttachedCaptures(state);
    // Each start gets a new generation, carried by its loop and by every phase report of this run.
    generation = ++state.runGeneration;
    publishReaderGate(state);
    return true;
  });
  if (released) return std::unexpected(releasedError());
  if (!accepted) return {};
  reportPhase(VNTLNativeLiveSessionPhase::starting, "Starting capture on " + interfaceIdentifier_ + "...",
              generation);
  // Leftovers of the previous run are shut down outside the lock, before the device is opened
  // again.
  shutDownCaptures(leftoverHandle, std::move(leftoverAttached));

  // Opening may block, so it runs outside the lock; tornDown is therefore checked again before the
  // handle is installed.
  auto opened = captureBackend_->open(interfaceIdentifier_, options_);
  if (!opened) {
    // A failed open leaves the session failed, with no handle, dissection session or status
    // message.
    state_.write([this](VNTLNativeLiveSessionState& state) {
      state.handle.reset();
      state.paused = false;
      state.phase = VNTLNativeLiveSessionPhase::failed;
      state.running = false;
      state.dissectionSession.reset();
      state.statusMessage.reset();
      publishReaderGate(state);
    });
    return std::unexpected(std::move(opened.error()));
  }
  auto handle = std::move(*opened);

  std::shared_ptr<WiresharkEpanSession> dissection;
  std::optional<std::string> status;
  // A factory error does not stop the capture: it runs with a null dissection session and explains
  // why in the status message.
  if (auto made = dissectionSessionFactory_()) {
    dissection = std::move(*made);
    if (disablesWireshark_) {
      status = "Wireshark details are disabled; capture continues with the built-in dissector.";
    }
  } else {
    status = "Wireshark details are unavailable; capture continues with the built-in dissector.";
  }
  // The link-layer type is read outside the lock and stored with the handle below.
  const std::int32_t linkType = handle->linkLayerType();

  const bool installed = state_.write([&](VNTLNativeLiveSessionState& state) {
    // Torn down while the device was being opened: nobody owns this capture any more.
    if (state.tornDown) {
      state.phase = VNTLNativeLiveSessionPhase::stopped;
      return false;
    }
    state.handle = handle;
    state.dissectionSession = std::move(dissection);
    state.hadWorkingDissectionSession = state.dissectionSession != nullptr;
    state.paused = false;
    state.phase = VNTLNativeLiveSessionPhase::running;
    state.running = true;
    // A new run renumbers from 1 and empties the store, so packet IDs of the earlier run are
    // reused; packetEpoch advances here and in clearPackets each time that happens.
    state.packetNumber = 1;
    state.packetStore->removeAll();
    state.packetsReceived = 0;
    state.packetsDropped = 0;
    state.packetsDroppedByInterface = 0;
    state.liveLinkLayerType = linkType;
    state.dnsTCPStreamParser.streams.clear();
    state.statusMessage = std::move(status);
    ++state.packetEpoch;
    publishReaderGate(state);
    return true;
  });
  // The handle never entered state, so nothing else would close it.
  if (!installed) {
    handle->close();
    return std::unexpected(releasedError());
  }
  reportPhase(VNTLNativeLiveSessionPhase::running, "Capture running on " + interfaceIdentifier_ + ".",
              generation);

  // The main loop gets the handle both as its packet source and as the main handle, and no
  // registered flag; attached loops get only a source and a flag.
  LiveCaptureLoop::Setup loop;
  loop.source = handle;
  loop.handle = handle;
  loop.interfaceName = interfaceIdentifier_;
  loop.recordedIdentifier = loop.interfaceName;
  loop.runGeneration = generation;
  // A weak pointer: if the session is gone before the block runs, no loop starts.
  captureQueue_.async([weak = weak_from_this(), loop] {
    if (auto session = weak.lock()) LiveCaptureLoop(*session, loop).run();
  });
  return {};
}

void VNTLNativeLiveSession::pause() {
  std::optional<std::uint64_t> changed;
  state_.write([&](VNTLNativeLiveSessionState& state) {
    // Pause works only from running; the handle stays open and the run generation is unchanged.
    if (state.phase != VNTLNativeLiveSessionPhase::running) return;
    state.paused = true;
    state.phase = VNTLNativeLiveSessionPhase::paused;
    publishReaderGate(state);
    changed = state.runGeneration;
  });
  // Only a real change is reported: the owner takes every phase report as the capture's phase.
  if (!changed) return;
  reportPhase(VNTLNativeLiveSessionPhase::paused, "Capture paused.", *changed);
  // Health is reported on pause only; resume reports just the phase.
  reportHealth();
}

void VNTLNativeLiveSession::resume() {
  std::optional<std::uint64_t> changed;
  state_.write([&](VNTLNativeLiveSessionState& state) {
    if (state.phase != VNTLNativeLiveSessionPhase::paused) return;
    state.paused = false;
    state.phase = VNTLNativeLiveSessionPhase::running;
    publishReaderGate(state);
    changed = state.runGeneration;
  });
  // Resume works only from paused; any other phase returns without a report.
  if (changed) reportPhase(VNTLNativeLiveSessionPhase::running, "Capture resumed.", *changed);
}

void VNTLNativeLiveSession::stop() {
  std::shared_ptr<VNTLNativeLiveCaptureHandle> handle;
  std::uint64_t generation = 0;
  state_.write([&](VNTLNativeLiveSessionState& state) {
    generation = state.runGeneration;
    // Stop works from every phase but stopped; with no main handle the phase goes straight to
    // stopped, yet attached captures and the dissection session are still cleaned up below.
    if (state.phase == VNTLNativeLiveSessionPhase::stopped) return;
    state.running = false;
    state.paused = false;
    publishReaderGate(state);
    // Claimed here, so that a failing loop cannot close it under this stop.
    handle = std::exchange(state.handle, nullptr);
    state.phase = handle ? VNTLNativeLiveSessionPhase::stopping : VNTLNativeLiveSessionPhase::stopped;
  });
  if (handle) {
    reportPhase(VNTLNativeLiveSessionPhase::stopping, "Stopping capture...", generation);
    handle->breakLoop();
    waitForCaptureQueue();
  }
  // Attached captures are taken only after the main loop has ended, so it cannot add any
  // meanwhile.
  stopAttachedCaptures(state_.write([&](VNTLNativeLiveSessionState& state) {
    return takeAttachedCaptures(state);
  }));
  state_.write([](VNTLNativeLiveSessionState& state) {
    // The first pass is finished before the session is dropped, and its result is ignored;
    // hadWorkingDissectionSession stays set, which lets the stopped-capture services rebuild a
    // session from the store.
    if (state.dissectionSession) (void)state.dissectionSession->finishFirstPass();
    state.dissectionSession.reset();
  });
  if (handle) collectStatisticsAndClose(handle);
  // The phase stays stopping until the handle is closed and its statistics are read.
  state_.write([](VNTLNativeLiveSessionState& state) { state.phase = VNTLNativeLiveSessionPhase::stopped; });
  reportHealth();
  reportPhase(VNTLNativeLiveSessionPhase::stopped, "Capture stopped.", generation);
}

void VNTLNativeLiveSession::clearPackets() {
  const auto capturing = [](const VNTLNativeLiveSessionState& state) {
    return state.phase == VNTLNativeLiveSessionPhase::running ||
           state.phase == VNTLNativeLiveSessionPhase::paused;
  };
  // A live session nobody finishes would hold libwireshark from every document: only a capture
  // that goes on gets a new one.
  std::shared_ptr<WiresharkEpanSession> dissection;
  // The factory runs outside the lock; the phase is checked again below because the capture may
  // stop in between.
  if (state_.write([&](VNTLNativeLiveSessionState& state) { return capturing(state); })) {
    if (auto made = dissectionSessionFactory_()) dissection = std::move(*made);
  }
  state_.write([&](VNTLNativeLiveSessionState& state) {
    // A session rebuilt after a stop has seen the packets cleared now: it goes as well.
    if (!capturing(state)) dissection.reset();
    // Everything a run counts starts over; IDs restart at 1 and packetEpoch advances, as in start.
    state.packetNumber = 1;
    state.packetStore->removeAll();
    state.packetsReceived = 0;
    state.packetsDropped = 0;
    state.packetsDroppedByInterface = 0;
    state.dissectionSession = std::move(dissection);
    state.hadWorkingDissectionSession = state.dissectionSession != nullptr;
    state.dnsTCPStreamParser.streams.clear();
    // Without a new session the old status message stays, so the reason for the built-in dissector
    // is still shown.
    if (state.dissectionSession) state.statusMessage.reset();
    ++state.packetEpoch;
  });
}

void VNTLNativeLiveSession::tearDown() {
  std::shared_ptr<VNTLNativeLiveCaptureHandle> handle;
  std::shared_ptr<WiresharkEpanSession> dissection;
  auto attached = state_.write([&](VNTLNativeLiveSessionState& state) {
    // tornDown never goes back to false: start and rebuildDissectionSession refuse from now on.
    state.tornDown = true;
    state.running = false;
    state.paused = false;
    publishReaderGate(state);
    handle = std::exchange(state.handle, nullptr);
    // The phase becomes stopped only when a main handle was held; without one the phase is left as
    // it was.
    if (handle) state.phase = VNTLNativeLiveSessionPhase::stopped;
    dissection = std::exchange(state.dissectionSession, nullptr);
    state.packetStore->removeAll();
    return takeAttachedCaptures(state);
  });
  // Given back before the loops are awaited, so that a capture started next gets it.
  dissection.reset();
  // The main loop is broken before attached captures are stopped, so all end together.
  if (handle) handle->breakLoop();
  stopAttachedCaptures(std::move(attached));
  // The loop drops what waits for its rows, so this lasts one packet's work and one read.
  waitForCaptureQueue();
  // On the capture queue itself the wait above is skipped while that loop is still running, so the
  // handle is not closed from there.
  if (handle && !captureQueue_.isCurrent()) handle->close();
}

// Called with the failing loop's handle: the other loops are broken and that handle is closed only
// if it is still the session's. Attached entries stay in the map until a stop or start takes them.
void VNTLNativeLiveSession::fail(const std::string& message,
                                 const std::shared_ptr<VNTLNativeLiveCaptureHandle>& handle) {
  auto error = makeNativeBridgeError(NativeBridgeErrorKind::captureFailed, message);
  std::vector<std::shared_ptr<VNTLNativeLivePacketSource>> sources;
  const auto generation = state_.write([&](VNTLNativeLiveSessionState& state) {
    state.paused = false;
    state.phase = VNTLNativeLiveSessionPhase::failed;
    state.running = false;
    publishReaderGate(state);
    state.statusMessage = message;
    state.dissectionSession.reset();
    // The failing handle is left out: its own loop is already ending.
    if (state.handle && state.handle != handle) sources.push_back(state.handle);
    for (const auto& [key, capture] : state.attachedCaptures) sources.push_back(capture.source);
    return state.runGeneration;
  });
  // Every other loop ends now rather than at its next packet, which may never come.
  for (const auto& source : sources) source->breakLoop();
  // If a stop already claimed the handle, that stop closes it instead.
  if (claimHandle(handle)) collectStatisticsAndClose(handle);
  if (errorHandler) errorHandler(error);
  reportPhase(VNTLNativeLiveSessionPhase::failed, message, generation);
}

// The built-in row of a packet that libwireshark cannot summarise.
NativeRef<VNTLNativePacketSummaryDescriptor> VNTLNativeLiveSession::fallbackRow(
    const NativePacketRecord& record, std::optional<AnalyzedPacket> analysis) const {
  // Only the summary part of the built-in descriptors is kept; the analysis is passed through, or
  // nullopt when none was made.
  return makeFallbackPacketDescriptors(record, disablesWireshark_, std::move(analysis), false,
                                       std::string(wiresharkUnavailableReason), printEngineLogLine)
      .summary;
}

// Clearing hadWorkingDissectionSession as well keeps a stopped capture from rebuilding a session
// that already failed. The mapped error's message is appended to the status text.
void VNTLNativeLiveSession::dropLiveDissectionSession(VNTLNativeLiveSessionState& state,
                                                      const NativeBridgeError& error) {
  const auto mapped = coreErrorFromBridgeError(error, NetloomCoreError::Code::unavailableFeature);
  state.dissectionSession.reset();
  state.hadWorkingDissectionSession = false;
  state.statusMessage =
      "Wireshark details are unavailable; capture continues with the built-in dissector. " +
      mapped.message;
}

// MARK: - Attached captures

// Captures beside the main one: another libpcap interface or a pcap byte stream, each read by
// its own loop on its own queue into the same numbering, store and handlers.

std::expected<bool, NativeBridgeError> VNTLNativeLiveSession::canAttach(const std::string& key) {
  // Attaching needs running, which stays true while paused. A key equal to the main interface or
  // already attached answers false, which callers take as success with nothing to do.
  const auto answer = state_.write([&](VNTLNativeLiveSessionState& state) -> std::optional<bool> {
    if (!state.running) return std::nullopt;
    return key != interfaceIdentifier_ && !state.attachedCaptures.contains(key);
  });
  if (!answer) {
    return std::unexpected(makeNativeBridgeError(NativeBridgeErrorKind::unusableSource,
                                                 "Start a capture before adding " + key + "."));
  }
  return *answer;
}

std::expected<void, NativeBridgeError> VNTLNativeLiveSession::attachInterface(
    const std::string& device, const std::optional<std::string>& recordedName) {
  auto allowed = canAttach(device);
  if (!allowed) return std::unexpected(std::move(allowed.error()));
  if (!*allowed) return {};
  // The device opens outside the lock; startAttachedCapture checks again that the capture still
  // runs and the key is free.
  auto handle = captureBackend_->open(device, options_);
  if (!handle) return std::unexpected(std::move(handle.error()));
  // The recorded name defaults to the device name.
  startAttachedCapture(std::move(*handle), device, recordedName.value_or(device));
  return {};
}

std::expected<void, NativeBridgeError> VNTLNativeLiveSession::attachStream(
    const std::string& identifier, netloom::platform::UniqueFd fileHandle) {
  auto allowed = canAttach(identifier);
  // Closed before the caller hears of it: its writer must not find the stream still open.
  if (!allowed || !*allowed) fileHandle.reset();
  if (!allowed) return std::unexpected(std::move(allowed.error()));
  if (!*allowed) return {};
  // A stream's identifier serves both as the map key and as the recorded identifier.
  startAttachedCapture(
      std::make_shared<PcapStreamPacketSource>(std::move(fileHandle), options_.readTimeoutMilliseconds),
      identifier, identifier);
  return {};
}

void VNTLNativeLiveSession::startAttachedCapture(std::shared_ptr<VNTLNativeLivePacketSource> source,
                                                 const std::string& key,
                                                 const std::string& recordedIdentifier) {
  // One serial queue per key, named after the key.
  auto queue = std::make_shared<netloom::platform::SerialQueue>(
      "com.quillnet.netloom.Vantler.VNTLNativeLiveSession.capture." + key);
  // Shared with the loop and cleared when the capture is taken, detached or finished.
  auto registered = std::make_shared<std::atomic<bool>>(true);
  const auto generation = state_.write([&](VNTLNativeLiveSessionState& state) -> std::optional<std::uint64_t> {
    // Checked again under the lock: a stop or another attach of the same key may have come after
    // canAttach.
    if (!state.running || state.attachedCaptures.contains(key)) return std::nullopt;
    state.attachedCaptures.emplace(key,
                                   VNTLNativeAttachedCapture{source, queue, recordedIdentifier, registered});
    return state.runGeneration;
  });
  if (!generation) {
    // A capture that could not be registered closes its own source.
    source->close();
    return;
  }
  LiveCaptureLoop::Setup loop;
  loop.source = source;
  loop.interfaceName = key;
  loop.recordedIdentifier = recordedIdentifier;
  loop.runGeneration = *generation;
  loop.registered = std::move(registered);
  // As for the main loop, a weak pointer keeps a queued loop from running after the session is
  // gone.
  queue->async([weak = weak_from_this(), loop] {
    if (auto session = weak.lock()) LiveCaptureLoop(*session, loop).run();
  });
  reportHealth();
}

void VNTLNativeLiveSession::detachCapture(const std::string& key) {
  // An unknown key leaves nothing to stop and reports no health.
  auto removed = state_.write([&](VNTLNativeLiveSessionState& state) {
    std::vector<std::pair<std::string, VNTLNativeAttachedCapture>> taken;
    if (auto found = state.attachedCaptures.extract(key)) {
      found.mapped().registered->store(false, std::memory_order_release);
      taken.emplace_back(key, std::move(found.mapped()));
    }
    return taken;
  });
  if (removed.empty()) return;
  stopAttachedCaptures(std::move(removed));
  reportHealth();
}

// Must run outside the lock, since it writes state_ itself. After the given captures it also waits
// for the queues of streams that ended on their own.
void VNTLNativeLiveSession::stopAttachedCaptures(
    std::vector<std::pair<std::string, VNTLNativeAttachedCapture>> captures) {
  // All are broken before any is awaited, so that they end side by side.
  for (const auto& [key, capture] : captures) capture.source->breakLoop();
  for (const auto& [key, capture] : captures) {
    // On the capture's own queue its reader may still be inside a read: its loop closes the
    // source once the reader has ended.
    if (capture.queue->isCurrent()) continue;
    // The empty sync waits until the loop's queue has drained; only then is the source closed.
    capture.queue->sync([] {});
    capture.source->close();
  }
  const auto finished = state_.write([](VNTLNativeLiveSessionState& state) {
    // The list is taken and emptied in one step, so each finished queue is awaited by one caller
    // only.
    return std::exchange(state.finishedAttachedQueues, {});
  });
  for (const auto& queue : finished) {
    // A queue is never waited on from inside itself.
    if (!queue->isCurrent()) queue->sync([] {});
  }
}

// Called by an attached stream's loop when the stream ends, with an optional message that becomes
// the status text.
void VNTLNativeLiveSession::finishAttachedStreamCapture(
    const std::string& key, const std::shared_ptr<VNTLNativeLivePacketSource>& source,
    const std::optional<std::string>& message) {
  std::optional<VNTLNativeAttachedCapture> removed;
  state_.write([&](VNTLNativeLiveSessionState& state) {
    const auto found = state.attachedCaptures.find(key);
    // The source must match as well as the key, so a newer capture under the same key is not
    // removed by an old loop.
    if (found == state.attachedCaptures.end() || found->second.source != source) return;
    removed = std::move(found->second);
    removed->registered->store(false, std::memory_order_release);
    state.attachedCaptures.erase(found);
    // The queue is kept so a later stopAttachedCaptures waits for this loop to end.
    state.finishedAttachedQueues.push_back(removed->queue);
    if (message) state.statusMessage = message;
  });
  // Whoever removed the entry closes the source; here that is this loop itself.
  if (!removed) return;
  source->close();
  reportHealth();
}

// MARK: - Packet services

// What the host asks of a live capture's stored packets: a packet's detail tree, display
// filters, stream following, fresh summaries of delivered rows and a second dissection after a
// stop. libwireshark is used while the capture has a session; a stopped capture rebuilds one
// over its stored packets where a service needs it.

std::expected<void, NativeBridgeError> VNTLNativeLiveSession::rebuildDissectionSession(
    VNTLNativeLiveSessionState& state, bool keepsFirstPassOpen) {
  // A released capture holds nothing to dissect: no libwireshark session for it.
  if (state.tornDown) return std::unexpected(releasedError());
  // Every stored packet is replayed in store order. Kept open, the session is a live one that can
  // take further packets; otherwise the first pass is finished. On any error the current session
  // is left untouched.
  auto made = makeSession(keepsFirstPassOpen ? WiresharkEpanSessionKind::liveCapture
                                             : WiresharkEpanSessionKind::ordinary);
  if (!made) return std::unexpected(std::move(made.error()));
  auto session = std::move(*made);
  for (const auto& entry : state.packetStore->entries()) {
    auto record = state.packetStore->readRecord(entry);
    if (!record) return std::unexpected(std::move(record.error()));
    if (auto observed = session->observePacket(*record); !observed) {
      return std::unexpected(std::move(observed.error()));
    }
  }
  if (!keepsFirstPassOpen) {
    if (auto finished = session->finishFirstPass(); !finished) return finished;
  }
  state.dissectionSession = std::move(session);
  state.hadWorkingDissectionSession = true;
  return {};
}

std::expected<NativeRef<VNTLNativePacketInspectionDescriptor>, NativeBridgeError>
VNTLNativeLiveSession::inspectPacket(std::uint64_t identifier) {
  // The whole inspection runs under the lock, so no packet is stored or cleared while it is read.
  return state_.write([&](VNTLNativeLiveSessionState& state)
                          -> std::expected<NativeRef<VNTLNativePacketInspectionDescriptor>, NativeBridgeError> {
    auto record = state.packetStore->record(identifier);
    if (!record) return std::unexpected(std::move(record.error()));
    const auto fallback = [&] {
      return makeFallbackPacketDescriptors(*record, disablesWireshark_, std::nullopt, false,
                                           std::string(wiresharkUnavailableReason), printEngineLogLine)
          .inspection;
    };
    // While capturing, any session serves; after a stop it must still have observed this packet,
    // or it is rebuilt.
    const bool stopped = state.phase == VNTLNativeLiveSessionPhase::stopped;
    const bool usable = state.dissectionSession &&
                        (!stopped || state.dissectionSession->canFollowObservedPacket(identifier));
    if (!usable) {
      // Not stopped, or stopped without ever having a working session: the built-in inspection is
      // returned and nothing is rebuilt.
      if (!stopped || !state.hadWorkingDissectionSession) return fallback();
      // A failed rebuild drops the session and clears hadWorkingDissectionSession, so later calls
      // go straight to the built-in inspection.
      if (auto rebuilt = rebuildDissectionSession(state, false); !rebuilt) {
        dropLiveDissectionSession(state, rebuilt.error());
        return fallback();
      }
    }
    // The built-in analysis is combined with libwireshark's byte views and detail nodes in one
    // descriptor.
    const auto analysis = PacketAnalyzer(*record).analyzePacket();
    auto inspection = state.dissectionSession->inspectPacket(*record);
    if (!inspection) {
      dropLiveDissectionSession(state, inspection.error());
      return fallback();
    }
    return makeInspectionDescriptor(*record, analysis, std::move(inspection->byteViews),
                                    std::move(inspection->detailNodes));
  });
}

std::expected<DisplayFilterValidation, NativeBridgeError> VNTLNativeLiveSession::activateDisplayFilter(
    std::string_view expression, std::uint64_t generation) {
  return state_.write([&](VNTLNativeLiveSessionState& state)
                          -> std::expected<DisplayFilterValidation, NativeBridgeError> {
    const bool stopped = state.phase == VNTLNativeLiveSessionPhase::stopped;
    // A stopped capture's session may have been taken over by a document since: it then no
    // longer answers for the stored packets and is rebuilt like a missing one.
    const auto lastStored = state.packetStore->lastIdentifier();
    const bool usable = state.dissectionSession &&
                        (!stopped || !lastStored ||
                         state.dissectionSession->canFollowObservedPacket(*lastStored));
    if (!usable) {
      const bool capturing = state.phase == VNTLNativeLiveSessionPhase::running ||
                             state.phase == VNTLNativeLiveSessionPhase::paused ||
                             state.phase == VNTLNativeLiveSessionPhase::starting;
      // Unlike inspectPacket, a failed rebuild is returned as an error, not answered with a
      // built-in fallback. A capture still starting or running gets a live session with its first
      // pass kept open.
      if (auto rebuilt = rebuildDissectionSession(state, capturing); !rebuilt) {
        return std::unexpected(std::move(rebuilt.error()));
      }
    }
    return state.dissectionSession->activateDisplayFilter(expression, generation);
  });
}

std::expected<DisplayFilterMatchBatch, NativeBridgeError> VNTLNativeLiveSession::evaluateDisplayFilter(
    const std::vector<std::uint64_t>& packetIDs, std::uint64_t generation) {
  // Checked before the lock is taken; 129 IDs are refused outright.
  if (packetIDs.size() > kDisplayFilterBatchLimit) {
    return std::unexpected(makeNativeBridgeError(
        NativeBridgeErrorKind::unavailable, "Display-filter batches are limited to 128 packets."));
  }
  return state_.write([&](VNTLNativeLiveSessionState& state)
                          -> std::expected<DisplayFilterMatchBatch, NativeBridgeError> {
    // No rebuild here: a session has to exist already, for example from activateDisplayFilter.
    if (!state.dissectionSession) {
      return std::unexpected(makeNativeBridgeError(
          NativeBridgeErrorKind::unavailable,
          "Wireshark display-filter evaluation is unavailable for this capture."));
    }
    auto records = state.packetStore->records(packetIDs);
    if (!records) return std::unexpected(std::move(records.error()));
    DisplayFilterMatchBatch batch{generation, {}, {}};
    // Any record error aborts the whole batch; matching IDs are a subset of evaluated ones, both
    // in record order.
    for (const auto& record : *records) {
      auto matched = state.dissectionSession->evaluateDisplayFilter(record, generation);
      if (!matched) return std::unexpected(std::move(matched.error()));
      batch.evaluatedPacketIDs.push_back(record.identifier);
      if (*matched) batch.matchingPacketIDs.push_back(record.identifier);
    }
    return batch;
  });
}

std::expected<FollowStream, NativeBridgeError> VNTLNativeLiveSession::followStream(
    std::uint64_t packetID, std::optional<FollowStreamProtocol> streamProtocol,
    const FollowStreamLimits& limits, const FollowProgress& progress,
    const CancellationTest& isCancelled) {
  // Wraps the optional cancellation test, false when none is given; passed by address, so it must
  // stay alive through both store calls below.
  StoreCancellationQuery storeCancellation = [&] { return isCancelled && isCancelled(); };
  std::shared_ptr<WiresharkEpanSession> live;
  auto snapshot = state_.write([&](VNTLNativeLiveSessionState& state)
                                   -> std::expected<std::shared_ptr<NativeLivePacketDiskSnapshot>, NativeBridgeError> {
    live = state.dissectionSession;
    // Following needs a live session, or a stopped capture that once had a working one.
    if (!live && !(state.phase == VNTLNativeLiveSessionPhase::stopped && state.hadWorkingDissectionSession)) {
      return std::unexpected(
          makeNativeBridgeError(NativeBridgeErrorKind::unavailable,
                                "Wireshark Stream following is unavailable for this capture."));
    }
    // Only the snapshot is taken under the lock; its records are read after the lock is released,
    // within the budget from followInputBudget.
    return state.packetStore->streamSnapshot(packetID, limits.maximumCandidatePacketCount,
                                             &storeCancellation);
  });
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  // The packet list depends on the store's snapshot, so the selected packet has to be found again
  // in what was read.
  auto records = (*snapshot)->readRecords(followInputBudget(limits), &storeCancellation);
  if (!records) return std::unexpected(std::move(records.error()));
  const auto selected = std::find_if(records->begin(), records->end(),
                                     [&](const NativePacketRecord& r) { return r.identifier == packetID; });
  if (selected == records->end()) {
    return std::unexpected(
        makeNativeBridgeError(NativeBridgeErrorKind::notAvailable,
                              "The selected packet is no longer in the live snapshot."));
  }
  const auto count = static_cast<std::int64_t>(records->size());
  const auto through = (*snapshot)->capturedThroughPacketID();
  if (live) {
    // A live session follows over the whole record range, reporting progress from 0 to count.
    auto followed = live->followStream(*selected, streamProtocol, *records, limits, 0, count, progress, isCancelled);
    if (!followed) return std::unexpected(std::move(followed.error()));
    return finishedStream(std::move(*followed), through);
  }

  // Stopped: a session of its own for this stream alone, dropped afterwards.
  if (count > limits.maximumCandidatePacketCount) {
    return std::unexpected(makeNativeBridgeError(
        NativeBridgeErrorKind::unavailable, "This stream has more than " +
                                                std::to_string(limits.maximumCandidatePacketCount) +
                                                " candidate packets."));
  }
  auto made = makeSession(WiresharkEpanSessionKind::streamFollowing);
  if (!made) return std::unexpected(std::move(made.error()));
  auto& session = **made;
  // Progress runs to 2 × count: observing covers the first half and following the second. With
  // 3000 records, observing reports 1, 1024 and 2048 of 6000, and following goes on from 3000.
  for (std::int64_t j = 0; j < count; ++j) {
    if (isCancelled && isCancelled()) {
      return std::unexpected(makeNativeBridgeError(NativeBridgeErrorKind::cancelled,
                                                   "Stream following was cancelled."));
    }
    if (auto observed = session.observePacket((*records)[static_cast<std::size_t>(j)]); !observed) {
      return std::unexpected(std::move(observed.error()));
    }
    const auto done = j + 1;
    if (progress && (j == 0 || done % kFollowProgressInterval == 0 || done == 2 * count)) {
      progress(FollowStreamProgress{done, 2 * count});
    }
  }
  // The first pass must be finished before following.
  if (auto finished = session.finishFirstPass(); !finished) return std::unexpected(std::move(finished.error()));
  auto followed = session.followStream(*selected, streamProtocol, *records, limits, count, 2 * count, progress,
                                       isCancelled);
  if (!followed) return std::unexpected(std::move(followed.error()));
  return finishedStream(std::move(*followed), through);
}

std::expected<std::vector<NativeRef<VNTLNativePacketSummaryDescriptor>>, NativeBridgeError>
VNTLNativeLiveSession::reanalyze(const std::vector<std::uint64_t>& identifiers, bool wiresharkOnly) {
  return state_.write([&](VNTLNativeLiveSessionState& state)
                          -> std::expected<std::vector<NativeRef<VNTLNativePacketSummaryDescriptor>>, NativeBridgeError> {
    std::vector<NativeRef<VNTLNativePacketSummaryDescriptor>> rows;
    // A Wireshark-only request without a session returns an empty list, not an error.
    if (wiresharkOnly && !state.dissectionSession) return rows;
    auto records = state.packetStore->records(identifiers);
    if (!records) return std::unexpected(std::move(records.error()));
    rows.reserve(records->size());
    for (const auto& record : *records) {
      if (auto session = state.dissectionSession) {
        if (auto summary = session->summarizePacket(record)) {
          rows.push_back(makePacketSummaryDescriptor(record, PacketAnalyzer(record).analyzeSummary(), *summary,
                                                     session->streamIdentifier(record.identifier)));
          continue;
        } else {
          // After a summary error the session is gone for every later record. With records a, b, c
          // and b failing, the result is a's libwireshark row plus built-in rows for b and c;
          // Wireshark-only, it is a alone.
          dropLiveDissectionSession(state, summary.error());
        }
      }
      if (wiresharkOnly) break;
      rows.push_back(fallbackRow(record, std::nullopt));
    }
    return rows;
  });
}

std::expected<std::vector<NativeRef<VNTLNativePacketSummaryDescriptor>>, NativeBridgeError>
VNTLNativeLiveSession::reanalyzePackets(const std::vector<std::uint64_t>& identifiers) {
  return reanalyze(identifiers, false);
}

std::expected<std::vector<NativeRef<VNTLNativePacketSummaryUpdateDescriptor>>, NativeBridgeError>
VNTLNativeLiveSession::makeSummaryUpdates(const std::vector<std::uint64_t>& identifiers) {
  // Only Wireshark rows become updates, and each carries just the identifier, protocol and info
  // text.
  auto rows = reanalyze(identifiers, true);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<NativeRef<VNTLNativePacketSummaryUpdateDescriptor>> updates;
  updates.reserve(rows->size());
  for (const auto& row : *rows) {
    updates.push_back(makeNative(
        VNTLNativePacketSummaryUpdateDescriptor{row->identifier, row->protocolSummary, row->infoSummary}));
  }
  return updates;
}

std::expected<bool, NativeBridgeError> VNTLNativeLiveSession::redissect(std::size_t batchSize,
                                                                        const CancellationTest& isCancelled,
                                                                        const SummaryBatchHandler& handler) {
  return state_.write([&](VNTLNativeLiveSessionState& state) -> std::expected<bool, NativeBridgeError> {
    // Only a stopped capture that once had a working session is dissected again; otherwise the
    // answer is false, not an error.
    if (state.phase != VNTLNativeLiveSessionPhase::stopped || !state.hadWorkingDissectionSession) return false;
    const auto cancelled = [&] {
      return std::unexpected(makeNativeBridgeError(NativeBridgeErrorKind::cancelled,
                                                   "Decrypting the capture was cancelled."));
    };
    auto made = makeSession(WiresharkEpanSessionKind::ordinary);
    if (!made) return std::unexpected(std::move(made.error()));
    auto session = std::move(*made);
    auto& store = *state.packetStore;
    for (const auto& entry : store.entries()) {
      auto record = store.readRecord(entry);
      if (!record) return std::unexpected(std::move(record.error()));
      if (isCancelled && isCancelled()) return cancelled();
      if (auto observed = session->observePacket(*record); !observed) {
        return std::unexpected(std::move(observed.error()));
      }
    }
    if (auto finished = session->finishFirstPass(); !finished) return std::unexpected(std::move(finished.error()));
    // Installed before the ownership check, so the new session stays even when the check below
    // fails.
    state.dissectionSession = session;
    state.hadWorkingDissectionSession = true;

    std::uint64_t activations = 0;
    // The activation count is read before and after summarising; a change means another session
    // used libwireshark in between, and the run is refused.
    if (!session->ownsWireshark(&activations)) {
      return std::unexpected(makeNativeBridgeError(NativeBridgeErrorKind::unavailable,
                                                   "Wireshark is busy with a live capture."));
    }
    // A batch size of 0 is taken as 1; 250 packets in batches of 100 reach the handler as 100, 100
    // and 50, all while the lock is held.
    const std::size_t size = std::max<std::size_t>(batchSize, 1);
    std::vector<NativeRef<VNTLNativePacketSummaryDescriptor>> batch;
    batch.reserve(size);
    for (const auto& entry : store.entries()) {
      auto record = store.readRecord(entry);
      if (!record) return std::unexpected(std::move(record.error()));
      if (isCancelled && isCancelled()) return cancelled();
      auto analysis = PacketAnalyzer(*record).analyzeSummary();
      auto summary = session->summarizePacket(*record);
      if (!summary) return std::unexpected(std::move(summary.error()));
      batch.push_back(makePacketSummaryDescriptor(*record, std::move(analysis), *summary,
                                                  session->streamIdentifier(record->identifier)));
      if (batch.size() == size) handler(std::exchange(batch, {}));
    }
    if (!batch.empty()) handler(std::move(batch));
    std::uint64_t activationsAfter = 0;
    if (!session->ownsWireshark(&activationsAfter) || activationsAfter != activations) {
      return std::unexpected(makeNativeBridgeError(
          NativeBridgeErrorKind::unavailable,
          "Another capture used Wireshark while this one was being decrypted."));
    }
    return true;
  });
}

}  // namespace vantler
