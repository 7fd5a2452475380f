#pragma once

// One row of the packet list, and the small record that refreshes a row's texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Vantler/Model/CaptureEnums.hpp"
#include "Vantler/Model/Date.hpp"
#include "Vantler/Model/FollowStream.hpp"
#include "Vantler/Model/JsonCoding.hpp"
#include "Vantler/Model/PacketInspection.hpp"
#include "Vantler/Model/PacketSummaryComponents.hpp"
#include "Vantler/Model/PacketTextStyle.hpp"
#include "Vantler/Model/ValueSupport.hpp"

namespace vantler {

struct PacketSummary {
  std::uint64_t id;
  std::uint64_t packetNumber;
  Date timestamp;
  CaptureSource source;
  std::optional<std::string> interfaceID;
  TransportProtocolHint transportHint;
  std::optional<std::string> protocolSummary;
  PacketEndpoints endpoints;
  std::int64_t originalLength;
  std::int64_t capturedLength;
  std::optional<std::uint32_t> streamID;
  std::optional<FollowStreamID> followStreamID;
  std::optional<PacketDirection> direction;
  std::optional<std::string> tcpFlags;
  std::optional<std::int64_t> tcpPayloadLength;
  std::string infoSummary;
  std::vector<PacketLayer> layers;
  PacketDecodeStatus decodeStatus;
  PacketCaptureMetadata captureMetadata;
  std::optional<std::string> sniDomainName;
  std::optional<std::string> dnsDomainName;
  std::optional<std::vector<DNSResolutionObservation>> dnsResolutions;
  std::optional<PacketClient> client;
  std::optional<PacketTextStyle> textStyle;
  std::optional<std::string> customComment;

  // Normalises: an absent id is packetNumber; an empty DNS list, a plain style and a comment
  // that sanitises to nothing are stored as absent; a comment is stored sanitised.
  // Decoding from JSON does not run this.
  PacketSummary(std::optional<std::uint64_t> id, std::uint64_t packetNumber, Date timestamp,
                CaptureSource source, std::optional<std::string> interfaceID,
                TransportProtocolHint transportHint, std::optional<std::string> protocolSummary,
                PacketEndpoints endpoints, std::int64_t originalLength,
                std::int64_t capturedLength, std::optional<std::uint32_t> streamID,
                std::optional<FollowStreamID> followStreamID,
                std::optional<PacketDirection> direction, std::optional<std::string> tcpFlags,
                std::optional<std::int64_t> tcpPayloadLength, std::string infoSummary,
                std::vector<PacketLayer> layers, PacketDecodeStatus decodeStatus,
                PacketCaptureMetadata captureMetadata, std::optional<std::string> sniDomainName,
                std::optional<std::string> dnsDomainName,
                std::optional<std::vector<DNSResolutionObservation>> dnsResolutions,
                std::optional<PacketClient> client, std::optional<PacketTextStyle> textStyle,
                std::optional<std::string> customComment);

  PacketTextStyle resolvedTextStyle() const;
  // The user's comment when present (even an empty decoded one), else the file's comment.
  std::optional<std::string> resolvedComment() const;
  // The trimmed TLS server name, else the trimmed DNS name; blank names do not count.
  std::optional<std::string> domainName() const;
  std::optional<PacketDomainSource> domainSource() const;

  // Copies that keep the construction's normalisation.
  PacketSummary applying(const PacketTextStyle& textStyle) const;
  PacketSummary applying(std::string_view customComment) const;

  auto fields() const {
    return std::tie(id, packetNumber, timestamp, source, interfaceID, transportHint,
                    protocolSummary, endpoints, originalLength, capturedLength, streamID,
                    followStreamID, direction, tcpFlags, tcpPayloadLength, infoSummary, layers,
                    decodeStatus, captureMetadata, sniDomainName, dnsDomainName, dnsResolutions,
                    client, textStyle, customComment);
  }
  VANTLER_MEMBERWISE_EQUALITY(PacketSummary)
};

struct PacketSummaryUpdate {
  std::uint64_t packetID;
  std::optional<std::string> protocolSummary;
  std::string infoSummary;
  std::optional<TransportProtocolHint> transportHint;

  auto fields() const { return std::tie(packetID, protocolSummary, infoSummary, transportHint); }
  VANTLER_MEMBERWISE_EQUALITY(PacketSummaryUpdate)
};

VANTLER_JSON_CODING(PacketSummary);
VANTLER_JSON_CODING(PacketSummaryUpdate);

}  // namespace vantler

VANTLER_MEMBERWISE_HASH(vantler::PacketSummary);
VANTLER_MEMBERWISE_HASH(vantler::PacketSummaryUpdate);
