#pragma once

// The capture engine's handle on the Wireshark bridge: turns packet records into bridge calls and
// bridge failures into native bridge errors, logging every critical exception on the way.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Vantler/Dissection/WiresharkCriticalExceptionLogger.hpp"
#include "Vantler/Model/DisplayFilterResults.hpp"
#include "Vantler/Model/FollowStream.hpp"
#include "Vantler/Model/NativeDescriptors.hpp"
#include "Vantler/Model/NativeBridgeError.hpp"
#include "Vantler/Model/NativePacketRecord.hpp"

struct NetloomWiresharkSession;

namespace vantler {

// Where the bridge keeps its personal Wireshark configuration.
struct WiresharkRuntimeConfiguration {
  std::filesystem::path applicationSupportBaseURL = defaultApplicationSupportDirectory();

  // ${XDG_DATA_HOME:-$HOME/.local/share}
  static std::filesystem::path defaultApplicationSupportDirectory();

  // base/Netloom/settings/Wireshark, created with its parents; the file system's error otherwise.
  std::expected<std::filesystem::path, NativeBridgeError> wiresharkConfigurationDirectory() const;
};

struct WiresharkStreamIndexEntry {
  std::uint64_t packetIdentifier = 0;
  FollowStreamID streamIdentifier{FollowStreamProtocol::tcp, 0};

  // The bridge's form: protocol in the high 32 bits (0 TCP, anything else UDP), index below.
  static WiresharkStreamIndexEntry fromBridge(std::uint64_t packetIdentifier,
                                              std::uint64_t streamIdentifier);
  friend bool operator==(const WiresharkStreamIndexEntry&,
                         const WiresharkStreamIndexEntry&) = default;
};

// A summary's texts, lent for the length of one call.
struct WiresharkPacketSummaryView {
  std::optional<std::string_view> protocol;
  std::string_view info;
  std::optional<std::string_view> serverName;
};

struct WiresharkPacketSummary {
  std::optional<std::string> protocol;
  std::string info;
  std::optional<std::string> serverName;
  WiresharkPacketSummaryView view() const { return {protocol, info, serverName}; }
  friend bool operator==(const WiresharkPacketSummary&, const WiresharkPacketSummary&) = default;
};

// One packet's detail tree and byte sources as the bridge dissected them.
struct WiresharkPacketInspection {
  std::vector<NativeRef<VNTLNativePacketByteViewDescriptor>> byteViews;
  std::vector<NativeRef<VNTLNativePacketDetailNodeDescriptor>> detailNodes;
  std::optional<std::string> serverName;
};

// A followed stream as the bridge returns it; the engine adds when and through which packet.
struct WiresharkFollowedStream {
  FollowStreamProtocol streamProtocol = FollowStreamProtocol::tcp;
  PacketEndpoint client;
  PacketEndpoint server;
  std::vector<FollowStreamRecord> records;  // in stream order
  std::int64_t clientByteCount = 0;
  std::int64_t serverByteCount = 0;
  bool isTruncated = false;
  friend bool operator==(const WiresharkFollowedStream&,
                         const WiresharkFollowedStream&) = default;
};

enum class WiresharkEpanSessionKind : std::uint8_t {
  ordinary = 0,
  liveCapture = 1,
  streamFollowing = 2
};

class WiresharkEpanSession final {
 public:
  // Fails with the configuration directory's error, or with NativeBridgeErrorKind::unavailable
  // (unavailable, disabled) or criticalException (at start-up); no handle is left behind then.
  static std::expected<std::shared_ptr<WiresharkEpanSession>, NativeBridgeError> create(
      bool disabled, WiresharkEpanSessionKind kind,
      std::shared_ptr<WiresharkCriticalExceptionLogger> criticalExceptionLogger,
      const WiresharkRuntimeConfiguration& configuration = {});
  // Starts libwireshark's process-wide runtime, once a process, without making a session: a
  // caller can run its start (a third of a second) beside other work. Any thread.
  static void startRuntime(const WiresharkRuntimeConfiguration& configuration = {});

  ~WiresharkEpanSession();
  WiresharkEpanSession(const WiresharkEpanSession&) = delete;
  WiresharkEpanSession& operator=(const WiresharkEpanSession&) = delete;

  bool addDecryptionSecrets(std::uint32_t type, std::span<const std::uint8_t> bytes);
  std::expected<std::vector<WiresharkStreamIndexEntry>, NativeBridgeError> observePacket(
      const NativePacketRecord& packet);
  // The same, the packet's stream left in the session (streamIdentifier() answers for it): a
  // load of every packet copies no update list per packet.
  std::expected<void, NativeBridgeError> observePacketKeepingStreams(
      const NativePacketRecord& packet);
  // The most packets one run of observations or summaries takes; the rest are left alone.
  static constexpr std::size_t kRunLength = 32;
  // The same for a run of packets in turn (at most kRunLength), the bridge's locks taken once
  // for all of them: after each packet observed, `goOn(index)` says whether the run goes on.
  // `observed` counts the packets observed; `failure` is that of the packet after them.
  struct ObservationRun {
    std::size_t observed = 0;
    std::optional<NativeBridgeError> failure;
  };
  template <typename GoOn>
  ObservationRun observePacketsKeepingStreams(std::span<const NativePacketRecord> packets,
                                              GoOn&& goOn) {
    return observePacketsKeepingStreamsThrough(
        packets,
        [](void* data, std::size_t index) {
          return (*static_cast<std::remove_reference_t<GoOn>*>(data))(index);
        },
        const_cast<void*>(static_cast<const void*>(std::addressof(goOn))));
  }
  std::expected<void, NativeBridgeError> finishFirstPass();
  // How many packets the first pass will observe, so that its tables need not grow.
  void expectPackets(std::size_t count);
  std::expected<WiresharkPacketSummary, NativeBridgeError> summarizePacket(
      const NativePacketRecord& packet);
  // Summaries of a run of packets in turn (at most kRunLength), the bridge's locks taken once
  // for all of them: each lent to `use(index, view, stream)`, valid during the call, until `use`
  // answers false or a summary fails. `use` must not call this session. `summarized` counts the
  // packets `use` got; `failure` is that of the packet after them.
  struct SummaryRun {
    std::size_t summarized = 0;
    std::optional<NativeBridgeError> failure;
  };
  template <typename Use>
  SummaryRun visitSummaries(std::span<const NativePacketRecord> packets, Use&& use) {
    return visitSummariesThrough(
        packets,
        [](void* data, std::size_t index, const WiresharkPacketSummaryView& view,
           std::optional<FollowStreamID> stream) {
          return (*static_cast<std::remove_reference_t<Use>*>(data))(index, view, stream);
        },
        const_cast<void*>(static_cast<const void*>(std::addressof(use))));
  }

  // Display filters and inspection. The filter members never fail: they answer through the
  // validation's status. Clearing drops whatever generation is active.
  static DisplayFilterValidation validateDisplayFilter(
      std::string_view expression, const WiresharkRuntimeConfiguration& configuration = {});
  DisplayFilterValidation activateDisplayFilter(std::string_view expression,
                                                std::uint64_t generation);
  std::expected<bool, NativeBridgeError> evaluateDisplayFilter(const NativePacketRecord& packet,
                                                               std::uint64_t generation);
  void clearDisplayFilter();
  std::expected<WiresharkPacketInspection, NativeBridgeError> inspectPacket(
      const NativePacketRecord& packet);

  // Stream following. Candidates: the selected packet's stream, in capture order (failing with
  // NativeBridgeErrorKind::unavailable).
  std::expected<std::vector<std::uint64_t>, NativeBridgeError> followStreamCandidates(
      std::uint64_t packetIdentifier, std::uint64_t maximumCount);
  // Feeds `records` (the stream snapshot, in capture order) through the bridge's follower. Errors:
  // 7 selected packet not in the snapshot, 11 cancelled, 12 unavailable or refused, 13 critical
  // exception. No follow is left behind on any path.
  using FollowProgressHandler = std::function<void(const FollowStreamProgress&)>;
  using FollowCancellationCheck = std::function<bool()>;
  std::expected<WiresharkFollowedStream, NativeBridgeError> followStream(
      const NativePacketRecord& packet, std::optional<FollowStreamProtocol> requestedProtocol,
      std::span<const NativePacketRecord> records, const FollowStreamLimits& limits,
      std::int64_t progressBase, std::int64_t progressTotal,
      const FollowProgressHandler& progress = {}, const FollowCancellationCheck& isCancelled = {});

  // Questions the engine asks the bridge directly; none of them acquires libwireshark.
  bool canFollowObservedPacket(std::uint64_t packetIdentifier) const;
  // False for an empty list.
  bool canFollowObservedPackets(std::span<const std::uint64_t> packetIdentifiers) const;
  // Wireshark's stream of an observed packet; absent when it has none.
  std::optional<FollowStreamID> streamIdentifier(std::uint64_t packetIdentifier) const;
  // `activationCount` receives the session's count of acquisitions, also when the answer is no.
  bool ownsWireshark(std::uint64_t* activationCount = nullptr) const;
  // Changes whenever any session takes libwireshark or lets it go; reading it takes no lock.
  static std::uint64_t ownershipGeneration();
  // How many libwireshark sessions the process has made (each keeps about 11 MB for good).
  static std::uint64_t createdEpanSessionCount();
  // Whether the process has begun to exit, which shuts libwireshark to every call for good.
  static bool closedForExit();

 private:
  WiresharkEpanSession(NetloomWiresharkSession* handle,
                       std::shared_ptr<WiresharkCriticalExceptionLogger> logger);

  ObservationRun observePacketsKeepingStreamsThrough(std::span<const NativePacketRecord> packets,
                                                     bool (*goOn)(void* data, std::size_t index),
                                                     void* data);
  using SummaryRunUse = bool (*)(void* data, std::size_t index,
                                 const WiresharkPacketSummaryView& view,
                                 std::optional<FollowStreamID> stream);
  SummaryRun visitSummariesThrough(std::span<const NativePacketRecord> packets,
                                   SummaryRunUse use, void* data);
  // Drains the bridge's critical exceptions into the log; the oldest becomes a
  // NativeBridgeErrorKind::criticalException, otherwise an unavailable error with `message` or
  // the handle's reason.
  NativeBridgeError bridgeFailure(const std::optional<std::string>& message);

  NetloomWiresharkSession* handle_;
  std::shared_ptr<WiresharkCriticalExceptionLogger> criticalExceptionLogger_;
};

}  // namespace vantler
