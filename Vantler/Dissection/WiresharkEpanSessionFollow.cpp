// The wrapper's stream following and the bridge questions the engine asks about following.

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "Vantler/Dissection/NetloomWiresharkBridge.hpp"
#include "Vantler/Dissection/WiresharkEpanSession.hpp"
#include "Vantler/Dissection/WiresharkPacketContextFill.hpp"

namespace vantler {

namespace {

// No direction means both directions; any present value other than clientToServer maps to
// server-to-client.
NetloomWiresharkFollowDirection bridgeDirection(std::optional<FollowStreamDirection> direction) {
  if (!direction) return NetloomWiresharkFollowBothDirections;
  return *direction == FollowStreamDirection::clientToServer
             ? NetloomWiresharkFollowClientToServer
             : NetloomWiresharkFollowServerToClient;
}

// Unsigned limits for the bridge: zero or negative becomes 1, so a limit of -5 asks for 1 rather
// than wrapping to a huge unsigned value.
std::uint64_t atLeastOne(std::int64_t value) {
  return value < 1 ? 1 : static_cast<std::uint64_t>(value);
}

// Caps at the int64 maximum so a count above it stays positive instead of turning negative in the
// cast.
std::int64_t saturated(std::uint64_t value) {
  constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(value, largest));
}

// A null or empty address leaves the endpoint's address unset; the port is copied either way.
PacketEndpoint endpoint(const char* address, std::uint16_t port) {
  PacketEndpoint result;
  if (address != nullptr && address[0] != '\0') result.address = address;
  result.port = port;
  return result;
}

// Protocol value 1 is read as UDP and every other value as TCP. A null records array yields no
// records whatever recordCount says, and reserve uses 0 in that case for the same reason.
WiresharkFollowedStream followedStream(const NetloomWiresharkFollowResult& result) {
  WiresharkFollowedStream stream;
  const bool udp = result.protocol == 1;
  stream.streamProtocol = udp ? FollowStreamProtocol::udp : FollowStreamProtocol::tcp;
  stream.client = endpoint(result.clientAddress, result.clientPort);
  stream.server = endpoint(result.serverAddress, result.serverPort);
  stream.records.reserve(result.records != nullptr ? result.recordCount : 0);
  for (std::uint64_t i = 0; result.records != nullptr && i < result.recordCount; ++i) {
    const NetloomWiresharkFollowRecord& record = result.records[i];
    // UDP records carry no sequence number. The timestamp joins seconds and nanoseconds, e.g. 10 s
    // and 500000000 ns give 10.5. The empty brace is the data, filled below.
    FollowStreamRecord out{
        record.isServer ? FollowStreamDirection::serverToClient
                        : FollowStreamDirection::clientToServer,
        record.packetIdentifier,
        Date{static_cast<double>(record.timestampSeconds) +
             static_cast<double>(record.timestampNanoseconds) / 1e9},
        udp ? std::nullopt : std::optional<std::uint32_t>(record.sequenceNumber),
        {}};
    // A null payload or a zero length leaves the record's data empty.
    if (record.payload != nullptr && record.payloadLength > 0)
      out.data.assign(record.payload, record.payload + record.payloadLength);
    stream.records.push_back(std::move(out));
  }
  stream.clientByteCount = saturated(result.clientByteCount);
  stream.serverByteCount = saturated(result.serverByteCount);
  stream.isTruncated = result.truncated;
  return stream;
}

// Cancels the bridge's follow on every way out that did not reach Finish, a throwing callback
// included.
class FollowCancelGuard {
 public:
  explicit FollowCancelGuard(NetloomWiresharkSession* handle) : handle_(handle) {}
  // Cancels only while the handle is still set, so after cancelNow or dismiss the destructor does
  // nothing.
  ~FollowCancelGuard() {
    if (handle_ != nullptr) NetloomWiresharkSessionCancelFollowStream(handle_);
  }
  // Clears the handle in the same call, so the follow is cancelled exactly once.
  void cancelNow() {
    NetloomWiresharkSessionCancelFollowStream(std::exchange(handle_, nullptr));
  }
  // Called once Finish has returned a result, because Finish itself ends the follow and a second
  // cancel is not wanted.
  void dismiss() { handle_ = nullptr; }
  FollowCancelGuard(const FollowCancelGuard&) = delete;
  FollowCancelGuard& operator=(const FollowCancelGuard&) = delete;

 private:
  NetloomWiresharkSession* handle_;
};

}  // namespace

// A null result from the bridge is reported as unavailable. A failure with error text passes that
// text on; a failure without text falls back to the session's unavailable reason, released with
// free, or to a fixed message. The bridge result is destroyed on every path after its data is
// copied out.
std::expected<std::vector<std::uint64_t>, NativeBridgeError>
WiresharkEpanSession::followStreamCandidates(std::uint64_t packetIdentifier,
                                             std::uint64_t maximumCount) {
  NetloomWiresharkFollowCandidateResult* result =
      NetloomWiresharkSessionCopyFollowStreamCandidates(handle_, packetIdentifier, maximumCount);
  if (result == nullptr)
    return std::unexpected(makeNativeBridgeError(NativeBridgeErrorKind::unavailable,
                                                 "Wireshark returned no stream candidate index."));
  // A default-constructed expected holds an empty vector, so a successful result with no
  // identifier array returns an empty list.
  std::expected<std::vector<std::uint64_t>, NativeBridgeError> outcome;
  if (result->ok) {
    if (result->packetIdentifiers != nullptr)
      outcome->assign(result->packetIdentifiers, result->packetIdentifiers + result->count);
  } else if (result->error != nullptr && result->error[0] != '\0') {
    outcome =
        std::unexpected(makeNativeBridgeError(NativeBridgeErrorKind::unavailable, result->error));
  } else {
    char* reason = NetloomWiresharkSessionUnavailableReason(handle_);
    std::string message = reason != nullptr && reason[0] != '\0'
                              ? reason
                              : "Wireshark libwireshark backend is unavailable.";
    std::free(reason);
    outcome = std::unexpected(
        makeNativeBridgeError(NativeBridgeErrorKind::unavailable, std::move(message)));
  }
  NetloomWiresharkFollowCandidateResultDestroy(result);
  return outcome;
}

// Follows the selected packet's stream through the given snapshot: it checks the limits, begins a
// follow in the bridge, feeds each record in order, then calls Finish and converts the result.
// Between Begin and Finish, every early exit cancels the follow, so the bridge never keeps a
// half-done follow.
std::expected<WiresharkFollowedStream, NativeBridgeError> WiresharkEpanSession::followStream(
    const NativePacketRecord& packet, std::optional<FollowStreamProtocol> requestedProtocol,
    std::span<const NativePacketRecord> records, const FollowStreamLimits& limits,
    std::int64_t progressBase, std::int64_t progressTotal, const FollowProgressHandler& progress,
    const FollowCancellationCheck& isCancelled) {
  // A candidate limit of zero or less allows one record, so an empty or one-record snapshot still
  // passes.
  if (records.size() > atLeastOne(limits.maximumCandidatePacketCount))
    return std::unexpected(makeNativeBridgeError(
        NativeBridgeErrorKind::unavailable, "This stream has more than " +
                                                std::to_string(limits.maximumCandidatePacketCount) +
                                                " candidate packets."));
  // The selected packet must itself be in the snapshot, otherwise nothing is begun.
  if (std::none_of(records.begin(), records.end(), [&](const NativePacketRecord& record) {
        return record.identifier == packet.identifier;
      }))
    return std::unexpected(
        makeNativeBridgeError(NativeBridgeErrorKind::notAvailable,
                              "The selected packet is not available in the stream snapshot."));
  // Checked only when a protocol is requested: the packet needs an indexed stream of exactly that
  // protocol.
  if (requestedProtocol) {
    const std::optional<FollowStreamID> stream = streamIdentifier(packet.identifier);
    if (!stream || stream->streamProtocol != *requestedProtocol)
      return std::unexpected(makeNativeBridgeError(
          NativeBridgeErrorKind::unavailable, "The selected packet does not belong to a " +
                                                  displayName(*requestedProtocol) + " stream."));
  }
  const NetloomWiresharkFollowDirection direction = bridgeDirection(limits.includedDirection);
  const std::uint64_t maximumBytes = atLeastOne(limits.maximumPayloadBytes);
  const std::uint64_t maximumRecords = atLeastOne(limits.maximumRecordCount);

  const bool begun = makeNetloomWiresharkPacketContext(
      packet, [this, direction](const NetloomWiresharkPacketContext* context) {
        return NetloomWiresharkSessionBeginFollowStream(handle_, context, direction);
      });
  // A failed Begin returns before the guard exists, so no cancel is sent.
  if (!begun) return std::unexpected(bridgeFailure(std::nullopt));
  // From here on, a return or an exception thrown by the progress or cancellation callbacks
  // cancels the follow through the guard.
  FollowCancelGuard guard(handle_);

  for (std::size_t i = 0; i < records.size(); ++i) {
    // Checked before each record, so a cancel seen before the first record still cancels the
    // follow that was begun.
    if (isCancelled && isCancelled()) {
      guard.cancelNow();
      return std::unexpected(makeNativeBridgeError(NativeBridgeErrorKind::cancelled,
                                                   "Stream following was cancelled."));
    }
    const std::int32_t outcome = makeNetloomWiresharkPacketContext(
        records[i],
        [this, maximumBytes, maximumRecords, direction](const NetloomWiresharkPacketContext* c) {
          return NetloomWiresharkSessionProcessFollowPacket(handle_, c, maximumBytes,
                                                            maximumRecords, direction);
        });
    // A negative result from the bridge is a failure; the error is built before the follow is
    // cancelled.
    if (outcome < 0) {
      NativeBridgeError error = bridgeFailure(std::nullopt);
      guard.cancelNow();
      return std::unexpected(std::move(error));
    }
    // n counts across calls that share progressTotal. Progress is reported for the first record
    // overall, the last one and every 1024th: with base 0 and total 3000, n of 0, 1023, 2047 and
    // 2999 report 1, 1024, 2048 and 3000.
    const std::int64_t n = progressBase + static_cast<std::int64_t>(i);
    if (progress && (n == 0 || n + 1 == progressTotal || (n + 1) % 1024 == 0))
      progress(FollowStreamProgress{n + 1, progressTotal});
    // A result of 1 stops feeding records early but still goes on to Finish.
    if (outcome == 1) break;
  }

  NetloomWiresharkFollowResult* result =
      NetloomWiresharkSessionFinishFollowStream(handle_, maximumBytes, maximumRecords, direction);
  // No result leaves the follow open, so it is cancelled explicitly.
  if (result == nullptr) {
    guard.cancelNow();
    return std::unexpected(makeNativeBridgeError(NativeBridgeErrorKind::unavailable,
                                                 "Wireshark returned no stream result."));
  }
  // Finish ends the follow on every path.
  guard.dismiss();
  std::expected<WiresharkFollowedStream, NativeBridgeError> outcome;
  // The bridge's error text is passed on only when present.
  if (result->ok)
    outcome = followedStream(*result);
  else
    outcome = std::unexpected(
        bridgeFailure(result->error ? std::optional<std::string>(result->error) : std::nullopt));
  NetloomWiresharkFollowResultDestroy(result);
  return outcome;
}

bool WiresharkEpanSession::canFollowObservedPacket(std::uint64_t packetIdentifier) const {
  return NetloomWiresharkSessionCanFollowObservedPacket(handle_, packetIdentifier);
}

bool WiresharkEpanSession::canFollowObservedPackets(
    std::span<const std::uint64_t> packetIdentifiers) const {
  return NetloomWiresharkSessionCanFollowObservedPackets(handle_, packetIdentifiers.data(),
                                                         packetIdentifiers.size());
}

// Returns nothing when the bridge has no stream for the packet; otherwise the raw bridge stream
// number is converted through WiresharkStreamIndexEntry.
std::optional<FollowStreamID> WiresharkEpanSession::streamIdentifier(
    std::uint64_t packetIdentifier) const {
  std::uint64_t stream = 0;
  if (!NetloomWiresharkSessionStreamIdentifier(handle_, packetIdentifier, &stream))
    return std::nullopt;
  return WiresharkStreamIndexEntry::fromBridge(packetIdentifier, stream).streamIdentifier;
}

// activationCount is handed straight to the bridge.
bool WiresharkEpanSession::ownsWireshark(std::uint64_t* activationCount) const {
  return NetloomWiresharkSessionOwnsWireshark(handle_, activationCount);
}

// The three static queries below forward process-wide bridge state and need no session.
std::uint64_t WiresharkEpanSession::ownershipGeneration() {
  return NetloomWiresharkOwnershipGeneration();
}

std::uint64_t WiresharkEpanSession::createdEpanSessionCount() {
  return NetloomWiresharkCreatedEpanSessionCount();
}

bool WiresharkEpanSession::closedForExit() { return NetloomWiresharkClosedForExit(); }

}  // namespace vantler
