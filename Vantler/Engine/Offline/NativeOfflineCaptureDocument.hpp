#pragma once

// One capture file as the host sees it: loaded in batches of 128 rows with progress, kept as
// rows, inspected, filtered. Work runs on the document's queues (state, load, follow) and every
// completion is called on the queue that did the work, never on the caller's thread.
//
// Completions and events are never called with a lock held, but they run on the document's
// queues: a host that blocks inside one completion waiting for another operation of the same
// document deadlocks (the second cannot start until the first returns).
//
// Releasing the document does not stop a running load: it runs to its end, still emitting events
// to the handler set in the box, and its completions are not called. Otherwise a release frees
// the document's file, rows and libwireshark session on the thread of whoever lets go last (the
// host's, or a queue's when work of the document is still queued), which takes as long as freeing
// them does. Quitting while a document is open or loading is safe (see NativeNetloomCore).

#include <memory>

#include "Vantler/Model/ProviderProtocols.hpp"

namespace vantler {

struct OfflineCaptureDocumentState;
template <class Event>
class EventCallbackBox;

class NativeOfflineCaptureDocument final : public OfflineCaptureDocumentProviding {
 public:
  // Reads the whole file and makes its libwireshark session; nothing is emitted until open().
  static std::expected<std::shared_ptr<NativeOfflineCaptureDocument>, NetloomCoreError> create(
      const FileURL& url, bool disablesWireshark);

  ~NativeOfflineCaptureDocument() override;

  PacketIngestEventHandler eventHandler() const override;
  void setEventHandler(PacketIngestEventHandler handler) override;

  void open(Completion<PacketSummaryArray> completion) override;
  void reopen(Completion<PacketSummaryArray> completion) override;
  void cancelLoading(std::move_only_function<void()> completion) override;

  void inspectPacket(std::uint64_t id, Completion<PacketInspection> completion) override;

  void validateDisplayFilter(std::string expression,
                             ValueCompletion<DisplayFilterValidation> completion) override;
  void activateDisplayFilter(std::string expression, std::uint64_t generation,
                             ValueCompletion<DisplayFilterValidation> completion) override;
  void evaluateDisplayFilter(std::vector<std::uint64_t> packetIDs, std::uint64_t generation,
                             Completion<DisplayFilterMatchBatch> completion) override;
  void clearDisplayFilter(Completion<void> completion) override;

  // Every packet dissected again on a new session (after new decryption secrets); the handler
  // hears, per batch of 1024, the rows whose protocol, info or transport hint changed.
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
  void save(Completion<void> completion) override;
  void save(FileURL url, CaptureFileFormat format, Completion<void> completion) override;

  FileURL currentURL() const override;
  CaptureDocumentMetadata currentMetadata() const override;
  PacketSummaryArray packetSummaries() const override;
  PacketLoadProgress loadProgress() const override;

 private:
  explicit NativeOfflineCaptureDocument(std::shared_ptr<OfflineCaptureDocumentState> state);

  std::shared_ptr<OfflineCaptureDocumentState> state_;
};

}  // namespace vantler
