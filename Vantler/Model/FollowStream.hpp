/*
 * Declares the value types of a followed stream. These are an identifier pairing protocol with
 * stream number, the limits a follow runs under, a progress count, one record per payload chunk,
 * and the assembled stream with both endpoints, its records and the byte totals for each side.
 * Every type except progress exposes fields() as a std::tie tuple of references to its members, in
 * declaration order. The identifier, record and stream also get JSON coding; limits and progress
 * do not.
 */
#pragma once

// The values of following one TCP connection or UDP flow: identifier, limits, progress, the
// chunks of payload and the finished stream.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Vantler/Model/PacketInspection.hpp"
#include "Vantler/Model/PacketSummaryComponents.hpp"
#include "Vantler/Model/Support/Date.hpp"
#include "Vantler/Model/Support/EnumNames.hpp"
#include "Vantler/Model/Support/JsonCoding.hpp"
#include "Vantler/Model/Support/ValueSupport.hpp"

namespace vantler {

// Both enums are stored as uint8 values in declaration order, and the name lists below give each
// case's text in that same order. Reordering cases therefore changes both the raw values and the
// pairing with names.
enum class FollowStreamProtocol : std::uint8_t { tcp, udp };
enum class FollowStreamDirection : std::uint8_t { clientToServer, serverToClient };
VANTLER_ENUM_NAMES(FollowStreamProtocol, "tcp", "udp");
VANTLER_ENUM_NAMES(FollowStreamDirection, "clientToServer", "serverToClient");

// "TCP" / "UDP"
std::string displayName(FollowStreamProtocol protocol);
// "Follow TCP Stream" / "Follow UDP Stream"
std::string menuTitle(FollowStreamProtocol protocol);

// Equality compares both members, so the same streamID under tcp and under udp names two different
// streams.
struct FollowStreamID {
  FollowStreamProtocol streamProtocol;
  std::uint32_t streamID;

  friend bool operator==(const FollowStreamID&, const FollowStreamID&) = default;
  auto fields() const { return std::tie(streamProtocol, streamID); }
};

struct FollowStreamLimits {
  std::int64_t maximumCandidatePacketCount;
  std::int64_t maximumPayloadBytes;
  std::int64_t maximumRecordCount;
  // Empty means no direction is filtered out; the default limits pass empty.
  std::optional<FollowStreamDirection> includedDirection;

  // Counts below 1 are stored as 1.
  FollowStreamLimits(std::int64_t maximumCandidatePacketCount, std::int64_t maximumPayloadBytes,
                     std::int64_t maximumRecordCount,
                     std::optional<FollowStreamDirection> includedDirection)
      : maximumCandidatePacketCount(atLeastOne(maximumCandidatePacketCount)),
        maximumPayloadBytes(atLeastOne(maximumPayloadBytes)),
        maximumRecordCount(atLeastOne(maximumRecordCount)),
        includedDirection(includedDirection) {}

  // 250000 candidate packets, 64 MiB of payload, 100000 records, both directions.
  static const FollowStreamLimits& defaultLimits();

  friend bool operator==(const FollowStreamLimits&, const FollowStreamLimits&) = default;
  auto fields() const {
    return std::tie(maximumCandidatePacketCount, maximumPayloadBytes, maximumRecordCount,
                    includedDirection);
  }

 private:
  // Example: 0 and -5 both become 1, so the constructor never stores a zero or negative limit. The
  // members stay public and assignable afterwards.
  static std::int64_t atLeastOne(std::int64_t v) { return v < 1 ? 1 : v; }
};

// The two counts are not checked against each other, so processed may exceed total;
// fractionCompleted clamps the ratio instead of rejecting it.
struct FollowStreamProgress {
  std::int64_t processedPacketCount;
  std::int64_t totalPacketCount;

  // processed / total clamped to 0...1; 0 when the total is below 1.
  double fractionCompleted() const;

  friend bool operator==(const FollowStreamProgress&, const FollowStreamProgress&) = default;
};

// One chunk of payload, tied to its source packet by packetID and to a side of the conversation by
// direction.
struct FollowStreamRecord {
  FollowStreamDirection direction;
  std::uint64_t packetID;
  Date timestamp;
  std::optional<std::uint32_t> sequenceNumber;  // present for TCP, absent for UDP
  Data data;

  auto fields() const { return std::tie(direction, packetID, timestamp, sequenceNumber, data); }
  VANTLER_MEMBERWISE_EQUALITY(FollowStreamRecord)
};

// The assembled result of a follow: both endpoints, the records, a byte total for each side, the
// packet ID and time the capture reached, and a truncation flag.
struct FollowStream {
  FollowStreamProtocol streamProtocol;
  PacketEndpoint client;
  PacketEndpoint server;
  std::vector<FollowStreamRecord> records;
  std::int64_t clientByteCount;
  std::int64_t serverByteCount;
  std::uint64_t capturedThroughPacketID;
  Date capturedAt;
  bool isTruncated;

  auto fields() const {
    return std::tie(streamProtocol, client, server, records, clientByteCount, serverByteCount,
                    capturedThroughPacketID, capturedAt, isTruncated);
  }
  VANTLER_MEMBERWISE_EQUALITY(FollowStream)
};

// JSON coding covers only the identifier, the record and the stream. Their key strings are defined
// with the function bodies.
VANTLER_JSON_CODING(FollowStreamID);
VANTLER_JSON_CODING(FollowStreamRecord);
VANTLER_JSON_CODING(FollowStream);

}  // namespace vantler

// Hash support is declared outside the namespace for four types; FollowStreamProgress is left out
// of this list.
VANTLER_MEMBERWISE_HASH(vantler::FollowStreamID);
VANTLER_MEMBERWISE_HASH(vantler::FollowStreamLimits);
VANTLER_MEMBERWISE_HASH(vantler::FollowStreamRecord);
VANTLER_MEMBERWISE_HASH(vantler::FollowStream);
