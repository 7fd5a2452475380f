/*
 * Routes packets between layers by EtherType, IP version and IP protocol number, and builds the
 * unsupported results when no analyzer matches. The LayerStack is taken by value and moved into
 * each next analyzer, so what earlier layers gathered travels on to whichever function builds the
 * packet. unsupportedIPPayload serves both the default case here and IPv4's fragment path.
 * ipProtocolName supplies the names shown for protocol numbers.
 */
#include "Vantler/Analyzer/NetworkDispatch.hpp"

#include <utility>

#include "Vantler/Analyzer/ARPLayer.hpp"
#include "Vantler/Analyzer/ICMPLayers.hpp"
#include "Vantler/Analyzer/IPv4Layer.hpp"
#include "Vantler/Analyzer/IPv6Layer.hpp"
#include "Vantler/Analyzer/TCPLayer.hpp"
#include "Vantler/Analyzer/UDPLayer.hpp"

namespace vantler {

AnalyzedPacket analyzeEtherType(const PacketBuildContext& context, std::uint16_t etherType,
                                std::int64_t offset, std::string infoText, LayerStack stack) {
  switch (etherType) {
    // IPv4 and IPv6 share one path: analyzeIP picks the version from the first byte, so an 0x0800
    // frame whose IP header starts with 0x60 is decoded as IPv6.
    case 0x0800:
    case 0x86DD:
      return analyzeIP(context, offset, std::move(stack));
    case 0x0806:
      return analyzeARP(context, offset, std::move(stack));
    default:
      break;
  }
  // VLAN tags and every other EtherType stop here, without a warning node.
  AnalyzedPacket packet = makeDefaultAnalyzedPacket();
  packet.transportHint = TransportProtocolHint::ethernet;
  // With no decoded layer, the EtherType in hex serves as the protocol summary.
  packet.protocolSummary = formatHex16(etherType);
  packet.infoSummary = std::move(infoText);
  PacketBuildContext::adoptStack(packet, std::move(stack));
  packet.decodeStatus = PacketDecodeStatus{PacketDecodeStatus::Kind::unsupported,
                                           "Unsupported EtherType " + formatHex16(etherType) + "."};
  return packet;
}

AnalyzedPacket analyzeIP(const PacketBuildContext& context, std::int64_t offset,
                         LayerStack stack) {
  const auto first = context.reader().readUInt8(offset);
  // An empty read means no byte at offset, such as a frame that ends right after its link header.
  if (!first) return PacketBuildContext::malformedResult("IP packet is empty.", std::move(stack));
  // The high nibble: a first byte of 0x45 gives 4.
  const int version = *first >> 4;
  if (version == 4) return analyzeIPv4(context, offset, std::move(stack));
  if (version == 6) return analyzeIPv6(context, offset, std::move(stack));
  return PacketBuildContext::unsupportedResult(
      "Unsupported IP version " + std::to_string(version) + ".", std::move(stack));
}

AnalyzedPacket analyzeIPPayload(const PacketBuildContext& context, std::uint8_t protocol,
                                std::int64_t offset, std::int64_t end, std::string&& sourceAddress,
                                std::string&& destinationAddress,
                                TransportProtocolHint unsupportedHint, LayerStack stack) {
  // Protocol 1 goes to ICMP and 58 to ICMPv6, whichever IP version carried it.
  switch (protocol) {
    case 1:
      return analyzeICMP(context, offset, end, std::move(sourceAddress),
                         std::move(destinationAddress), std::move(stack));
    case 6:
      return analyzeTCP(context, offset, end, std::move(sourceAddress),
                        std::move(destinationAddress), std::move(stack));
    case 17:
      return analyzeUDP(context, offset, end, std::move(sourceAddress),
                        std::move(destinationAddress), std::move(stack));
    case 58:
      return analyzeICMPv6(context, offset, end, std::move(sourceAddress),
                           std::move(destinationAddress), std::move(stack));
    default:
      break;
  }
  // Extension headers are not walked: the protocol number alone decides.
  return unsupportedIPPayload(protocol, std::move(sourceAddress), std::move(destinationAddress),
                              unsupportedHint, std::move(stack),
                              "IP payload protocol " + std::to_string(protocol));
}

// The status always names the number, while the info text is chosen by the caller, such as a
// fragment description from IPv4.
AnalyzedPacket unsupportedIPPayload(std::uint8_t protocol, std::string&& sourceAddress,
                                    std::string&& destinationAddress, TransportProtocolHint hint,
                                    LayerStack stack, std::string infoText) {
  AnalyzedPacket packet = makeDefaultAnalyzedPacket();
  packet.transportHint = hint;
  packet.protocolSummary = ipProtocolName(protocol);
  packet.infoSummary = std::move(infoText);
  packet.sourceAddress = std::move(sourceAddress);
  packet.destinationAddress = std::move(destinationAddress);
  PacketBuildContext::adoptStack(packet, std::move(stack));
  packet.decodeStatus = PacketDecodeStatus{
      PacketDecodeStatus::Kind::unsupported,
      "Unsupported IP protocol " + std::to_string(protocol) + "."};
  return packet;
}

std::string ipProtocolName(std::uint8_t protocol) {
  switch (protocol) {
    case 1:
      return "ICMP";
    case 6:
      return "TCP";
    case 17:
      return "UDP";
    case 58:
      return "ICMPv6";
    default:
      // Unnamed numbers show in decimal, such as 2 as "2".
      return std::to_string(protocol);
  }
}

}  // namespace vantler
