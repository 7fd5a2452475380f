#pragma once

// One capture loop of a live session: the main interface's, on the session's capture queue, or an
// attached capture's, on a queue of its own. It runs on two threads: a reader that only reads,
// filters, numbers and stores, so that the kernel's buffer is emptied at the rate frames arrive,
// and the loop's queue thread, which makes each stored packet's row (libwireshark) in packet
// order from a bounded queue. A stop, a tear-down or a detach therefore returns once every packet
// already read has its row; a start or a clear drops the queued packets of the old numbering
// unseen.
//
// The reader never waits for the session's state lock, which the queue thread holds across
// libwireshark: it only tries it, and otherwise leaves its frames to the queue thread. What it
// checks before each read (run, running, paused, its registration) it reads from atomics that
// the session writes under that lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Vantler/Analyzer/AnalyzedPacket.hpp"
#include "Vantler/CaptureFiles/LibpcapCapture.hpp"
#include "Vantler/CaptureFiles/LivePacketSource.hpp"
#include "Vantler/CaptureFiles/PktapHeader.hpp"
#include "Vantler/Engine/Live/LiveCaptureBackend.hpp"
#include "Vantler/Model/NativeBridgeError.hpp"
#include "Vantler/Model/NativeDescriptors.hpp"
#include "Vantler/Model/NativePacketRecord.hpp"

namespace vantler {

class VNTLNativeLiveSession;
struct VNTLNativeLiveSessionState;

class LiveCaptureLoop {
 public:
  // What the loop reads and how it names its packets.
  struct Setup {
    std::shared_ptr<VNTLNativeLivePacketSource> source;
    std::shared_ptr<VNTLNativeLiveCaptureHandle> handle;  // the main capture's; none when attached
    SharedText interfaceName;                             // an attached capture's key
    SharedText recordedIdentifier;
    std::uint64_t runGeneration = 0;
    std::shared_ptr<std::atomic<bool>> registered;  // an attached capture's registration
  };

  LiveCaptureLoop(VNTLNativeLiveSession& session, Setup setup);
  LiveCaptureLoop(const LiveCaptureLoop&) = delete;
  LiveCaptureLoop& operator=(const LiveCaptureLoop&) = delete;

  // On the loop's queue, while the session is held: returns once the reader has ended and every
  // packet it read has its row, and reports an end of the loop's own.
  void run();

 private:
  enum class Turn { read, paused, end };
  struct End;
  // Between the reader and the queue thread.
  struct Pipeline;
  struct ReadyRow {
    NativeRef<VNTLNativePacketSummaryDescriptor> row;
    std::uint64_t packetNumber = 0;
    bool healthDue = false;
  };

  bool isAttached() const { return setup_.handle == nullptr; }
  std::string key() const { return std::string(*setup_.interfaceName); }

  // Whether the loop goes on: its run is current and still running.
  Turn nextTurn();
  // The same answer for the reader, from the atomics, without the state lock; an attached loop
  // also ends there once it is no longer the registered one for its key.
  Turn readerTurn() const;
  void endLoop(const std::optional<std::string>& message);
  void finishLoop(const End& end, const std::optional<NativeBridgeError>& storageFailure);
  End readPackets(Pipeline& pipeline);
  // Nothing when the user-space filter rejects the frame.
  std::optional<NativePacketRecord> makeRecord(LibpcapPacketReadResult::Packet&& packet);
  // False once storing has failed and the reader must end.
  bool stagePacket(Pipeline& pipeline, NativePacketRecord record);
  // Called with the state locked: numbers and stores the staged frames the queue has room for.
  // False when storing failed just now.
  bool storeStaged(VNTLNativeLiveSessionState& state, Pipeline& pipeline,
                   bool endsWorkerStep = false);
  bool storeTaken(VNTLNativeLiveSessionState& state, Pipeline& pipeline,
                  std::vector<NativePacketRecord>& taken);
  // The queue thread's side, until the reader has ended and everything it read has its row.
  void makeRows(Pipeline& pipeline);
  static void dropWaitingPackets(Pipeline& pipeline);
  // Called with the state locked. Nothing for a packet of an old numbering, or one whose bytes
  // could not be read back (which fails the loop's storage).
  std::optional<ReadyRow> makeRow(VNTLNativeLiveSessionState& state, Pipeline& pipeline,
                                  std::uint64_t identifier, std::uint64_t epoch);
  NativeRef<VNTLNativePacketSummaryDescriptor> summarizeCapturedPacket(
      VNTLNativeLiveSessionState& state, const NativePacketRecord& record, AnalyzedPacket& analysis,
      bool& healthDue);

  VNTLNativeLiveSession& session_;
  const Setup setup_;
  // The reader's own.
  std::unique_ptr<LibpcapUserFilter> userFilter_;
  NativeRemoteCaptureMetadataCache remoteMetadata_;
};

}  // namespace vantler
