#pragma once

// The private state of a public offline document: its three serial queues, its native document,
// the boxes that the host's thread and the queues share, and the load that is running. Where
// its queues and locks stand among the engine's: the map in NativeNetloomCore.hpp.

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/SerialQueue.hpp"
#include "Vantler/Engine/EventCallbackBox.hpp"
#include "Vantler/Engine/Offline/VNTLNativeOfflineDocument.hpp"
#include "Vantler/Model/PacketIngestEvent.hpp"
#include "Vantler/Model/ProviderProtocols.hpp"
#include "Vantler/Model/Support/Locks.hpp"

namespace vantler {

using PacketEventBox = EventCallbackBox<PacketIngestEvent>;
using LoadCompletion = Completion<PacketSummaryArray>;

template <class T>
class LockedValueBox final {
 public:
  explicit LockedValueBox(T value) : storage_(std::move(value)) {}
  T get() const { return storage_.get(); }
  void set(T value) { storage_.set(std::move(value)); }
  template <class Body>
  decltype(auto) mutate(Body&& body) {
    return storage_.write(std::forward<Body>(body));
  }

 private:
  Protected<T> storage_;
};

// Asked once or twice a packet by a load: a plain atomic, as a lock there costs a load measurably.
class CancellationFlag final {
 public:
  void cancel() { cancelled_.store(true, std::memory_order_release); }
  bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> cancelled_{false};
};

struct OfflineCaptureDocumentState : std::enable_shared_from_this<OfflineCaptureDocumentState> {
  struct ActiveLoad {
    std::shared_ptr<CancellationFlag> cancellationFlag = std::make_shared<CancellationFlag>();
    std::vector<LoadCompletion> completions;
  };

  OfflineCaptureDocumentState(std::shared_ptr<VNTLNativeOfflineDocument> native,
                              std::shared_ptr<PacketEventBox> box);
  // Letting go of a million rows and of their libwireshark session takes a tenth of a second
  // each: the rows go on a thread of their own meanwhile.
  ~OfflineCaptureDocumentState();

  // That thread: first, so that it is joined after every member below has gone.
  std::jthread rowsRelease;
  // Shared with the work they run, so that a load outlives a released document without the
  // host's thread waiting for it.
  const std::shared_ptr<netloom::platform::SerialQueue> stateQueue;
  const std::shared_ptr<netloom::platform::SerialQueue> loadQueue;
  const std::shared_ptr<netloom::platform::SerialQueue> followQueue;
  const std::shared_ptr<VNTLNativeOfflineDocument> nativeDocument;
  const std::shared_ptr<PacketEventBox> eventBox;
  // The rows in file order: the load appends each batch as a chunk of its own, and the array is
  // handed out whole (accessor, completions, follow and redissection snapshots) without a copy.
  const std::shared_ptr<LockedValueBox<PacketSummaryArray>> packetCache;
  const std::shared_ptr<LockedValueBox<std::shared_ptr<CancellationFlag>>> redissectCancellation;
  const std::shared_ptr<LockedValueBox<PacketLoadProgress>> loadProgressBox;
  // Read and written only on stateQueue.
  std::shared_ptr<ActiveLoad> activeLoad;
  std::vector<LoadCompletion> queuedReopenCompletions;

  // stateQueue work.
  void performOpen(LoadCompletion completion);
  void performReopen(LoadCompletion completion);
  void performCancelLoading(std::move_only_function<void()> completion);
  void startLoad(bool reopen, std::vector<LoadCompletion> completions);
  // Save in place without a target, save as with one; refused while loading or after a partial
  // load.
  void performSave(std::optional<std::pair<FileURL, CaptureFileFormat>> target,
                   Completion<void> completion);
  void finishLoad(const std::shared_ptr<ActiveLoad>& load,
                  std::expected<PacketSummaryArray, NetloomCoreError> outcome);

  void emit(PacketIngestEvent event) const { eventBox->deliver(std::move(event)); }
  CaptureDocumentMetadata metadata() const;
};

}  // namespace vantler
