/*
 * Declares the values that describe one dissected packet: a tree of detail nodes that may point at
 * byte ranges, the byte views those ranges fall in, the decode status, and the progress of loading
 * a capture file. Each struct lists its members through fields() for the memberwise equality and
 * hash macros, and each has a JSON coding. Every enum gets one name per case, in declaration
 * order. The two types with defaulting constructors are defined in the matching source file.
 */
#pragma once

// One packet's dissection for the host: detail tree, byte views, decode status, the row's
// protocol classification, and the progress of loading a capture file.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Vantler/Model/Support/EnumNames.hpp"
#include "Vantler/Model/Support/JsonCoding.hpp"
#include "Vantler/Model/Support/SharedBytes.hpp"
#include "Vantler/Model/Support/ValueSupport.hpp"

namespace vantler {

using Data = std::vector<std::uint8_t>;

// The native transport hint mirrors this order by position: do not reorder.
enum class TransportProtocolHint : std::uint8_t {
  // Each case has its name at the same position in the list below, so new cases belong at the end
  // to keep existing positions.
  ethernet, arp, ipv4, ipv6, icmp, tcp, udp, dns, http1, tls, websocket, payload, unknown
};
enum class PacketDetailNodeKind : std::uint8_t { layer, field, warning };
enum class PacketDetailNodeSeverity : std::uint8_t { normal, info, warning, error };

// Each name list must match its enum's case order, one name per case.
VANTLER_ENUM_NAMES(TransportProtocolHint, "ethernet", "arp", "ipv4", "ipv6", "icmp", "tcp", "udp",
                   "dns", "http1", "tls", "websocket", "payload", "unknown");
VANTLER_ENUM_NAMES(PacketDetailNodeKind, "layer", "field", "warning");
VANTLER_ENUM_NAMES(PacketDetailNodeSeverity, "normal", "info", "warning", "error");

struct PacketByteRange {
  std::int64_t offset;
  std::int64_t length;
  std::int64_t bitOffset;
  std::int64_t bitLength;
  bool hasBitRange;
  std::string sourceID;

  // One past the last covered byte (not encoded).
  std::int64_t upperBound() const {
    // The sum is taken in unsigned arithmetic, so a huge or negative input wraps instead of
    // overflowing a signed value. For example, offset 10 and length 4 give 14.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(offset) +
                                     static_cast<std::uint64_t>(length));
  }

  auto fields() const {
    return std::tie(offset, length, bitOffset, bitLength, hasBitRange, sourceID);
  }
  VANTLER_MEMBERWISE_EQUALITY(PacketByteRange)
};

struct PacketByteView {
  std::string id;
  std::string label;
  SharedBytes bytes;  // shares the packet's own buffer where it is the packet's frame

  auto fields() const { return std::tie(id, label, bytes); }
  VANTLER_MEMBERWISE_EQUALITY(PacketByteView)
};

// A node of the packet detail tree. Children can nest to any depth, and byteRange, when present,
// places the node within the packet's bytes.
struct PacketDetailNode {
  std::string id;
  std::string name;
  std::optional<std::string> label;
  std::string fieldName;
  std::optional<std::string> value;
  std::optional<std::string> rawValue;
  std::optional<std::string> displayFilterExpression;
  PacketDetailNodeKind kind;
  PacketDetailNodeSeverity severity;
  std::optional<PacketByteRange> byteRange;
  std::optional<std::uint64_t> jumpTargetPacketID;
  std::vector<PacketDetailNode> children;

  // An absent field name becomes a copy of `id`.
  PacketDetailNode(std::string id, std::string name, std::optional<std::string> label,
                   std::optional<std::string> fieldName, std::optional<std::string> value,
                   std::optional<std::string> rawValue,
                   std::optional<std::string> displayFilterExpression, PacketDetailNodeKind kind,
                   PacketDetailNodeSeverity severity, std::optional<PacketByteRange> byteRange,
                   std::optional<std::uint64_t> jumpTargetPacketID,
                   std::vector<PacketDetailNode> children);

  auto fields() const {
    return std::tie(id, name, label, fieldName, value, rawValue, displayFilterExpression, kind,
                    severity, byteRange, jumpTargetPacketID, children);
  }
  VANTLER_MEMBERWISE_EQUALITY(PacketDetailNode)
};

struct PacketDecodeStatus {
  enum class Kind : std::uint8_t { complete, partial, malformed, unsupported };

  Kind kind;
  std::optional<std::string> reason;

  auto fields() const { return std::tie(kind, reason); }
  VANTLER_MEMBERWISE_EQUALITY(PacketDecodeStatus)
};
VANTLER_ENUM_NAMES(PacketDecodeStatus::Kind, "complete", "partial", "malformed", "unsupported");

// byteViews is never absent once the object is built; the optional exists only as a constructor
// parameter.
struct PacketInspection {
  std::uint64_t packetID;
  std::uint64_t packetNumber;
  SharedBytes rawBytes;
  std::vector<PacketByteView> byteViews;
  std::vector<PacketDetailNode> detailNodes;
  PacketDecodeStatus decodeStatus;

  // Absent byte views become the one view "frame" ("Frame") over the raw bytes.
  PacketInspection(std::uint64_t packetID, std::uint64_t packetNumber, SharedBytes rawBytes,
                   std::optional<std::vector<PacketByteView>> byteViews,
                   std::vector<PacketDetailNode> detailNodes, PacketDecodeStatus decodeStatus);

  auto fields() const {
    return std::tie(packetID, packetNumber, rawBytes, byteViews, detailNodes, decodeStatus);
  }
  VANTLER_MEMBERWISE_EQUALITY(PacketInspection)
};

// loadedPacketCount is always present, while both byte counts are optional, so a report can carry
// a packet count without any byte totals.
struct PacketLoadProgress {
  enum class Phase : std::uint8_t { idle, loading, completed, cancelled, failed };

  Phase phase;
  std::int64_t loadedPacketCount;
  std::optional<std::uint64_t> processedBytes;
  std::optional<std::uint64_t> totalBytes;
  bool isPartialResult;
  std::string message;

  // processed / total clamped to 0...1; absent without both counts or with a total of 0.
  std::optional<double> fractionCompleted() const;

  // One shared idle value, returned by const reference, so a caller must copy it to change
  // anything.
  static const PacketLoadProgress& idle();

  auto fields() const {
    return std::tie(phase, loadedPacketCount, processedBytes, totalBytes, isPartialResult,
                    message);
  }
  VANTLER_MEMBERWISE_EQUALITY(PacketLoadProgress)
};
VANTLER_ENUM_NAMES(PacketLoadProgress::Phase, "idle", "loading", "completed", "cancelled",
                   "failed");

// JSON coding is declared here for each struct and defined in the source file, which maps each
// member to its key.
VANTLER_JSON_CODING(PacketByteRange);
VANTLER_JSON_CODING(PacketByteView);
VANTLER_JSON_CODING(PacketDetailNode);
VANTLER_JSON_CODING(PacketDecodeStatus);
VANTLER_JSON_CODING(PacketInspection);
VANTLER_JSON_CODING(PacketLoadProgress);

}  // namespace vantler

// Hashing is declared after leaving the namespace, with fully qualified names, for every struct
// that has memberwise equality.
VANTLER_MEMBERWISE_HASH(vantler::PacketByteRange);
VANTLER_MEMBERWISE_HASH(vantler::PacketByteView);
VANTLER_MEMBERWISE_HASH(vantler::PacketDetailNode);
VANTLER_MEMBERWISE_HASH(vantler::PacketDecodeStatus);
VANTLER_MEMBERWISE_HASH(vantler::PacketInspection);
VANTLER_MEMBERWISE_HASH(vantler::PacketLoadProgress);
