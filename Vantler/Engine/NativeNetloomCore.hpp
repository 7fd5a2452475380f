#pragma once

// The framework's front door. Every asynchronous operation runs on the core's one serial worker
// queue, in submission order, and calls its completion there (never on the caller's thread):
// a long offline open delays the calls after it. The core keeps no per-capture state; the
// objects it hands out own their queues and state and do not depend on it.
//
// A host that blocks inside a completion waiting for another call of the same core deadlocks:
// that call cannot start until the completion returns.
//
// A host may release anything and quit at any moment. Releasing the core costs nothing: work
// already submitted keeps it and still completes. Returning from main is safe whatever the host
// still holds (documents, captures, loads under way on the engine's threads): once the process
// exits, the engine's threads no longer enter libwireshark (their packets get built-in rows, and
// nothing more is logged), exit waits for a call already inside it (ten seconds at most), and
// only then may the libraries that libwireshark uses clean up after themselves. libwireshark
// itself is cleaned up only when no document or capture is left, and otherwise left to the
// system, so the process exits with the host's own status and its output flushed.

#include <memory>

#include "Platform/SerialQueue.hpp"
#include "Vantler/Model/ProviderProtocols.hpp"

namespace vantler {

// The engine object behind the core; it has no state.
class VNTLNativeCore final {};

class NativeNetloomCore final : public NetloomCoreProviding,
                                public std::enable_shared_from_this<NativeNetloomCore> {
 public:
  static std::shared_ptr<NativeNetloomCore> create();

  void listInterfaces(Completion<std::vector<CaptureInterfaceSummary>> completion) override;
  void validateCaptureFilter(std::string expression,
                             ValueCompletion<CaptureFilterValidation> completion) override;
  void validateDisplayFilter(std::string expression,
                             ValueCompletion<DisplayFilterValidation> completion) override;
  std::expected<CaptureOptions, NetloomCoreError> validateCaptureOptions(
      const CaptureOptions& options,
      const std::optional<CaptureInterfaceSummary>& interface) const override;
  void makeLiveCaptureSession(
      std::string interfaceID, CaptureOptions options,
      Completion<std::shared_ptr<LiveCaptureSessionProviding>> completion) override;
  std::vector<CaptureFileFormat> supportedOfflineFormats() const override;
  void openOfflineCaptureDocument(
      FileURL url, Completion<std::shared_ptr<OfflineCaptureDocumentProviding>> completion) override;
  void loadPacketSummaries(FileURL url, Completion<PacketSummaryArray> completion) override;

  // The sorted interface list, as listInterfaces gives it; runs on the calling thread.
  CoreResult<std::vector<CaptureInterfaceSummary>> listNativeInterfaces() const;

 private:
  NativeNetloomCore();
  CoreResult<std::shared_ptr<LiveCaptureSessionProviding>> makeLiveCaptureSessionOnWorker(
      const std::string& interfaceID, const CaptureOptions& options) const;

  const std::unique_ptr<VNTLNativeCore> nativeCore_;
  const std::unique_ptr<netloom::platform::SerialQueue> workerQueue_;
  const bool disablesWiresharkForOfflineDocuments_ = false;
  const bool disablesWiresharkForLiveSessions_ = false;
};

}  // namespace vantler
