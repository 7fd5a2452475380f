#pragma once

// The two passes of an offline load over one file's records, on the caller's thread. The first
// gives libwireshark every record in file order; the second takes libwireshark's share of each
// row while OfflineRowWorker builds the rows, and delivers them in batches with progress.
//
// A load takes each record through the state's current session, which the document may rebuild
// while it runs (an inspection, a filter's activation): that is no take-over, and once another
// capture has taken libwireshark the load goes on with built-in rows. A redissection brings its
// own new session and fails instead. Built-in rows and a cancellation set `partial`.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Vantler/Engine/Offline/VNTLNativeOfflineDocumentState.hpp"
#include "Vantler/Engine/WiresharkOwnershipWatch.hpp"
#include "Vantler/Model/Support/Locks.hpp"
#include "Vantler/Model/NativeBridgeError.hpp"
#include "Vantler/Model/NativeDescriptors.hpp"
#include "Vantler/Model/PacketSummary.hpp"

namespace vantler {

class OfflineRowWorker;

using SummaryRows = std::vector<PacketSummary>;

// The callbacks run on the caller's thread, in the order of the records.
struct OfflineLoadRequest {
  bool reload = false;          // read the file again from the current URL first
  std::int64_t batchSize = 128;  // also the first pass's progress interval
  std::function<void(NativeRef<VNTLNativePacketLoadProgressDescriptor>)> progress;
  std::function<void(SummaryRows)> batch;
  // Also asked while the document and libwireshark are locked: it must only read a flag.
  std::function<bool()> isCancelled;
};

class OfflineLoadPasses {
 public:
  // `ownSession` is a redissection's; a load passes none.
  OfflineLoadPasses(Protected<VNTLNativeOfflineDocumentState>& stateLock,
                    const NativeCaptureFile& file, std::shared_ptr<WiresharkEpanSession> ownSession,
                    const OfflineLoadRequest& request, bool& partial);
  ~OfflineLoadPasses();

  // Fails with the cancellation, a critical exception, or a redissection's lost libwireshark.
  std::expected<void, NativeBridgeError> run();

  // A redissection's failure once another capture used libwireshark during its passes.
  static NativeBridgeError lostToAnotherCapture();

 private:
  // The session that takes a record, with its ownership watch: the passes' own, or the state's
  // current one. When the state's changes (the document rebuilt it), the watch starts again on
  // the new one.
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

  std::expected<void, NativeBridgeError> observeRecords();
  std::expected<void, NativeBridgeError> summarizeRecords();

  // The host's cancellation, asked before every record and after every full batch: it must only
  // read a flag, as it is also asked with the document and libwireshark locked.
  bool isCancelled() const { return request_.isCancelled && request_.isCancelled(); }
  // Reports the cancellation noticed before the record at `next` - 1.
  std::unexpected<NativeBridgeError> stopCancelled(std::uint64_t loaded, std::size_t next);
  // A redissection's session lost to another capture; a load never stops for it.
  bool lostToAnother() { return stopsOnLoss_ && pass_.watch().lost(); }

  // Pass two's deliveries, in order, from this thread.
  void deliver(SummaryRows rows);
  // A full batch with its progress report; false when the load was cancelled meanwhile.
  bool deliverFull(SummaryRows rows);
  // Stops where the delivered rows end, as if noticed before the next record.
  std::unexpected<NativeBridgeError> stopCancelledAfterDelivered();
  // A failure at a record: the full batches before it are delivered first.
  std::unexpected<NativeBridgeError> stopBefore(NativeBridgeError error);

  Protected<VNTLNativeOfflineDocumentState>& stateLock_;
  const NativeCaptureFile& file_;
  const std::vector<NativePacketRecord>& records_;
  const std::size_t count_;
  const OfflineLoadRequest& request_;
  const std::uint64_t fileSize_;
  // What the "loading" reports say, fixed at the start.
  const bool reportedPartial_;
  const bool stopsOnLoss_;
  bool& partial_;
  PassSession pass_;
  // Pass two's.
  const std::size_t batchSize_;
  std::string summaryLine_;
  std::unique_ptr<OfflineRowWorker> worker_;
  std::size_t delivered_ = 0;
};

// Bytes processed as the progress reports estimate them: pass one covers the first half of the
// file, pass two the second; the index itself when the size is unknown (0).
std::uint64_t estimatedProcessedBytes(std::uint64_t index, std::size_t recordCount,
                                      std::uint64_t fileSize);

}  // namespace vantler
