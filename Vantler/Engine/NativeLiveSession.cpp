/*
 * VNTLNativeLiveSession runs one live capture on one interface. start opens a handle through the
 * capture backend outside the lock, installs it with a dissection session into state_, and posts a
 * CaptureLoop to the serial captureQueue_. pause and resume only flip flags and republish
 * readerGate_. stop, tearDown and fail each take the handle out of state under the lock, break its
 * loop, wait on captureQueue_ where they can, and then read statistics and close it. State changes
 * go through state_.write, while the health, phase and error handlers are called outside it, and
 * runGeneration tags each run's phase reports.
 */
#include "Vantler/Engine/NativeLiveSession.hpp"

#include <algorithm>

#include "Vantler/Dissection/WiresharkCriticalExceptionLogger.hpp"

namespace vantler {
namespace {

std::expected<std::shared_ptr<WiresharkEpanSession>, NativeBridgeError> makeLiveDissectionSession() {
  return WiresharkEpanSession::create(false, WiresharkEpanSessionKind::liveCapture,
                                      sharedCriticalExceptionLogger());
}

}  // namespace

// start returns this error once the session is torn down, including when the teardown lands while
// the device is being opened.
NativeBridgeError VNTLNativeLiveSession::releasedError() {
  return makeNativeBridgeError(NativeBridgeErrorKind::captureFailed,
                               "This capture session was released.");
}

// The session is owned by a shared_ptr because its queued work captures weak_from_this().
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

// The packet store is created once here and owned by the state; later runs only empty it with
// removeAll.
VNTLNativeLiveSessionState VNTLNativeLiveSession::makeInitialState(
    const std::optional<std::filesystem::path>& storeDirectory) {
  VNTLNativeLiveSessionState state;
  state.packetStore = std::make_unique<NativeLivePacketDiskStore>(storeDirectory);
  return state;
}

// The total is received plus dropped, so 90 received and 10 dropped give 100. A status override
// replaces the state's message, and the attached list holds only the capture keys.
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

// runGeneration is shifted left by two and the low bits carry the running and paused flags, so
// generation 3 while running gives 12 | kReaderGateRunning. The release store lets a reader that
// loads with acquire see the state written before it.
void VNTLNativeLiveSession::publishReaderGate(const VNTLNativeLiveSessionState& state) {
  readerGate_.store(state.runGeneration << 2 | (state.running ? kReaderGateRunning : 0) |
                        (state.paused ? kReaderGatePaused : 0),
                    std::memory_order_release);
}

// The descriptor is built under the lock, but the handler runs after the lock is released.
void VNTLNativeLiveSession::reportHealth() {
  if (!healthHandler) return;
  auto health = state_.write([](VNTLNativeLiveSessionState& state) { return makeHealthDescriptor(state); });
  healthHandler(std::move(health));
}

void VNTLNativeLiveSession::reportPhase(VNTLNativeLiveSessionPhase phase, const std::string& message,
                                        std::uint64_t runGeneration) {
  if (phaseHandler) phaseHandler(phase, message, runGeneration);
}

// Each capture's registered flag is cleared before it is moved out, and the map is left empty; the
// caller stops the captures outside the lock.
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

// An empty sync returns only after all work queued before it, the running capture loop included,
// has finished. It is skipped on captureQueue_ itself, where a sync would wait on its own block.
void VNTLNativeLiveSession::waitForCaptureQueue() {
  if (!captureQueue_.isCurrent()) captureQueue_.sync([] {});
}

// Only the caller that still finds this handle in state gets true, so only one of stop and fail
// closes it.
bool VNTLNativeLiveSession::claimHandle(const std::shared_ptr<VNTLNativeLiveCaptureHandle>& handle) {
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
      // Received keeps the larger count, so a higher count already in state is never lowered; the
      // dropped counts are replaced.
      state.packetsReceived = std::max<std::uint64_t>(state.packetsReceived, statistics->received);
      state.packetsDropped = statistics->dropped;
      state.packetsDroppedByInterface = statistics->droppedByInterface;
    });
  }
  handle->close();
}

// The loop is broken and awaited before the attached captures stop, and statistics are read last,
// just before close.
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

// A second start while starting or running returns success and does nothing; only a torn-down
// session gives an error.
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
    // Leftovers are taken under the lock and shut down after it, because shutting down blocks on
    // captureQueue_.
    leftoverHandle = std::exchange(state.handle, nullptr);
    leftoverAttached = takeAttachedCaptures(state);
    // Each start gets a new generation, which tags its phase reports and its CaptureLoop.
    generation = ++state.runGeneration;
    publishReaderGate(state);
    return true;
  });
  if (released) return std::unexpected(releasedError());
  if (!accepted) return {};
  reportPhase(VNTLNativeLiveSessionPhase::starting, "Starting capture on " + interfaceIdentifier_ + "...",
              generation);
  shutDownCaptures(leftoverHandle, std::move(leftoverAttached));

  // Opening the device happens outside the lock, so stop, pause and tearDown are not held up by a
  // slow open.
  auto opened = captureBackend_->open(interfaceIdentifier_, options_);
  // A failed open leaves the session in failed with no handle and no dissection session, and
  // passes the backend's error through.
  if (!opened) {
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
  // A factory that fails does not fail the start; the capture goes on with a status message
  // instead.
  if (auto made = dissectionSessionFactory_()) {
    dissection = std::move(*made);
    if (disablesWireshark_) {
      status = "Wireshark details are disabled; capture continues with the built-in dissector.";
    }
  } else {
    status = "Wireshark details are unavailable; capture continues with the built-in dissector.";
  }
  const std::int32_t linkType = handle->linkLayerType();

  // Installing resets the run: packet numbers restart at 1, the store and counters are emptied,
  // and packetEpoch moves on.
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
  // No state holds this handle, so it is closed here before the error is returned.
  if (!installed) {
    handle->close();
    return std::unexpected(releasedError());
  }
  reportPhase(VNTLNativeLiveSessionPhase::running, "Capture running on " + interfaceIdentifier_ + ".",
              generation);

  // The loop reads from the same handle it records as its own handle, and its recorded identifier
  // is the interface name.
  auto loop = std::make_shared<CaptureLoop>();
  loop->source = handle;
  loop->handle = handle;
  loop->interfaceName = interfaceIdentifier_;
  loop->recordedIdentifier = loop->interfaceName;
  loop->runGeneration = generation;
  // The loop holds only a weak pointer, so a queued loop does not keep the session alive.
  captureQueue_.async([weak = weak_from_this(), loop] {
    if (auto session = weak.lock()) session->runCaptureLoop(*loop);
  });
  return {};
}

// Only a running capture pauses; any other phase leaves changed empty.
void VNTLNativeLiveSession::pause() {
  std::optional<std::uint64_t> changed;
  state_.write([&](VNTLNativeLiveSessionState& state) {
    if (state.phase != VNTLNativeLiveSessionPhase::running) return;
    state.paused = true;
    state.phase = VNTLNativeLiveSessionPhase::paused;
    publishReaderGate(state);
    changed = state.runGeneration;
  });
  // Only a real change is reported: the owner takes every phase report as the capture's phase.
  if (!changed) return;
  reportPhase(VNTLNativeLiveSessionPhase::paused, "Capture paused.", *changed);
  // Health is reported on pause; resume sends only the phase report.
  reportHealth();
}

// Only a paused capture resumes; the loop keeps its handle throughout, since only the reader gate
// changes.
void VNTLNativeLiveSession::resume() {
  std::optional<std::uint64_t> changed;
  state_.write([&](VNTLNativeLiveSessionState& state) {
    if (state.phase != VNTLNativeLiveSessionPhase::paused) return;
    state.paused = false;
    state.phase = VNTLNativeLiveSessionPhase::running;
    publishReaderGate(state);
    changed = state.runGeneration;
  });
  if (changed) reportPhase(VNTLNativeLiveSessionPhase::running, "Capture resumed.", *changed);
}

// Without a handle, the phase goes straight to stopped and no stopping report is sent.
void VNTLNativeLiveSession::stop() {
  std::shared_ptr<VNTLNativeLiveCaptureHandle> handle;
  std::uint64_t generation = 0;
  state_.write([&](VNTLNativeLiveSessionState& state) {
    generation = state.runGeneration;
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
  // Attached captures are taken only after the main loop has been awaited.
  stopAttachedCaptures(state_.write([&](VNTLNativeLiveSessionState& state) {
    return takeAttachedCaptures(state);
  }));
  state_.write([](VNTLNativeLiveSessionState& state) {
    // finishFirstPass is called for its effect; its result is not used.
    if (state.dissectionSession) (void)state.dissectionSession->finishFirstPass();
    state.dissectionSession.reset();
  });
  if (handle) collectStatisticsAndClose(handle);
  // The phase becomes stopped only after statistics have been read and the handle closed.
  state_.write([](VNTLNativeLiveSessionState& state) { state.phase = VNTLNativeLiveSessionPhase::stopped; });
  reportHealth();
  reportPhase(VNTLNativeLiveSessionPhase::stopped, "Capture stopped.", generation);
}

// clearPackets empties the store and counters in any phase and swaps in a fresh dissection session
// only while capturing.
void VNTLNativeLiveSession::clearPackets() {
  const auto capturing = [](const VNTLNativeLiveSessionState& state) {
    return state.phase == VNTLNativeLiveSessionPhase::running ||
           state.phase == VNTLNativeLiveSessionPhase::paused;
  };
  // A live session nobody finishes would hold libwireshark from every document: only a capture
  // that goes on gets a new one.
  std::shared_ptr<WiresharkEpanSession> dissection;
  // The factory runs outside the lock; the phase is checked again afterwards because it can change
  // in between.
  if (state_.write([&](VNTLNativeLiveSessionState& state) { return capturing(state); })) {
    if (auto made = dissectionSessionFactory_()) dissection = std::move(*made);
  }
  state_.write([&](VNTLNativeLiveSessionState& state) {
    // A session rebuilt after a stop has seen the packets cleared now: it goes as well.
    if (!capturing(state)) dissection.reset();
    state.packetNumber = 1;
    state.packetStore->removeAll();
    state.packetsReceived = 0;
    state.packetsDropped = 0;
    state.packetsDroppedByInterface = 0;
    state.dissectionSession = std::move(dissection);
    state.hadWorkingDissectionSession = state.dissectionSession != nullptr;
    state.dnsTCPStreamParser.streams.clear();
    if (state.dissectionSession) state.statusMessage.reset();
    ++state.packetEpoch;
  });
}

// tornDown makes later starts fail, and an open already under way finds it and closes its handle.
void VNTLNativeLiveSession::tearDown() {
  std::shared_ptr<VNTLNativeLiveCaptureHandle> handle;
  std::shared_ptr<WiresharkEpanSession> dissection;
  auto attached = state_.write([&](VNTLNativeLiveSessionState& state) {
    state.tornDown = true;
    state.running = false;
    state.paused = false;
    publishReaderGate(state);
    handle = std::exchange(state.handle, nullptr);
    // The phase is set to stopped only when a handle was held; otherwise it is left as it was.
    if (handle) state.phase = VNTLNativeLiveSessionPhase::stopped;
    dissection = std::exchange(state.dissectionSession, nullptr);
    state.packetStore->removeAll();
    return takeAttachedCaptures(state);
  });
  // Given back before the loops are awaited, so that a capture started next gets it.
  dissection.reset();
  if (handle) handle->breakLoop();
  stopAttachedCaptures(std::move(attached));
  // The loop drops what waits for its rows, so this lasts one packet's work and one read.
  waitForCaptureQueue();
  // Called on captureQueue_ itself, teardown breaks the loop but does not close the handle here.
  if (handle && !captureQueue_.isCurrent()) handle->close();
}

// handle is the one whose loop failed; other sources still in state have their loops broken.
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
    if (state.handle && state.handle != handle) sources.push_back(state.handle);
    for (const auto& [key, capture] : state.attachedCaptures) sources.push_back(capture.source);
    return state.runGeneration;
  });
  // Every other loop ends now rather than at its next packet, which may never come.
  for (const auto& source : sources) source->breakLoop();
  // If stop already took the handle, claimHandle fails and fail leaves the closing to stop.
  if (claimHandle(handle)) collectStatisticsAndClose(handle);
  if (errorHandler) errorHandler(error);
  reportPhase(VNTLNativeLiveSessionPhase::failed, message, generation);
}

}  // namespace vantler
