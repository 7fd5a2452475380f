#pragma once

// The small records a packet-list row is built of, and the one normalisation of packet comments.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Vantler/Model/CaptureEnums.hpp"
#include "Vantler/Model/EnumNames.hpp"
#include "Vantler/Model/JsonCoding.hpp"
#include "Vantler/Model/ValueSupport.hpp"

namespace vantler {

enum class PacketDirection : std::uint8_t { inbound, outbound, local, unknown };
enum class PacketDomainSource : std::uint8_t { sni, dns };
enum class PacketBatchDisposition : std::uint8_t { append, replace };

VANTLER_ENUM_NAMES(PacketDirection, "inbound", "outbound", "local", "unknown");
VANTLER_ENUM_NAMES(PacketDomainSource, "sni", "dns");
VANTLER_ENUM_NAMES(PacketBatchDisposition, "append", "replace");

struct PacketEndpoint {
  std::optional<std::string> address;
  std::optional<std::uint16_t> port;

  auto fields() const { return std::tie(address, port); }
  VANTLER_MEMBERWISE_EQUALITY(PacketEndpoint)
};

struct PacketEndpoints {
  PacketEndpoint source;
  PacketEndpoint destination;

  auto fields() const { return std::tie(source, destination); }
  VANTLER_MEMBERWISE_EQUALITY(PacketEndpoints)
};

struct PacketLayer {
  std::string name;
  std::optional<std::string> detailSummary;

  auto fields() const { return std::tie(name, detailSummary); }
  VANTLER_MEMBERWISE_EQUALITY(PacketLayer)
};

struct PacketCaptureMetadata {
  CaptureLinkType linkType;
  bool isTruncated;
  std::optional<std::string> packetComment;
  std::optional<std::string> interfaceName;

  auto fields() const { return std::tie(linkType, isTruncated, packetComment, interfaceName); }
  VANTLER_MEMBERWISE_EQUALITY(PacketCaptureMetadata)
};

struct PacketClient {
  std::int32_t pid;
  std::string name;
  std::string displayName;
  std::optional<std::string> executablePath;
  std::optional<std::string> bundleIdentifier;
  std::optional<std::string> bundlePath;

  auto fields() const {
    return std::tie(pid, name, displayName, executablePath, bundleIdentifier, bundlePath);
  }
  VANTLER_MEMBERWISE_EQUALITY(PacketClient)
};

struct DNSResolutionObservation {
  std::string domainName;
  std::string ipAddress;
  std::uint32_t timeToLive;

  auto fields() const { return std::tie(domainName, ipAddress, timeToLive); }
  VANTLER_MEMBERWISE_EQUALITY(DNSResolutionObservation)
};

struct PacketComment {
  static constexpr std::size_t maximumCharacterCount = 1000;

  // CR LF and lone CR become LF, the ends are trimmed, at most 1000 user-perceived characters
  // are kept, and the end is trimmed again. An empty result means no comment.
  static std::string sanitized(std::string_view comment);
};

VANTLER_JSON_CODING(PacketEndpoint);
VANTLER_JSON_CODING(PacketEndpoints);
VANTLER_JSON_CODING(PacketLayer);
VANTLER_JSON_CODING(PacketCaptureMetadata);
VANTLER_JSON_CODING(PacketClient);
VANTLER_JSON_CODING(DNSResolutionObservation);

}  // namespace vantler

VANTLER_MEMBERWISE_HASH(vantler::PacketEndpoint);
VANTLER_MEMBERWISE_HASH(vantler::PacketEndpoints);
VANTLER_MEMBERWISE_HASH(vantler::PacketLayer);
VANTLER_MEMBERWISE_HASH(vantler::PacketCaptureMetadata);
VANTLER_MEMBERWISE_HASH(vantler::PacketClient);
VANTLER_MEMBERWISE_HASH(vantler::DNSResolutionObservation);
