#pragma once

// The first TLS record of a TCP segment, when it lies wholly inside the segment: its header and,
// for handshake records, every message with the hello details that name traffic (server name,
// supported versions). Nothing is reassembled or decrypted.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Vantler/Analyzer/ApplicationLayerResult.hpp"
#include "Vantler/Analyzer/PacketBuildContext.hpp"

namespace vantler {

struct TLSHandshakeWalk {
  std::vector<PacketDetailNode> nodes;  // the count node, then one node per message
  std::vector<std::string> messageTypeNames;
  std::optional<std::string> serverName;
  std::optional<std::uint16_t> negotiatedVersion;
};

struct TLSHelloResult {
  std::vector<PacketDetailNode> nodes;
  std::optional<std::string> serverName;
  std::optional<std::uint16_t> version;
};

struct TLSHelloExtensions {
  std::int64_t count = 0;
  std::optional<std::string> serverName;
  std::vector<std::uint16_t> supportedVersions;
};

// `base` is the payload's start in the packet bytes.
std::optional<TLSRecordResult> analyzeTLSRecord(const PacketBuildContext& context,
                                                std::span<const std::uint8_t> payload,
                                                std::int64_t base);
TLSHandshakeWalk analyzeTLSHandshakes(const PacketBuildContext& context,
                                      std::span<const std::uint8_t> payload,
                                      std::int64_t recordLength, std::int64_t base);
// `buildsNodes` false: only the server name and version (the summary-only path).
TLSHelloResult parseTLSClientHello(std::span<const std::uint8_t> payload, std::int64_t bodyStart,
                                   std::int64_t messageEnd, const std::string& idPrefix,
                                   bool buildsNodes = true);
TLSHelloResult parseTLSServerHello(std::span<const std::uint8_t> payload, std::int64_t bodyStart,
                                   std::int64_t messageEnd, const std::string& idPrefix,
                                   bool buildsNodes = true);
TLSHelloExtensions walkTLSHelloExtensions(std::span<const std::uint8_t> payload,
                                          std::int64_t lengthFieldIndex, std::int64_t messageEnd);

// Any record type's name, or its number; the layer itself names only the types it accepts.
std::string tlsContentTypeName(std::uint8_t type);
std::string tlsVersionName(std::uint16_t version);
std::string tlsHandshakeTypeName(std::uint8_t type);

}  // namespace vantler
