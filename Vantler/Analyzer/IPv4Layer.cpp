/*
 * Decodes the IPv4 header after checking that both the 20-byte base and the stated header length
 * fit in the capture. It formats both addresses, adds a detail node with seven fields when details
 * are built and pushes the IPv4 layer. A packet with a non-zero fragment offset stops with an
 * unsupported result; any other goes to analyzeIPPayload with its end clipped to the total length
 * and the capture.
 */
#include "Vantler/Analyzer/IPv4Layer.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "Vantler/Analyzer/NetworkDispatch.hpp"

namespace vantler {

AnalyzedPacket analyzeIPv4(const PacketBuildContext& context, std::int64_t offset,
                           LayerStack stack) {
  const std::int64_t captured = context.capturedLength();
  if (captured - offset < 20) {
    return PacketBuildContext::malformedResult("IPv4 packet is shorter than the base header.",
                                               std::move(stack));
  }
  const ByteReader& reader = context.reader();
  // The low nibble counts 32-bit words: 0x45 gives 20 bytes, 0x4F gives 60, and a nibble under 5
  // is rejected.
  const std::int64_t headerLength = (reader.readUInt8(offset).value_or(0) & 0x0F) * 4;
  if (headerLength < 20 || captured - offset < headerLength) {
    return PacketBuildContext::malformedResult("IPv4 header length is invalid.", std::move(stack));
  }
  const std::uint16_t totalLength = reader.readUInt16BigEndian(offset + 2).value_or(0);
  const std::uint16_t flagsWord = reader.readUInt16BigEndian(offset + 6).value_or(0);
  const std::uint8_t protocol = reader.readUInt8(offset + 9).value_or(0);
  // Both addresses are inside the 20 captured header bytes checked above.
  char sourceText[16], destinationText[16];
  // formatIPv4Text fills the 16-byte buffer and returns the length; the views borrow these stack
  // buffers, so only the copies in source and destination leave this function.
  const std::string_view sourceView(sourceText,
                                    formatIPv4Text(sourceText, reader.bytes().data() + offset + 12));
  const std::string_view destinationView(
      destinationText, formatIPv4Text(destinationText, reader.bytes().data() + offset + 16));
  std::string source(sourceView), destination(destinationView);
  // In 8-byte units; only the first fragment begins with the transport header.
  const std::int64_t fragmentOffset = static_cast<std::int64_t>(flagsWord & 0x1FFF) * 8;
  const std::int64_t payloadOffset = offset + headerLength;
  // Trailing link padding is left out: a 60-byte Ethernet frame holding a 28-byte IPv4 packet at
  // 14 ends the payload at 42.
  const std::int64_t payloadEnd = std::min(offset + totalLength, captured);
  std::string summary = arrowText(sourceView, destinationView);

  if (context.buildsDetails()) {
    std::vector<PacketDetailNode> children;
    children.reserve(7);
    children.push_back(context.bitFieldNode("ipv4.version", "Version", "ip.version", "4", offset, 1, 0, 4));
    children.push_back(context.fieldNode("ipv4.headerLength", "Header Length", "ip.hdr_len",
                                         std::to_string(headerLength) + " bytes", offset, 1));
    children.push_back(context.fieldNode("ipv4.totalLength", "Total Length", "ip.len",
                                         std::to_string(totalLength), offset + 2, 2));
    children.push_back(context.bitFieldNode("ipv4.flags.df", "Don't Fragment", "ip.flags.df",
                                            (flagsWord & 0x4000) ? "Set" : "Not set", offset + 6, 1,
                                            1, 1));
    children.push_back(context.fieldNode("ipv4.protocol", "Protocol", "ip.proto",
                                         ipProtocolName(protocol), offset + 9, 1));
    children.push_back(context.fieldNode("ipv4.src", "Source Address", "ip.src", source, offset + 12, 4));
    children.push_back(
        context.fieldNode("ipv4.dst", "Destination Address", "ip.dst", destination, offset + 16, 4));
    stack.detailNodes.push_back(PacketBuildContext::layerNode(
        "ipv4", "IPv4", "ip", summary, offset, context.capturedLengthFrom(offset, headerLength),
        std::move(children)));
  }

  // summary is moved only after the detail node has taken its copy.
  stack.layers.push_back(AnalyzedLayer{"IPv4", std::move(summary)});
  // Fragments are not reassembled: a later fragment's bytes would read as made-up ports.
  if (fragmentOffset != 0) {
    std::string info = "IP fragment of " + ipProtocolName(protocol) + " at offset " + std::to_string(fragmentOffset);
    return unsupportedIPPayload(protocol, std::move(source), std::move(destination), TransportProtocolHint::ipv4,
                                std::move(stack), std::move(info));
  }
  return analyzeIPPayload(context, protocol, payloadOffset, payloadEnd, std::move(source),
                          std::move(destination), TransportProtocolHint::ipv4, std::move(stack));
}

}  // namespace vantler
