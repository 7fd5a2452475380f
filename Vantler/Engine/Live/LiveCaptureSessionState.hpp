#pragma once

// Everything behind a host's live capture: the native session, the row batching and
// re-analysis, the stop conditions, the follow coordination and export. All of it runs on
// `queue` (following on `followQueue`); the native session's reports hop onto `queue` holding
// the state weakly. Where its queues and locks stand among the engine's: the map in
// NativeNetloomCore.hpp.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include "Platform/SerialQueue.hpp"
#include "Vantler/Engine/EventCallbackBox.hpp"
#include "Vantler/Engine/Live/LiveFollowStreamOperationCoordinator.hpp"
#include "Vantler/Engine/Live/LivePacketBatching.hpp"
#include "Vantler/Engine/Live/VNTLNativeLiveSession.hpp"
#include "Vantler/Model/CaptureOptions.hpp"
#include "Vantler/Model/DescriptorConversions.hpp"
#include "Vantler/Model/PacketIngestEvent.hpp"
#include "Vantler/Model/ProviderProtocols.hpp"

namespace vantler {

struct LiveCaptureDurationStopTimer {
  std::uint64_t durationMilliseconds;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::optional<std::uint64_t> pausedRemainingMilliseconds;
};

class LiveCaptureSessionState : public std::enable_shared_from_this<LiveCaptureSessionState> {
 public:
  static std::shared_ptr<LiveCaptureSessionState> make(std::string interfaceIdentifier,
                                                       const CaptureOptions& options,
                                                       bool disablesWireshark,
                                                       VNTLNativeLiveSessionEnvironment environment);
  ~LiveCaptureSessionState();

  static constexpr std::size_t kMaxBatchSize = 256;
  static constexpr auto kBatchFlushInterval = std::chrono::milliseconds(100);
  static constexpr std::size_t kMaxPendingReanalysis = 4096;
  static constexpr auto kReanalysisInterval = std::chrono::milliseconds(250);
  static constexpr std::size_t kReanalysisPassSize = 128;
  static constexpr std::size_t kRedissectBatchSize = 1024;

  // Serialises every operation, report, timer and event of the session.
  netloom::platform::SerialQueue queue{"com.quillnet.netloom.Vantler.NativeLiveCaptureSession"};
  // Runs stream following, so that a long follow never holds up the capture's events.
  netloom::platform::SerialQueue followQueue{"com.quillnet.netloom.Vantler.NativeLiveCaptureSession.follow"};
  std::shared_ptr<VNTLNativeLiveSession> nativeSession;
  EventCallbackBox<PacketIngestEvent> eventBox;
  LiveFollowStreamOperationCoordinator followOperationCoordinator;
  // Bumped by start, stop, clear and each redissect request; a running redissection that sees
  // it move ends itself.
  Protected<std::uint64_t> redissectGeneration{0};

  // On `queue` only from here on.
  CaptureStopCondition stopCondition;
  LiveCaptureSessionPhase phase = LiveCaptureSessionPhase::ready;
  CaptureHealthSnapshot health = CaptureHealthSnapshot::empty();
  std::optional<Date> startedAt;
  std::uint64_t activeRunPacketCount = 0;
  // Reports of an earlier run (a generation below this) and rows of an earlier numbering are
  // ignored.
  std::uint64_t runGeneration = 0;
  std::uint64_t packetEpoch = 0;
  bool packetCountStopIssued = false;
  LivePacketBatchBuffer<PacketSummary> packetBatchBuffer{kMaxBatchSize};
  std::optional<netloom::platform::SerialQueue::DelayedItem> packetBatchFlushWorkItem;
  std::optional<netloom::platform::SerialQueue::DelayedItem> packetReanalysisWorkItem;
  LivePacketReanalysisQueue<std::uint64_t> packetReanalysisQueue{kMaxPendingReanalysis};
  std::unordered_map<std::uint64_t, LivePacketSummaryText> packetSummaryTextByID;
  std::optional<netloom::platform::SerialQueue::DelayedItem> durationStopWorkItem;
  std::optional<LiveCaptureDurationStopTimer> durationStopTimer;

  // Operations (on `queue`).
  std::expected<void, NetloomCoreError> performStart();
  std::expected<void, NetloomCoreError> performPause();
  std::expected<void, NetloomCoreError> performResume();
  std::expected<void, NetloomCoreError> performStop(const std::optional<std::string>& message);
  void performClearCapturedPackets();
  std::expected<void, NetloomCoreError> performExportPackets(
      const std::vector<std::uint64_t>& packetIDs, const FileURL& url, CaptureFileFormat format,
      const PacketExportMetadata& metadata, ExportProgressHandler& progress, CancellationCheck& shouldCancel);
  std::expected<void, NetloomCoreError> performRedissect(std::uint64_t generation,
                                                         SummaryUpdateHandler& updateHandler);

  // Native reports (on `queue`).
  void ingestPacketSummaries(std::vector<PacketSummary> rows, std::uint64_t epoch);
  void applyPhaseChange(VNTLNativeLiveSessionPhase phase, const std::string& message,
                        std::uint64_t generation);
  void applyHealthSnapshot(CaptureHealthSnapshot snapshot);
  void applyNativeFailure(const NativeBridgeError& error);

  // Batching and re-analysis.
  void schedulePacketBatchFlush();
  void flushPacketBatch();
  void emitPacketBatch(std::vector<PacketSummary> rows);
  void scheduleReanalysis();
  void runReanalysisPass();
  void resetRowsAndReanalysis();

  // Stop conditions.
  void scheduleDurationStop();
  bool pauseDurationStop();
  void cancelDurationStop(bool reset);
  void stopAfterDuration(std::uint64_t durationMilliseconds);
  void checkPacketCountStop();

  void emit(PacketIngestEvent event) { eventBox.deliver(std::move(event)); }
  CaptureHealthSnapshot nativeHealth();

 private:
  LiveCaptureSessionState(std::string interfaceIdentifier, const CaptureOptions& options,
                          bool disablesWireshark, VNTLNativeLiveSessionEnvironment environment);
  void installNativeHandlers();
};

}  // namespace vantler
