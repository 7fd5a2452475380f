#pragma once

// The engine side of one opened capture file: the whole file in memory, its libwireshark
// session, and the two load passes that turn every record into a packet row. libwireshark sees
// the packets in file order in the first pass; the second pass summarises them in batches.
//
// Every operation runs on the caller's thread (the public document's load or state queue). The
// state lock (`stateLock()`) is held for one record's observation or summary and for short reads
// and writes, never while a callback runs; the bridge's own mutexes are taken inside it.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Vantler/Engine/NativeOfflineDocumentState.hpp"
#include "Vantler/Model/DisplayFilterResults.hpp"
#include "Vantler/Model/Locks.hpp"
#include "Vantler/Model/NativeBridgeError.hpp"
#include "Vantler/Model/NativeDescriptors.hpp"

namespace vantler {

using SummaryDescriptors = std::vector<NativeRef<VNTLNativePacketSummaryDescriptor>>;

struct OfflineLoadRequest {
  bool reload = false;          // read the file again from the current URL first
  std::int64_t batchSize = 128;  // also the first pass's progress interval
  bool keepAll = false;         // also return every row
  std::function<void(NativeRef<VNTLNativePacketLoadProgressDescriptor>)> progress;
  std::function<void(SummaryDescriptors)> batch;
  std::function<bool()> isCancelled;
};

class VNTLNativeOfflineDocument final {
 public:
  // Reads the whole file and makes its libwireshark session; nothing is dissected yet. Always
  // gives a document; `error` receives the first failure (an unreadable file, then a session that
  // cannot be made).
  VNTLNativeOfflineDocument(const FileURL& url, bool disablesWireshark,
                            std::optional<NetloomCoreError>* error);

  VNTLNativeOfflineDocument(const VNTLNativeOfflineDocument&) = delete;
  VNTLNativeOfflineDocument& operator=(const VNTLNativeOfflineDocument&) = delete;

  Protected<VNTLNativeOfflineDocumentState>& stateLock() { return stateLock_; }

  // A new session with the file's decryption secrets; no packet observed yet.
  std::expected<std::shared_ptr<WiresharkEpanSession>, NativeBridgeError> makeDissectionSession(
      const NativeCaptureFile& file) const;
  void installDissectionSession(std::optional<NetloomCoreError>* error);
  // A new session that has observed every record and finished its first pass, stored in the
  // state the caller holds locked; the old one stays when this fails.
  std::expected<std::shared_ptr<WiresharkEpanSession>, NativeBridgeError>
  makeDissectionSessionForFile(VNTLNativeOfflineDocumentState& state);

  // Every row in file order when `keepAll`, else none. Fails with the cancellation (code
  // operationCancelled), a critical exception, or, for a reload, the file or session error.
  std::expected<SummaryDescriptors, NetloomCoreError> loadPackets(const OfflineLoadRequest& request);

  // Both passes again on a new session, which replaces the old one only once they have finished;
  // on failure or cancellation the old session and the partial-load flag stay.
  std::expected<void, FrameworkError> redissect(std::int64_t batchSize,
                                                std::function<bool()> isCancelled,
                                                std::function<void(SummaryDescriptors)> batch);

  // One packet's detail tree; libwireshark's when it can give it, else the built-in one. Fails
  // for an unknown identifier (kind 7) and a critical exception (kind 13). The caller holds the
  // state lock and passes the state.
  std::expected<NativeRef<VNTLNativePacketInspectionDescriptor>, NativeBridgeError> inspectPacket(
      VNTLNativeOfflineDocumentState& state, std::uint64_t id);
  std::expected<NativeRef<VNTLNativePacketInspectionDescriptor>, NativeBridgeError> inspectRecord(
      VNTLNativeOfflineDocumentState& state, const NativePacketRecord& record);

  // A session that has observed every record, for a display filter's activation: the state's
  // own, or a rebuilt one stored in the state. The caller holds the state lock.
  std::expected<std::shared_ptr<WiresharkEpanSession>, NativeBridgeError>
  sessionObservingAllPackets(VNTLNativeOfflineDocumentState& state);
  // At most 128 identifiers; unknown ones are skipped. Takes the state lock for the batch.
  std::expected<DisplayFilterMatchBatch, NativeBridgeError> evaluateDisplayFilter(
      const std::vector<std::uint64_t>& packetIDs, std::uint64_t generation);

 private:
  // The two passes over `file` with `session`, taking the state's lock per record. Built-in rows
  // and cancellation set `partial`. Once another session has taken libwireshark, a load goes on
  // with built-in rows; with `stopsOnLoss` the passes fail instead.
  std::expected<SummaryDescriptors, NativeBridgeError> runPasses(
      const NativeCaptureFile& file, const std::shared_ptr<WiresharkEpanSession>& session,
      const OfflineLoadRequest& request, bool& partial, bool stopsOnLoss);

  const bool disablesWireshark_;
  Protected<VNTLNativeOfflineDocumentState> stateLock_;
};

// Bytes processed as the progress reports estimate them: pass one covers the first half of the
// file, pass two the second; the index itself when the size is unknown (0).
std::uint64_t estimatedProcessedBytes(std::uint64_t index, std::size_t recordCount,
                                      std::uint64_t fileSize);

}  // namespace vantler
