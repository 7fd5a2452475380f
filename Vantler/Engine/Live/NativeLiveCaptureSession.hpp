#pragma once

// The host's live capture: a thin face over LiveCaptureSessionState, which runs every operation,
// native report, timer and event on its state queue, and stream following on a queue of its own.
//
// Releasing the session (dropping the last reference the host holds) stops the capture at once
// and silently: the packets that still wait for their rows are dropped, the loops end within one
// read time-out, the backing store is deleted and libwireshark is free for the next capture
// before the release returns (it blocks the releasing thread that long: about one read time-out
// at most). Operations queued before the release still run, and may still emit events, on a
// capture that no longer runs; a start among them fails. Returning from main while holding a
// session is safe: the process exits with the host's own status.

#include <memory>
#include <string>

#include "Vantler/Model/CaptureOptions.hpp"
#include "Vantler/Model/ProviderProtocols.hpp"

namespace vantler {

class LiveCaptureSessionState;
struct VNTLNativeLiveSessionEnvironment;

class NativeLiveCaptureSession final : public LiveCaptureSessionProviding {
 public:
  static std::shared_ptr<NativeLiveCaptureSession> make(std::string interfaceIdentifier,
                                                        const CaptureOptions& options,
                                                        bool disablesWireshark);
  // With the native session's environment replaced (tests).
  static std::shared_ptr<NativeLiveCaptureSession> make(std::string interfaceIdentifier,
                                                        const CaptureOptions& options,
                                                        bool disablesWireshark,
                                                        VNTLNativeLiveSessionEnvironment environment);
  ~NativeLiveCaptureSession() override;

  PacketIngestEventHandler eventHandler() const override;
  void setEventHandler(PacketIngestEventHandler handler) override;

  void start(Completion<void> completion) override;
  void pause(Completion<void> completion) override;
  void resume(Completion<void> completion) override;
  void stop(Completion<void> completion) override;
  void clearCapturedPackets(Completion<void> completion) override;
  void healthSnapshot(ValueCompletion<CaptureHealthSnapshot> completion) override;
  void attachInterface(std::string interfaceID, std::string recordedAs,
                       Completion<void> completion) override;
  void attachPacketStream(std::string identifier, FileHandle fileHandle,
                          Completion<void> completion) override;
  void detachInterface(std::string identifier, Completion<void> completion) override;

  void inspectPacket(std::uint64_t id, Completion<PacketInspection> completion) override;
  void validateDisplayFilter(std::string expression,
                             ValueCompletion<DisplayFilterValidation> completion) override;
  void activateDisplayFilter(std::string expression, std::uint64_t generation,
                             ValueCompletion<DisplayFilterValidation> completion) override;
  void evaluateDisplayFilter(std::vector<std::uint64_t> packetIDs, std::uint64_t generation,
                             Completion<DisplayFilterMatchBatch> completion) override;
  void clearDisplayFilter(Completion<void> completion) override;
  void redissectPackets(SummaryUpdateHandler updateHandler, Completion<void> completion) override;
  using StreamFollowing::followStream;
  void followStream(std::uint64_t packetID, std::optional<FollowStreamProtocol> streamProtocol,
                    FollowStreamLimits limits, FollowProgressHandler progress,
                    CancellationCheck shouldCancel, Completion<FollowStream> completion) override;
  using CaptureContentProviding::exportPackets;
  void exportPackets(std::vector<std::uint64_t> packetIDs, FileURL url, CaptureFileFormat format,
                     ExportProgressHandler progress, CancellationCheck shouldCancel,
                     Completion<void> completion) override;
  void exportPackets(std::vector<std::uint64_t> packetIDs, FileURL url, CaptureFileFormat format,
                     PacketExportMetadata metadata, ExportProgressHandler progress,
                     CancellationCheck shouldCancel, Completion<void> completion) override;

 private:
  explicit NativeLiveCaptureSession(std::shared_ptr<LiveCaptureSessionState> state);
  std::shared_ptr<LiveCaptureSessionState> state_;
};

}  // namespace vantler
