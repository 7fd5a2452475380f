/*
 * Decodes the fixed 40-byte IPv6 header, adds a node with five fields when details are built,
 * pushes the IPv6 layer and passes the payload to analyzeIPPayload by the next-header value.
 */
#include "Vantler/Analyzer/IPv6Layer.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "Vantler/Analyzer/NetworkDispatch.hpp"

namespace vantler {

AnalyzedPacket analyzeIPv6(const PacketBuildContext& context, std::int64_t offset,
                           LayerStack stack) {
  const std::int64_t captured = context.capturedLength();
  if (captured - offset < 40) {
    return PacketBuildContext::malformedResult("IPv6 packet is shorter than the base header.",
                                               std::move(stack));
  }
  const ByteReader& reader = context.reader();
  // A payload length of 0 makes payloadEnd equal payloadOffset, so the transport layer sees an
  // empty payload.
  const std::uint16_t payloadLength = reader.readUInt16BigEndian(offset + 4).value_or(0);
  const std::uint8_t nextHeader = reader.readUInt8(offset + 6).value_or(0);
  // Both addresses lie inside the 40 bytes checked above.
  std::string source = reader.formatIPv6At(offset + 8);
  std::string destination = reader.formatIPv6At(offset + 24);
  const std::int64_t payloadOffset = offset + 40;
  // At offset 14 with payload length 20 the payload spans 54 to 74, or less if the capture is
  // shorter.
  const std::int64_t payloadEnd = std::min(payloadOffset + payloadLength, captured);
  std::string summary = arrowText(source, destination);

  if (context.buildsDetails()) {
    std::vector<PacketDetailNode> children;
    children.reserve(5);
    // The version text is written as "6", not read from the byte.
    children.push_back(context.bitFieldNode("ipv6.version", "Version", "ipv6.version", "6", offset, 1, 0, 4));
    children.push_back(context.fieldNode("ipv6.payloadLength", "Payload Length", "ipv6.plen",
                                         std::to_string(payloadLength), offset + 4, 2));
    children.push_back(context.fieldNode("ipv6.nextHeader", "Next Header", "ipv6.nxt",
                                         ipProtocolName(nextHeader), offset + 6, 1));
    children.push_back(context.fieldNode("ipv6.src", "Source Address", "ipv6.src", source, offset + 8, 16));
    children.push_back(
        context.fieldNode("ipv6.dst", "Destination Address", "ipv6.dst", destination, offset + 24, 16));
    // The node length is a fixed 40, which the capture check above guarantees is captured.
    stack.detailNodes.push_back(PacketBuildContext::layerNode("ipv6", "IPv6", "ipv6", summary,
                                                              offset, 40, std::move(children)));
  }

  stack.layers.push_back(AnalyzedLayer{"IPv6", std::move(summary)});
  // Extension headers are not walked: the fixed header's next-header value decides alone.
  return analyzeIPPayload(context, nextHeader, payloadOffset, payloadEnd, std::move(source),
                          std::move(destination), TransportProtocolHint::ipv6, std::move(stack));
}

}  // namespace vantler
