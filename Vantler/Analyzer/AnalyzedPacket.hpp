#pragma once

// The analyzer's result for one packet, and the TCP segment it leaves for DNS-over-TCP
// reassembly. Layers fill these while they decode; the finished value is handed on by copy.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Vantler/Model/PacketInspection.hpp"
#include "Vantler/Model/PacketSummaryComponents.hpp"

namespace vantler {

struct DNSTCPStreamSegment {
  std::uint32_t payloadSequenceNumber = 0;  // sequence number of the first payload byte
  std::vector<std::uint8_t> payload;        // may be empty
  bool resetsStream = false;                // SYN or RST: start the stream afresh
  bool endsStream = false;                  // FIN: the sender has finished
};

// One layer as the analyzer names it; rows keep it as a PacketLayer, whose texts they share.
struct AnalyzedLayer {
  std::string name;
  std::optional<std::string> detailSummary;
  friend bool operator==(const AnalyzedLayer&, const AnalyzedLayer&) = default;
};

struct AnalyzedPacket {
  TransportProtocolHint transportHint = TransportProtocolHint::unknown;
  std::optional<std::string> protocolSummary;
  std::string infoSummary = "Packet";
  std::optional<std::string> sourceAddress;
  std::optional<std::string> destinationAddress;
  std::optional<std::uint16_t> sourcePort;
  std::optional<std::uint16_t> destinationPort;
  std::optional<std::uint32_t> streamID;
  std::optional<std::string> tcpFlags;
  std::optional<std::int64_t> tcpPayloadLength;
  std::optional<DNSTCPStreamSegment> dnsTCPStreamSegment;
  std::optional<std::string> sniDomainName;
  std::vector<DNSResolutionObservation> dnsResolutions;
  std::vector<AnalyzedLayer> layers;
  std::vector<PacketDetailNode> detailNodes;
  PacketDecodeStatus decodeStatus{PacketDecodeStatus::Kind::complete, std::nullopt};
};

// A fresh record: what every layer starts its result from. Default-initialised, which the
// member initialisers fully define, so the large record is not zero-filled first.
inline AnalyzedPacket makeDefaultAnalyzedPacket() {
  AnalyzedPacket packet;
  return packet;
}

}  // namespace vantler
