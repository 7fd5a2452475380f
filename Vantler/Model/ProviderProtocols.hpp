#pragma once

// The framework's public contract with its host: abstract classes held by std::shared_ptr. A
// non-pure virtual member is a default that a conformer may replace. Completions are called
// exactly once, either before the call returns or later from another thread: callers accept
// both, and must not need a lock inside a completion that they hold while starting the call.
//
// Overloads share a name (exportPackets, followStream): a conformer that overrides one adds
// `using Base::name;` so that the others stay visible through the derived type.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/UniqueFd.hpp"
#include "Vantler/Model/CaptureEnums.hpp"
#include "Vantler/Model/CaptureHealth.hpp"
#include "Vantler/Model/CaptureInterface.hpp"
#include "Vantler/Model/CaptureOptions.hpp"
#include "Vantler/Model/DisplayFilterResults.hpp"
#include "Vantler/Model/FollowStream.hpp"
#include "Vantler/Model/NetloomCoreError.hpp"
#include "Vantler/Model/PacketIngestEvent.hpp"
#include "Vantler/Model/PacketInspection.hpp"
#include "Vantler/Model/PacketSummary.hpp"
#include "Vantler/Model/PacketSummaryArray.hpp"
#include "Vantler/Model/PacketTextStyle.hpp"
#include "Vantler/Model/Support/FileURL.hpp"

namespace vantler {

// Success carries the value (nothing for void); failure is always a NetloomCoreError.
template <class T>
using CoreResult = std::expected<T, NetloomCoreError>;

template <class T>
using Completion = std::move_only_function<void(CoreResult<T>)>;

// For answers that are a plain value and never an error.
template <class T>
using ValueCompletion = std::move_only_function<void(T)>;

// An export's progress report.
struct PacketExportProgress {
  std::int64_t exportedPacketCount;
  std::int64_t totalPacketCount;

  // exported / total clamped to 0...1; 0 when the total is below 1.
  double fractionCompleted() const {
    return FollowStreamProgress{exportedPacketCount, totalPacketCount}.fractionCompleted();
  }

  friend bool operator==(const PacketExportProgress&, const PacketExportProgress&) = default;
};

// Optional callbacks: an empty function means none.
using ExportProgressHandler = std::move_only_function<void(PacketExportProgress)>;
using FollowProgressHandler = std::move_only_function<void(FollowStreamProgress)>;
using CancellationCheck = std::move_only_function<bool()>;
using SummaryUpdateHandler = std::move_only_function<void(std::vector<PacketSummaryUpdate>)>;

// An open file the callee takes over (the host's file handle).
using FileHandle = netloom::platform::UniqueFd;

class CaptureInterfaceProviding {
 public:
  virtual ~CaptureInterfaceProviding() = default;
  virtual void listInterfaces(Completion<std::vector<CaptureInterfaceSummary>> completion) = 0;
};

class CaptureFilterValidating {
 public:
  virtual ~CaptureFilterValidating() = default;
  virtual void validateCaptureFilter(std::string expression,
                                     ValueCompletion<CaptureFilterValidation> completion) = 0;
};

class DisplayFilterValidating {
 public:
  virtual ~DisplayFilterValidating() = default;
  // Default: blank is valid; anything else is "unavailable" with one error diagnostic.
  virtual void validateDisplayFilter(std::string expression,
                                     ValueCompletion<DisplayFilterValidation> completion);
};

class DisplayFilterEvaluating : public DisplayFilterValidating {
 public:
  // Default: this conformer's own validateDisplayFilter; the generation is not used.
  virtual void activateDisplayFilter(std::string expression, std::uint64_t generation,
                                     ValueCompletion<DisplayFilterValidation> completion);
  // Default: fails with unavailableFeature.
  virtual void evaluateDisplayFilter(std::vector<std::uint64_t> packetIDs,
                                     std::uint64_t generation,
                                     Completion<DisplayFilterMatchBatch> completion);
  // Default: succeeds.
  virtual void clearDisplayFilter(Completion<void> completion);
};

class PacketRedissecting {
 public:
  virtual ~PacketRedissecting() = default;
  // Default: fails with unavailableFeature; the update handler is never called.
  virtual void redissectPackets(SummaryUpdateHandler updateHandler, Completion<void> completion);
};

class StreamFollowing {
 public:
  virtual ~StreamFollowing() = default;
  // Default: fails with unavailableFeature and calls neither callback.
  virtual void followStream(std::uint64_t packetID,
                            std::optional<FollowStreamProtocol> streamProtocol,
                            FollowStreamLimits limits, FollowProgressHandler progress,
                            CancellationCheck shouldCancel, Completion<FollowStream> completion);

  // The full operation with the default limits and no callbacks.
  void followStream(std::uint64_t packetID, std::optional<FollowStreamProtocol> streamProtocol,
                    Completion<FollowStream> completion);
};

// What a live capture session and an offline document share: the event handler, inspection
// and export.
class CaptureContentProviding : public DisplayFilterEvaluating,
                                public PacketRedissecting,
                                public StreamFollowing {
 public:
  virtual PacketIngestEventHandler eventHandler() const = 0;
  virtual void setEventHandler(PacketIngestEventHandler handler) = 0;

  virtual void inspectPacket(std::uint64_t id, Completion<PacketInspection> completion) = 0;
  virtual void exportPackets(std::vector<std::uint64_t> packetIDs, FileURL url,
                             CaptureFileFormat format, ExportProgressHandler progress,
                             CancellationCheck shouldCancel, Completion<void> completion) = 0;
  // Default: the export above, without the metadata.
  virtual void exportPackets(std::vector<std::uint64_t> packetIDs, FileURL url,
                             CaptureFileFormat format, PacketExportMetadata metadata,
                             ExportProgressHandler progress, CancellationCheck shouldCancel,
                             Completion<void> completion);

  // The export without progress or cancellation callbacks.
  void exportPackets(std::vector<std::uint64_t> packetIDs, FileURL url, CaptureFileFormat format,
                     Completion<void> completion);

  using StreamFollowing::followStream;
};

class LiveCaptureSessionProviding : public CaptureContentProviding {
 public:
  virtual void start(Completion<void> completion) = 0;
  virtual void pause(Completion<void> completion) = 0;
  virtual void resume(Completion<void> completion) = 0;
  virtual void stop(Completion<void> completion) = 0;
  virtual void clearCapturedPackets(Completion<void> completion) = 0;
  virtual void healthSnapshot(ValueCompletion<CaptureHealthSnapshot> completion) = 0;
  // Default: fails with liveSessionControlFailed.
  virtual void attachInterface(std::string interfaceID, std::string recordedAs,
                               Completion<void> completion);
  // Default: closes the handle, then fails as attachInterface does.
  virtual void attachPacketStream(std::string identifier, FileHandle fileHandle,
                                  Completion<void> completion);
  // Default: succeeds.
  virtual void detachInterface(std::string identifier, Completion<void> completion);
};

class OfflineCaptureDocumentProviding : public CaptureContentProviding {
 public:
  // The rows arrive as one shared array (see PacketSummaryArray): the completions, the document's
  // own rows and packetSummaries() share them.
  virtual void open(Completion<PacketSummaryArray> completion) = 0;
  virtual void reopen(Completion<PacketSummaryArray> completion) = 0;
  // The callback, when given, runs once the cancellation has been handled.
  virtual void cancelLoading(std::move_only_function<void()> completion) = 0;
  virtual void save(Completion<void> completion) = 0;
  virtual void save(FileURL url, CaptureFileFormat format, Completion<void> completion) = 0;
  virtual FileURL currentURL() const = 0;
  virtual CaptureDocumentMetadata currentMetadata() const = 0;
  virtual PacketSummaryArray packetSummaries() const = 0;
  virtual PacketLoadProgress loadProgress() const = 0;
};

class LiveCaptureProviding {
 public:
  virtual ~LiveCaptureProviding() = default;
  virtual std::expected<CaptureOptions, NetloomCoreError> validateCaptureOptions(
      const CaptureOptions& options,
      const std::optional<CaptureInterfaceSummary>& interface) const = 0;
  virtual void makeLiveCaptureSession(
      std::string interfaceID, CaptureOptions options,
      Completion<std::shared_ptr<LiveCaptureSessionProviding>> completion) = 0;
};

class OfflineCaptureProviding {
 public:
  virtual ~OfflineCaptureProviding() = default;
  virtual std::vector<CaptureFileFormat> supportedOfflineFormats() const = 0;
  virtual void openOfflineCaptureDocument(
      FileURL url, Completion<std::shared_ptr<OfflineCaptureDocumentProviding>> completion) = 0;
  virtual void loadPacketSummaries(FileURL url,
                                   Completion<PacketSummaryArray> completion) = 0;
};

class NetloomCoreProviding : public CaptureFilterValidating,
                             public CaptureInterfaceProviding,
                             public DisplayFilterValidating,
                             public LiveCaptureProviding,
                             public OfflineCaptureProviding {};

}  // namespace vantler
