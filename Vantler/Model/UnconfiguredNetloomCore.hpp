/*
 * Declares three provider implementations: the core, a live capture session and an offline capture
 * document. The core's session and document factories fail rather than return these classes, so
 * instances of the other two come only from direct construction. The only state held is the event
 * handler and, for the document, its file URL, which the document's methods use for the file name
 * in their error messages.
 */
#pragma once

// A complete implementation of the provider protocols that captures nothing: every operation
// answers at once, on the caller's thread, with a validation, a default value, or a
// NetloomCoreError saying that the feature is not wired in. It keeps no lock and starts no thread.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Vantler/Model/ProviderProtocols.hpp"

namespace vantler {

// Holds no state; every answer comes from the arguments and the fixed messages in the
// implementation.
class UnconfiguredNetloomCore final : public NetloomCoreProviding {
 public:
  // No configuration is taken, since nothing is ever connected.
  UnconfiguredNetloomCore() = default;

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
      FileURL url,
      Completion<std::shared_ptr<OfflineCaptureDocumentProviding>> completion) override;
  void loadPacketSummaries(FileURL url,
                           Completion<PacketSummaryArray> completion) override;
};

// Holds only the event handler; the capture controls fail and the two clear methods succeed.
class UnconfiguredLiveCaptureSession final : public LiveCaptureSessionProviding {
 public:
  UnconfiguredLiveCaptureSession() = default;

  // Stored and returned as set; never called.
  PacketIngestEventHandler eventHandler() const override { return eventHandler_; }
  // Replaces any earlier handler; the stored one is only handed back by eventHandler().
  void setEventHandler(PacketIngestEventHandler handler) override {
    eventHandler_ = std::move(handler);
  }

  void start(Completion<void> completion) override;
  void pause(Completion<void> completion) override;
  void resume(Completion<void> completion) override;
  void stop(Completion<void> completion) override;
  void clearCapturedPackets(Completion<void> completion) override;
  void inspectPacket(std::uint64_t id, Completion<PacketInspection> completion) override;
  // The using-declaration below keeps the base class's other exportPackets overloads visible,
  // which this override would otherwise hide.
  void exportPackets(std::vector<std::uint64_t> packetIDs, FileURL url, CaptureFileFormat format,
                     ExportProgressHandler progress, CancellationCheck shouldCancel,
                     Completion<void> completion) override;
  void healthSnapshot(ValueCompletion<CaptureHealthSnapshot> completion) override;
  void validateDisplayFilter(std::string expression,
                             ValueCompletion<DisplayFilterValidation> completion) override;
  void evaluateDisplayFilter(std::vector<std::uint64_t> packetIDs, std::uint64_t generation,
                             Completion<DisplayFilterMatchBatch> completion) override;
  void clearDisplayFilter(Completion<void> completion) override;

  using LiveCaptureSessionProviding::exportPackets;

 private:
  // Empty until setEventHandler is called.
  PacketIngestEventHandler eventHandler_;
};

class UnconfiguredOfflineCaptureDocument final : public OfflineCaptureDocumentProviding {
 public:
  // The URL is taken by value and moved in; it stays fixed for the object's lifetime.
  explicit UnconfiguredOfflineCaptureDocument(FileURL fileURL) : fileURL_(std::move(fileURL)) {}

  // Stored and returned as set; never called.
  PacketIngestEventHandler eventHandler() const override { return eventHandler_; }
  void setEventHandler(PacketIngestEventHandler handler) override {
    eventHandler_ = std::move(handler);
  }
  // Returns a reference to the stored URL, while currentURL() returns a copy of the same value.
  const FileURL& fileURL() const { return fileURL_; }

  void open(Completion<PacketSummaryArray> completion) override;
  void reopen(Completion<PacketSummaryArray> completion) override;
  // The completion may be empty, and the implementation only calls a non-empty one.
  void cancelLoading(std::move_only_function<void()> completion) override;
  void inspectPacket(std::uint64_t id, Completion<PacketInspection> completion) override;
  void save(Completion<void> completion) override;
  // The target URL and format are ignored; the failure names the document's own file.
  void save(FileURL url, CaptureFileFormat format, Completion<void> completion) override;
  // As with the session, the using-declaration below keeps the base class's other exportPackets
  // overloads in scope.
  void exportPackets(std::vector<std::uint64_t> packetIDs, FileURL url, CaptureFileFormat format,
                     ExportProgressHandler progress, CancellationCheck shouldCancel,
                     Completion<void> completion) override;
  FileURL currentURL() const override { return fileURL_; }
  CaptureDocumentMetadata currentMetadata() const override;
  // Always empty, matching an open that never succeeds.
  PacketSummaryArray packetSummaries() const override { return {}; }
  // Always idle, since no load ever starts.
  PacketLoadProgress loadProgress() const override { return PacketLoadProgress::idle(); }
  void validateDisplayFilter(std::string expression,
                             ValueCompletion<DisplayFilterValidation> completion) override;
  void evaluateDisplayFilter(std::vector<std::uint64_t> packetIDs, std::uint64_t generation,
                             Completion<DisplayFilterMatchBatch> completion) override;
  void clearDisplayFilter(Completion<void> completion) override;

  using OfflineCaptureDocumentProviding::exportPackets;

 private:
  PacketIngestEventHandler eventHandler_;
  // Read by every file-level error message and by currentURL().
  FileURL fileURL_;
};

}  // namespace vantler
