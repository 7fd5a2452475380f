/*
 * Decides which NetloomWiresharkSession holds libwireshark's epan session. It builds the owner's
 * frame storage, epan session, first-pass dissector and TCP/UDP index taps, and tears them down
 * when another session takes over, a step fails or the host releases the session. The global
 * activeSession names the owner, and ownershipGeneration grows on every activation, release and
 * destroy so lock-free readers can see a change. The extern "C" entry points take the API mutex
 * and then the session mutex before they call the Locked helpers.
 * NetloomWiresharkSessionIsAvailable and NetloomWiresharkSessionUnavailableReason take only the
 * session mutex.
 */
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

#include <epan/tap.h>

#include "Platform/LargePages.hpp"
#include "Platform/MemoryTrim.hpp"
#include "Vantler/Dissection/WiresharkInternal.hpp"

namespace vantler::wireshark {

// The session that currently owns libwireshark, or null. ownsWiresharkLocked compares against it,
// and release and destroy clear it when it names their session.
NetloomWiresharkSession* activeSession = nullptr;
// Incremented with release order on each activation, release and destroy.
// NetloomWiresharkOwnershipGeneration reads it with acquire order and no lock.
std::atomic<std::uint64_t> ownershipGeneration{0};
// Counts non-disabled sessions that were created and not yet deleted, including sessions left
// alive at process exit. It only changes under the API mutex.
std::uint64_t existingSessionCount = 0;
// Counts successful epan_new calls over the life of the process.
std::uint64_t createdEpanSessionCount = 0;

// Tap callbacks of the first pass (WiresharkFirstPass.cpp).
tap_packet_status indexTCPPacket(void* tapData, packet_info* pinfo, epan_dissect_t*,
                                 const void* data, tap_flags_t);
tap_packet_status indexUDPPacket(void* tapData, packet_info* pinfo, epan_dissect_t*,
                                 const void* data, tap_flags_t);

namespace {

// Bundles the two objects whose freeing goes through libwireshark, so they can be moved out of a
// session and freed together.
struct WiresharkSessionResources {
  epan_t* epanSession = nullptr;
  std::unique_ptr<packet_provider_data> provider;
};

// Frees the epan session before the frame storage and skips whichever is absent. Each step runs
// under CatchWiresharkException, and the exceptions raised are returned for the caller to record.
// The provider, taken by value, is destroyed on return.
std::vector<WiresharkCriticalException> FreeWiresharkSessionResources(
    WiresharkSessionResources resources) {
  std::vector<WiresharkCriticalException> raised;
  if (resources.epanSession != nullptr) {
    epan_t* epan = resources.epanSession;
    auto body = [epan] { epan_free(epan); };
    if (auto exception = CatchWiresharkException("freeing Wireshark session", std::nullopt, body))
      raised.push_back(std::move(*exception));
  }
  if (resources.provider && resources.provider->frames != nullptr) {
    // Nulls the provider's pointer before freeing, so the provider never points at freed storage.
    frame_data_sequence* frames = std::exchange(resources.provider->frames, nullptr);
    auto body = [frames] { free_frame_data_sequence(frames); };
    if (auto exception =
            CatchWiresharkException("freeing Wireshark frame storage", std::nullopt, body))
      raised.push_back(std::move(*exception));
  }
  return raised;
}

void recordCriticalExceptionsLocked(NetloomWiresharkSession& session,
                                    std::vector<WiresharkCriticalException> exceptions) {
  for (auto& exception : exceptions)
    recordCriticalExceptionLocked(session, std::move(exception), false);
}

// Registers a listener with no filter and only a packet callback. On failure it uses Wireshark's
// error text, or fallbackReason when that text is empty. It then frees the GString, releases all
// of the session's resources with the first pass marked finished, and returns false.
bool registerIndexTapLocked(NetloomWiresharkSession& session, const char* tapName, void* tapData,
                            tap_packet_cb callback, const char* fallbackReason) {
  GString* error =
      register_tap_listener(tapName, tapData, nullptr, 0, nullptr, callback, nullptr, nullptr);
  if (error == nullptr) return true;
  std::string reason = error->len > 0 ? std::string(error->str, error->len) : fallbackReason;
  g_string_free(error, TRUE);
  releaseWiresharkResourcesLocked(session, reason, true);
  return false;
}

// Frame numbers start at 1, so each frame-indexed table holds one more.
void reserveFrameStateLocked(NetloomWiresharkSession& session) {
  const std::uint64_t count = session.expectedPackets;
  // Skips reservation when the count is unknown (0) or when count + 1 would not fit in 32 bits.
  // For example, 0xFFFFFFFF expected packets would need 0x100000000 frame slots.
  if (count == 0 || count >= 0xFFFFFFFFull) return;
  try {
    // Each table of a large file is megabytes written front to back: large pages spare the
    // loading thread a fault every 4 KiB.
    session.packetFrames.reserve(count, true);
    session.packetStreams.reserve(count, true);
    session.framePackets.reserve(count + 1);
    session.frameStreams.reserve(count + 1);
    session.dissectedFrames.reserve(count + 1);
    // Only the two frame-indexed uint64 tables get the large-page advice, sized from each table's
    // reserved capacity.
    for (const auto* table : {&session.framePackets, &session.frameStreams})
      netloom::platform::adviseLargePages(table->data(), table->capacity() * sizeof(std::uint64_t));
  } catch (const std::bad_alloc&) {
    // Only a hint: the tables grow as packets come instead.
  }
}

// The previous owner gives libwireshark up under its own session mutex as well. Two session
// mutexes are always taken in address order, the acquirer's own let go for a moment when it
// comes second: sessions handing libwireshark back and forth would otherwise take them in both
// orders, which a lock-order checker reports although the API mutex, held throughout, rules the
// deadlock out. Only the calls that take a session mutex alone can slip into that moment, and
// they find this session as it was before the call.
void releasePreviousOwnerLocked(NetloomWiresharkSession& session,
                                NetloomWiresharkSession& previous, const std::string& reason) {
  // std::less gives a total order over pointers to unrelated objects, which the built-in < does
  // not guarantee.
  const bool previousFirst = std::less<>{}(&previous, &session);
  // When the previous owner has the lower address, this session's mutex is dropped, the previous
  // one taken and this one retaken, so the lower address is always locked first.
  if (previousFirst) session.mutex.unlock();
  std::lock_guard previousLock(previous.mutex);
  if (previousFirst) session.mutex.lock();
  // The previous owner is released without marking its first pass finished, and the reason is what
  // its host will report.
  releaseWiresharkResourcesLocked(previous, reason, false);
}

// Acquires libwireshark for the session. It refuses when a live session owns it and otherwise
// evicts the previous owner. It then creates, in order, frame storage, the epan session,
// decryption secrets, the first-pass dissector and both index taps. Any failure returns false with
// the session's unavailableReason set. Only full success makes the session activeSession.
bool initializeWiresharkResourcesLocked(NetloomWiresharkSession& session) {
  NetloomWiresharkSession* previous = activeSession;
  if (previous != nullptr && previous != &session) {
    // A live owner is never evicted; the requesting session falls back to the built-in dissector
    // instead.
    if (previous->isLive) {
      session.unavailableReason =
          "Wireshark is busy with another capture; this packet uses the built-in fallback "
          "dissector.";
      return false;
    }
    releasePreviousOwnerLocked(
        session, *previous,
        session.isLive
            ? "Wireshark details were released because a live capture started."
            : "Wireshark details were released because another offline capture became active.");
  }

  auto provider = std::make_unique<packet_provider_data>();
  frame_data_sequence* frames = nullptr;
  auto createFrames = [&frames] { frames = new_frame_data_sequence(); };
  if (auto exception =
          CatchWiresharkException("creating Wireshark frame storage", std::nullopt, createFrames)) {
    provider.reset();
    failWithCriticalExceptionLocked(session, std::move(*exception));
    return false;
  }
  if (frames == nullptr) {
    session.unavailableReason = "Wireshark frame storage could not be created.";
    return false;
  }
  provider->frames = frames;

  epan_t* epan = nullptr;
  packet_provider_data* providerPointer = provider.get();
  auto createEpan = [&epan, providerPointer] {
    epan = epan_new(providerPointer, &kPacketProviderFuncs);
  };
  auto exception = CatchWiresharkException("creating Wireshark session", std::nullopt, createEpan);
  if (exception || epan == nullptr) {
    if (exception) recordCriticalExceptionLocked(session, std::move(*exception), true);
    // The session's own fields are not set yet, so the provider and its frames are freed directly
    // before the general release.
    recordCriticalExceptionsLocked(session,
                                   FreeWiresharkSessionResources({nullptr, std::move(provider)}));
    if (!exception) session.unavailableReason = "Wireshark session could not be created.";
    // Copied because releaseWiresharkResourcesLocked takes the reason by const reference and
    // assigns unavailableReason from it; passing the member itself would alias it.
    const std::string reason = session.unavailableReason;
    releaseWiresharkResourcesLocked(session, reason, true);
    return false;
  }
  // From here the session holds the epan session, so later failures free everything through the
  // release path.
  ++createdEpanSessionCount;
  session.epanSession = epan;
  session.provider = std::move(provider);

  // The key log and the stored secrets are applied to each new epan session, so a session that
  // regains ownership gets its secrets back.
  ApplyTLSKeyLogFileLocked();
  for (const auto& [type, bytes] : session.decryptionSecrets)
    loadDecryptionSecretsLocked(session, type, bytes);

  epan_dissect_t* dissector = nullptr;
  // FALSE, FALSE asks for no protocol tree; the first pass works through the taps and frame state
  // alone.
  auto createDissector = [&dissector, epan] { dissector = epan_dissect_new(epan, FALSE, FALSE); };
  if (auto failure = CatchWiresharkException("creating Wireshark first-pass dissector",
                                             std::nullopt, createDissector)) {
    failWithCriticalExceptionLocked(session, std::move(*failure));
    return false;
  }
  if (dissector == nullptr) {
    releaseWiresharkResourcesLocked(session, "Wireshark could not allocate a first-pass dissector.",
                                    true);
    return false;
  }
  session.firstPassDissector = dissector;

  // The TCP listener's data is the session and the UDP listener's is udpTapOwner, which points
  // back to it. With two distinct data pointers, remove_tap_listener can remove each listener
  // separately.
  if (!registerIndexTapLocked(session, "tcp", &session, indexTCPPacket,
                              "Wireshark stream indexing is unavailable."))
    return false;
  // The flags are set only after registration succeeds, so release removes only the taps that
  // exist.
  session.tcpIndexTapRegistered = true;
  if (!registerIndexTapLocked(session, "udp", &session.udpTapOwner, indexUDPPacket,
                              "Wireshark UDP stream indexing is unavailable."))
    return false;
  session.udpIndexTapRegistered = true;

  // Ownership is recorded only once every step has succeeded.
  activeSession = &session;
  session.activationCount += 1;
  ownershipGeneration.fetch_add(1, std::memory_order_release);
  resetActiveFrameStateLocked(session);
  // The new epan session numbers streams afresh: identifiers from an earlier one would name
  // other conversations.
  session.packetStreams.clear();
  session.firstPassFinished = false;
  // Runs after the reset above, which clears these tables.
  reserveFrameStateLocked(session);
  return true;
}

// True while any object allocated through libwireshark remains, even when epanSession is already
// null.
bool holdsWiresharkObjectsLocked(const NetloomWiresharkSession& session) {
  return session.epanSession != nullptr || session.provider ||
         session.firstPassDissector != nullptr || session.firstPassTreeDissector != nullptr ||
         session.summaryDissector != nullptr || session.serverNameDissector != nullptr;
}

}  // namespace

// A session evicted by another has lost its epan session, so it fails here as well as on the
// activeSession check.
bool ownsWiresharkLocked(const NetloomWiresharkSession& session) {
  return session.epanSession != nullptr && session.provider && session.provider->frames &&
         activeSession == &session;
}

// Returns true when the session already owns libwireshark or acquires it now. Disabled sessions,
// process exit and an unavailable runtime return false without touching ownership.
// unavailableReason is cleared only on a fresh acquisition.
bool ensureActiveSessionLocked(NetloomWiresharkSession& session) {
  if (session.isDisabled) return false;
  if (WiresharkClosedForExit()) {
    session.unavailableReason = kExitingReason;
    return false;
  }
  WiresharkRuntime& runtime = WiresharkRuntime::shared(session.configurationDirectory.c_str());
  session.runtimeAvailable = runtime.isAvailable;
  if (!runtime.isAvailable) {
    session.unavailableReason = runtime.unavailableReason;
    return false;
  }
  if (ownsWiresharkLocked(session)) return true;
  if (!initializeWiresharkResourcesLocked(session)) return false;
  session.unavailableReason.clear();
  return true;
}

// Clears the state tied to one ownership. The provider's frame pointers are nulled because they
// point into frame storage or at referenceFrameCopy, both of which are reset or freed.
void resetActiveFrameStateLocked(NetloomWiresharkSession& session) {
  session.observedFrameCount = 0;
  session.dissectedFrames.clear();
  session.tlsOpeningFrames.clear();
  session.tlsStreams = {};
  session.packetFrames.clear();
  session.framePackets.clear();
  session.frameStreams.clear();
  session.pendingFrameStreamUpdates.clear();
  session.pendingStreamIndexUpdates.clear();
  session.firstPassRunning = false;
  session.lastObservedColumns.reset();
  session.elapsedTime = nstime_t{};
  session.referenceFrameCopy = frame_data{};
  session.cumulativeBytes = 0;
  if (session.provider) {
    session.provider->referenceFrame = nullptr;
    session.provider->previousDisplayedFrame = nullptr;
    session.provider->previousCapturedFrame = nullptr;
  }
}

// Tears down filter and follow state, taps, ownership, the second-pass dissectors and columns, the
// first-pass dissectors, then the epan session and frames. An exception in one step is recorded
// and the rest still run. An empty reason keeps the earlier unavailableReason.
void releaseWiresharkResourcesLocked(NetloomWiresharkSession& session, const std::string& reason,
                                     bool finishFirstPass) {
  clearActiveDisplayFilterLocked(session);
  cancelFollowLocked(session);
  if (session.tcpIndexTapRegistered) {
    NetloomWiresharkSession* tapData = &session;
    auto body = [tapData] { remove_tap_listener(tapData); };
    if (auto exception =
            CatchWiresharkException("removing Wireshark stream index listener", std::nullopt, body))
      recordCriticalExceptionLocked(session, std::move(*exception), false);
    session.tcpIndexTapRegistered = false;
  }
  if (session.udpIndexTapRegistered) {
    NetloomWiresharkUDPTapOwner* tapData = &session.udpTapOwner;
    auto body = [tapData] { remove_tap_listener(tapData); };
    if (auto exception = CatchWiresharkException("removing Wireshark UDP stream index listener",
                                                 std::nullopt, body))
      recordCriticalExceptionLocked(session, std::move(*exception), false);
    session.udpIndexTapRegistered = false;
  }
  // Ownership is dropped before any dissector is freed.
  if (activeSession == &session) activeSession = nullptr;
  for (epan_dissect_t** holder : {&session.summaryDissector, &session.serverNameDissector})
    if (auto exception =
            FreeEpanDissect(*holder, "freeing Wireshark second-pass dissector", std::nullopt))
      recordCriticalExceptionLocked(session, std::move(*exception), false);
  session.summaryColumns.reset();
  session.observationColumns.reset();
  for (epan_dissect_t** holder : {&session.firstPassDissector, &session.firstPassTreeDissector})
    if (auto exception =
            FreeEpanDissect(*holder, "freeing Wireshark first-pass dissector", std::nullopt))
      recordCriticalExceptionLocked(session, std::move(*exception), false);
  // Moves both objects out so the session's fields are null before libwireshark frees them.
  WiresharkSessionResources resources{std::exchange(session.epanSession, nullptr),
                                      std::move(session.provider)};
  session.provider.reset();
  if (!reason.empty()) session.unavailableReason = reason;
  recordCriticalExceptionsLocked(session, FreeWiresharkSessionResources(std::move(resources)));
  resetActiveFrameStateLocked(session);
  if (finishFirstPass) session.firstPassFinished = true;
  // Bumped even when this session was not the owner.
  ownershipGeneration.fetch_add(1, std::memory_order_release);
}

}  // namespace vantler::wireshark

// explicit_bzero wipes each secret in place so its bytes are not left in freed memory.
NetloomWiresharkSession::~NetloomWiresharkSession() {
  for (auto& secret : decryptionSecrets) explicit_bzero(secret.second.data(), secret.second.size());
}

using namespace vantler::wireshark;

extern "C" {

// Starts the shared runtime ahead of any session; a null directory becomes an empty one.
void NetloomWiresharkRuntimeStart(const char* configurationDirectory) {
  (void)WiresharkRuntime::shared(configurationDirectory ? configurationDirectory : "");
}

// Returns null only when allocation fails. A disabled session returns without touching the runtime
// or the counters. Otherwise the session copies the runtime's availability, reason and critical
// exceptions and tries to acquire libwireshark; a failed acquisition still returns the session,
// with the reason set.
NetloomWiresharkSession* NetloomWiresharkSessionCreate(bool disabled, bool live,
                                                       const char* configurationDirectory) {
  auto* session = new (std::nothrow) NetloomWiresharkSession;
  if (session == nullptr) return nullptr;
  session->configurationDirectory = configurationDirectory ? configurationDirectory : "";
  session->isLive = live;
  // Lets the UDP tap callback, which receives udpTapOwner, reach its session.
  session->udpTapOwner.session = session;
  if (disabled) {
    session->isDisabled = true;
    session->unavailableReason = "Wireshark libwireshark backend is disabled for this capture.";
    session->firstPassFinished = true;
    return session;
  }
  WiresharkRuntime& runtime = WiresharkRuntime::shared(session->configurationDirectory.c_str());
  std::lock_guard apiLock(WiresharkAPIMutex());
  ++existingSessionCount;
  session->runtimeAvailable = runtime.isAvailable;
  session->unavailableReason = runtime.unavailableReason;
  for (const auto& exception : runtime.criticalExceptions)
    session->criticalExceptions.push_back(exception);
  if (session->runtimeAvailable) {
    std::lock_guard sessionLock(session->mutex);
    (void)ensureActiveSessionLocked(*session);
  }
  return session;
}

// Does nothing for null, for a session holding nothing, or once Wireshark has closed for exit. The
// empty reason keeps the session's earlier reason.
void NetloomWiresharkSessionReleaseResources(NetloomWiresharkSession* session) {
  if (session == nullptr) return;
  std::lock_guard apiLock(WiresharkAPIMutex());
  std::lock_guard sessionLock(session->mutex);
  // Once the process exits, what the session holds stays with it (see Destroy).
  if (!holdsWiresharkObjectsLocked(*session) || WiresharkClosedForExit()) return;
  releaseWiresharkResourcesLocked(*session, "", false);
}

void NetloomWiresharkSessionDestroy(NetloomWiresharkSession* session) {
  if (session == nullptr) return;
  NetloomWiresharkSessionReleaseResources(session);
  bool leftToTheSystem = false;
  {
    // No other thread may still be inside the session; taking both locks once makes sure the
    // last caller has left.
    std::lock_guard apiLock(WiresharkAPIMutex());
    std::lock_guard sessionLock(session->mutex);
    // Needed when release was skipped at exit, leaving activeSession pointing here.
    if (activeSession == session) activeSession = nullptr;
    ownershipGeneration.fetch_add(1, std::memory_order_release);
    // Still holding libwireshark's objects, it was kept from releasing them by the process's
    // exit: deleting it would free them through libwireshark, so it goes with the process, and
    // still counts, since its epan session keeps libwireshark from being cleaned up.
    leftToTheSystem = holdsWiresharkObjectsLocked(*session);
    // Disabled sessions were never counted in Create.
    if (!session->isDisabled && !leftToTheSystem) --existingSessionCount;
  }
  if (leftToTheSystem) return;
  delete session;
  // A session of a large capture frees hundreds of megabytes that the allocator would keep for
  // the life of the process; hand them back to the system.
  netloom::platform::trimFreedMemorySoon();
}

bool NetloomWiresharkSessionIsAvailable(NetloomWiresharkSession* session) {
  if (session == nullptr) return false;
  std::lock_guard lock(session->mutex);
  return session->runtimeAvailable && !session->isDisabled;
}

char* NetloomWiresharkSessionUnavailableReason(NetloomWiresharkSession* session) {
  if (session == nullptr) return DuplicateText(kInitialUnavailableReason);
  std::lock_guard lock(session->mutex);
  return DuplicateText(session->unavailableReason.empty() ? kInitialUnavailableReason
                                                          : session->unavailableReason);
}

uint64_t NetloomWiresharkCreatedEpanSessionCount(void) {
  std::lock_guard apiLock(WiresharkAPIMutex());
  return createdEpanSessionCount;
}

bool NetloomWiresharkClosedForExit(void) { return WiresharkClosedForExit(); }

// Reserves at once only when the session owns libwireshark and has observed no frame. Otherwise
// the count waits for the next acquisition, which reserves from it.
void NetloomWiresharkSessionExpectPackets(NetloomWiresharkSession* session, uint64_t count) {
  if (session == nullptr) return;
  std::lock_guard apiLock(WiresharkAPIMutex());
  std::lock_guard sessionLock(session->mutex);
  session->expectedPackets = count;
  if (ownsWiresharkLocked(*session) && session->observedFrameCount == 0)
    reserveFrameStateLocked(*session);
}

uint64_t NetloomWiresharkOwnershipGeneration(void) {
  return ownershipGeneration.load(std::memory_order_acquire);
}

bool NetloomWiresharkSessionOwnsWireshark(NetloomWiresharkSession* session,
                                          uint64_t* activationCount) {
  if (session == nullptr) return false;
  std::lock_guard apiLock(WiresharkAPIMutex());
  std::lock_guard sessionLock(session->mutex);
  // Written even when the session does not own libwireshark, so the caller can tell whether it was
  // reactivated between two calls.
  if (activationCount != nullptr) *activationCount = session->activationCount;
  return ownsWiresharkLocked(*session);
}

}  // extern "C"
