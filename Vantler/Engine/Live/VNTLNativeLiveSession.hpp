#pragma once

// The engine side of one live capture: opens the interface, runs the capture loops (the main one
// and one per attached capture, each on its own serial queue), stores every packet, keeps the
// libwireshark session of the live first pass, and reports rows, phases, health and failures
// through its handlers.
//
// Each loop is a LiveCaptureLoop: a reader thread and the loop's queue thread. A stop, a
// tear-down or a detach returns once every packet already read has its row; a start or a clear
// drops the queued packets of the old numbering unseen.
//
// The state lock (`state_`) guards everything that changes during a capture, and none of the
// four handlers is called with it held; its place among the engine's locks: the map in
// NativeNetloomCore.hpp.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/SerialQueue.hpp"
#include "Platform/UniqueFd.hpp"
#include "Vantler/CaptureFiles/PktapHeader.hpp"
#include "Vantler/Dissection/WiresharkEpanSession.hpp"
#include "Vantler/Engine/Live/LiveCaptureBackend.hpp"
#include "Vantler/Engine/Live/NativeLivePacketDiskStore.hpp"
#include "Vantler/Engine/Live/VNTLNativeLiveSessionState.hpp"
#include "Vantler/Model/DisplayFilterResults.hpp"
#include "Vantler/Model/FollowStream.hpp"
#include "Vantler/Model/NativeBridgeError.hpp"
#include "Vantler/Model/NativeDescriptors.hpp"
#include "Vantler/Model/Support/Locks.hpp"

namespace vantler {

using LiveDissectionSessionFactory =
    std::function<std::expected<std::shared_ptr<WiresharkEpanSession>, NativeBridgeError>()>;

// What a live session reaches the system through; tests replace parts of it.
struct VNTLNativeLiveSessionEnvironment {
  // None: libpcap.
  std::shared_ptr<VNTLNativeLiveCaptureBackend> captureBackend;
  // Empty: the libwireshark live session (none at all when Wireshark is disabled).
  LiveDissectionSessionFactory dissectionSessionFactory;
  // None: the system's temporary directory.
  std::optional<std::filesystem::path> packetStoreDirectory;
};

class VNTLNativeLiveSession : public std::enable_shared_from_this<VNTLNativeLiveSession> {
 public:
  using PacketHandler = std::function<void(
      std::vector<NativeRef<VNTLNativePacketSummaryDescriptor>> rows, std::uint64_t packetEpoch)>;
  using PhaseHandler = std::function<void(VNTLNativeLiveSessionPhase phase,
                                          const std::string& message, std::uint64_t runGeneration)>;
  using HealthHandler = std::function<void(NativeRef<VNTLNativeCaptureHealthDescriptor>)>;
  using ErrorHandler = std::function<void(const NativeBridgeError&)>;

  using Environment = VNTLNativeLiveSessionEnvironment;

  static std::shared_ptr<VNTLNativeLiveSession> make(std::string interfaceIdentifier,
                                                     VNTLNativeCaptureOptionsDescriptor options,
                                                     bool disablesWireshark,
                                                     Environment environment = {});
  ~VNTLNativeLiveSession();
  VNTLNativeLiveSession(const VNTLNativeLiveSession&) = delete;
  VNTLNativeLiveSession& operator=(const VNTLNativeLiveSession&) = delete;

  // Installed once, before start.
  PacketHandler packetHandler;
  PhaseHandler phaseHandler;
  HealthHandler healthHandler;
  ErrorHandler errorHandler;

  // Lifecycle, called from the owner's queue, never from a capture queue (they wait for it).
  std::expected<void, NativeBridgeError> start();
  void pause();
  void resume();
  void stop();
  void clearPackets();
  // The silent stop of an owner going away: reports nothing and makes no more rows. It gives
  // libwireshark back and closes the backing store before it waits for the loops, which end
  // within one read time-out; it returns once they have (at once on a loop's own queue, whose
  // loop then closes its source itself after its reader has ended). Idempotent; a start after it
  // fails.
  void tearDown();

  // Attached captures.
  std::expected<bool, NativeBridgeError> canAttach(const std::string& key);
  std::expected<void, NativeBridgeError> attachInterface(
      const std::string& device, const std::optional<std::string>& recordedName = std::nullopt);
  std::expected<void, NativeBridgeError> attachStream(const std::string& identifier,
                                                      netloom::platform::UniqueFd fileHandle);
  void detachCapture(const std::string& key);

  // Packet services over the stored packets. Each holds the state lock throughout, but
  // following, which reads and follows its snapshot without it.
  using CancellationTest = std::function<bool()>;
  using FollowProgress = std::function<void(const FollowStreamProgress&)>;
  using SummaryBatchHandler =
      std::function<void(std::vector<NativeRef<VNTLNativePacketSummaryDescriptor>>)>;

  std::expected<NativeRef<VNTLNativePacketInspectionDescriptor>, NativeBridgeError> inspectPacket(
      std::uint64_t identifier);
  std::expected<DisplayFilterValidation, NativeBridgeError> activateDisplayFilter(
      std::string_view expression, std::uint64_t generation);
  std::expected<DisplayFilterMatchBatch, NativeBridgeError> evaluateDisplayFilter(
      const std::vector<std::uint64_t>& packetIDs, std::uint64_t generation);
  std::expected<FollowStream, NativeBridgeError> followStream(
      std::uint64_t packetID, std::optional<FollowStreamProtocol> streamProtocol,
      const FollowStreamLimits& limits, const FollowProgress& progress = {},
      const CancellationTest& isCancelled = {});
  // Fresh rows of the packets, built-in ones where libwireshark cannot give them. Meant for the
  // re-analysis pass, which takes makeSummaryUpdates' instead: only libwireshark's rows.
  std::expected<std::vector<NativeRef<VNTLNativePacketSummaryDescriptor>>, NativeBridgeError>
  reanalyzePackets(const std::vector<std::uint64_t>& identifiers);
  // Only rows libwireshark summarised again: a built-in row must not replace its row.
  std::expected<std::vector<NativeRef<VNTLNativePacketSummaryUpdateDescriptor>>, NativeBridgeError>
  makeSummaryUpdates(const std::vector<std::uint64_t>& identifiers);
  // A second dissection of a stopped capture; false when it does not apply. `handler` is called
  // with the state locked and must only hand the rows on.
  std::expected<bool, NativeBridgeError> redissect(std::size_t batchSize,
                                                   const CancellationTest& isCancelled,
                                                   const SummaryBatchHandler& handler);

  // Runs `body` with the state under its lock.
  template <class Body>
  decltype(auto) withState(Body&& body) {
    return state_.write(std::forward<Body>(body));
  }
  // Called with the state locked.
  static NativeRef<VNTLNativeCaptureHealthDescriptor> makeHealthDescriptor(
      const VNTLNativeLiveSessionState& state,
      const std::optional<std::string>& statusOverride = std::nullopt);

 private:
  // A loop reads and writes the state, the reader gate and the handlers as the session's own.
  friend class LiveCaptureLoop;

  VNTLNativeLiveSession(std::string interfaceIdentifier, VNTLNativeCaptureOptionsDescriptor options,
                        bool disablesWireshark, Environment environment);

  static VNTLNativeLiveSessionState makeInitialState(
      const std::optional<std::filesystem::path>& storeDirectory);

  // Gives libwireshark up for the rest of the run; the health status says why.
  static void dropLiveDissectionSession(VNTLNativeLiveSessionState& state,
                                        const NativeBridgeError& error);
  NativeRef<VNTLNativePacketSummaryDescriptor> fallbackRow(const NativePacketRecord& record,
                                                           std::optional<AnalyzedPacket> analysis) const;
  // A session over every stored packet; with `keepsFirstPassOpen` a live one the capture loop
  // goes on observing into.
  std::expected<void, NativeBridgeError> rebuildDissectionSession(VNTLNativeLiveSessionState& state,
                                                                  bool keepsFirstPassOpen);
  std::expected<std::vector<NativeRef<VNTLNativePacketSummaryDescriptor>>, NativeBridgeError>
  reanalyze(const std::vector<std::uint64_t>& identifiers, bool wiresharkOnly);

  // What a start or a service of a torn-down session answers.
  static NativeBridgeError releasedError();
  void fail(const std::string& message,
            const std::shared_ptr<VNTLNativeLiveCaptureHandle>& handle);
  void waitForCaptureQueue();
  // Takes the handle out of the state when it is still this handle; true when taken.
  bool claimHandle(const std::shared_ptr<VNTLNativeLiveCaptureHandle>& handle);
  // For a handle already taken out of the state.
  void collectStatisticsAndClose(const std::shared_ptr<VNTLNativeLiveCaptureHandle>& handle);
  // Breaks, drains and closes what an earlier run left open.
  void shutDownCaptures(const std::shared_ptr<VNTLNativeLiveCaptureHandle>& handle,
                        std::vector<std::pair<std::string, VNTLNativeAttachedCapture>> attached);
  // Called with the state locked wherever `running`, `paused` or `runGeneration` change.
  void publishReaderGate(const VNTLNativeLiveSessionState& state);
  void reportHealth();
  void reportPhase(VNTLNativeLiveSessionPhase phase, const std::string& message,
                   std::uint64_t runGeneration);

  // Attached captures.
  void startAttachedCapture(std::shared_ptr<VNTLNativeLivePacketSource> source,
                            const std::string& key, const std::string& recordedIdentifier);
  void stopAttachedCaptures(std::vector<std::pair<std::string, VNTLNativeAttachedCapture>> captures);
  void finishAttachedStreamCapture(const std::string& key,
                                   const std::shared_ptr<VNTLNativeLivePacketSource>& source,
                                   const std::optional<std::string>& message);
  std::vector<std::pair<std::string, VNTLNativeAttachedCapture>> takeAttachedCaptures(
      VNTLNativeLiveSessionState& state);

  const std::string interfaceIdentifier_;
  const VNTLNativeCaptureOptionsDescriptor options_;
  const bool disablesWireshark_;
  // A packet-count stop condition: numbering ends at it, whatever the rows' lag, and the
  // frames read after it are dropped unnumbered until the owner's stop arrives.
  const std::optional<std::uint64_t> packetLimit_;
  const std::shared_ptr<VNTLNativeLiveCaptureBackend> captureBackend_;
  const LiveDissectionSessionFactory dissectionSessionFactory_;
  // Everything that changes during a capture.
  Protected<VNTLNativeLiveSessionState> state_;
  // `runGeneration` (above these bits), `running` and `paused` of the state, for the readers.
  static constexpr std::uint64_t kReaderGateRunning = 2;
  static constexpr std::uint64_t kReaderGatePaused = 1;
  std::atomic<std::uint64_t> readerGate_{0};
  // Runs the main capture loop.
  netloom::platform::SerialQueue captureQueue_;
};

}  // namespace vantler
