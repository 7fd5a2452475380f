#pragma once

// The engine side of one opened capture file: the whole file in memory, its libwireshark
// session, the loads that turn every record into a packet row (their two passes are
// OfflineLoadPasses), and the operations on a loaded file.
//
// Every operation runs on the caller's thread (the public document's load or state queue). The
// state lock (`stateLock()`) guards the whole state, and is let go before every batch and
// progress callback; its place among the engine's locks: the map in NativeNetloomCore.hpp.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Vantler/Dissection/WiresharkEpanSession.hpp"
#include "Vantler/Engine/Offline/OfflineLoadPasses.hpp"
#include "Vantler/Engine/Offline/VNTLNativeOfflineDocumentState.hpp"
#include "Vantler/Model/DisplayFilterResults.hpp"
#include "Vantler/Model/NativeBridgeError.hpp"
#include "Vantler/Model/NativeDescriptors.hpp"

namespace vantler {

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

  // The rows go to the batch callback. Fails with the cancellation (code operationCancelled), a
  // critical exception, or, for a reload, the file or session error.
  std::expected<void, NetloomCoreError> loadPackets(const OfflineLoadRequest& request);

  // Both passes again on a new session, which replaces the old one only once they have finished;
  // on failure or cancellation the old session and the partial-load flag stay.
  std::expected<void, FrameworkError> redissect(std::int64_t batchSize,
                                                std::function<bool()> isCancelled,
                                                std::function<void(SummaryRows)> batch);

  // One packet's detail tree; libwireshark's when it can give it, else the built-in one. Fails
  // for an unknown identifier (notAvailable) and a critical exception (criticalException). The
  // caller holds the state lock and passes the state.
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

  // The stream of one packet, on the document's session when it still knows every packet of
  // the stream, else on a temporary session of the stream alone. The state lock is held only
  // while the stream's records are collected.
  std::expected<WiresharkFollowedStream, NativeBridgeError> followStream(
      std::uint64_t packetID, std::optional<FollowStreamProtocol> streamProtocol,
      const FollowStreamLimits& limits, const WiresharkEpanSession::FollowProgressHandler& progress,
      const std::function<bool()>& isCancelled);

  // The loaded file written back to the current URL in its own format (through a temporary
  // file: a failure leaves the destination as it was).
  std::expected<void, NativeBridgeError> save();
  // Written to `url` in the named format ("pcap", anything else pcapng), which then becomes the
  // document's URL and format; the metadata keeps only the format.
  std::expected<void, NativeBridgeError> save(const FileURL& url, const std::string& formatName);

 private:
  // The state's session with its first pass carried to the end of the file, when that session
  // still owns libwireshark and its pass is still open (a load is in its first pass): no epan
  // session is made, and the load finds its records already observed. Null when that cannot
  // be: another capture took libwireshark, or the pass was closed before every record was in.
  // Fails only with a critical exception. The caller holds the state lock.
  std::expected<std::shared_ptr<WiresharkEpanSession>, NativeBridgeError> completedFirstPass(
      VNTLNativeOfflineDocumentState& state);
  // completedFirstPass(), else a rebuilt session (makeDissectionSessionForFile).
  std::expected<std::shared_ptr<WiresharkEpanSession>, NativeBridgeError> sessionForWholeFile(
      VNTLNativeOfflineDocumentState& state);

  const bool disablesWireshark_;
  Protected<VNTLNativeOfflineDocumentState> stateLock_;
};

}  // namespace vantler
