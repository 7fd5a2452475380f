/*
 * Decodes ICMP and ICMPv6 messages with one routine driven by a flavour record of ids, labels,
 * field names, the short-message text and a type-name function. Both public entry points pick a
 * flavour and call analyzeICMPMessage, which clips the message to the IP payload end and the
 * capture and rejects fewer than 4 bytes as malformed. decodeICMPMessage then reads type and code,
 * adds field nodes when details are built, fills the packet and gives the stack and layer to
 * finishStack.
 */
#include "Vantler/Analyzer/ICMPLayers.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace vantler {

namespace {

struct ICMPFlavour {
  const char* layerID;  // also the prefix of the children's ids and field names
  // Used as the protocol summary, the layer name and the detail node's label.
  const char* layerName;
  const char* identifierField;
  const char* sequenceField;
  // Text of the malformed result for a message under 4 bytes.
  const char* shortMessage;
  // Maps the type byte to the text shown in the Type field, the info summary and the layer.
  std::string (*typeName)(std::uint8_t);
};

const ICMPFlavour kICMP{"icmp", "ICMP", "icmp.ident", "icmp.seq",
                        "ICMP packet is shorter than the header.", icmpTypeName};
const ICMPFlavour kICMPv6{"icmpv6", "ICMPv6", "icmpv6.echo.identifier",
                          "icmpv6.echo.sequence_number",
                          "ICMPv6 packet is shorter than the header.", icmpv6TypeName};

// A message of at least 4 bytes; one return, so the result is built in place.
AnalyzedPacket decodeICMPMessage(const ICMPFlavour& flavour, const PacketBuildContext& context,
                                 std::int64_t offset, std::int64_t messageLength,
                                 std::string&& sourceAddress, std::string&& destinationAddress,
                                 LayerStack stack) {
  const ByteReader& reader = context.reader();
  // The caller has already checked four bytes before min(end, captured), so these reads sit inside
  // the message.
  const std::uint8_t type = reader.readUInt8(offset).value_or(0);
  const std::uint8_t code = reader.readUInt8(offset + 1).value_or(0);
  std::string typeText = flavour.typeName(type);
  const std::string prefix = flavour.layerID;

  std::vector<PacketDetailNode> children;
  if (context.buildsDetails()) {
    // Five slots: type, code and checksum, plus identifier and sequence when present.
    children.reserve(5);
    children.push_back(context.fieldNode(prefix + ".type", "Type", prefix + ".type", typeText, offset, 1));
    children.push_back(
        context.fieldNode(prefix + ".code", "Code", prefix + ".code", std::to_string(code), offset + 1, 1));
    children.push_back(context.fieldNode(prefix + ".checksum", "Checksum", prefix + ".checksum",
                                         formatHex16(reader.readUInt16BigEndian(offset + 2).value_or(0)),
                                         offset + 2, 2));
    // Identifier and sequence are shown for any type once 8 bytes are there, so a 6-byte message
    // lists only the first three fields.
    if (messageLength >= 8) {
      children.push_back(context.fieldNode(
          prefix + ".identifier", "Identifier", flavour.identifierField,
          std::to_string(reader.readUInt16BigEndian(offset + 4).value_or(0)), offset + 4, 2));
      children.push_back(context.fieldNode(
          prefix + ".sequence", "Sequence Number", flavour.sequenceField,
          std::to_string(reader.readUInt16BigEndian(offset + 6).value_or(0)), offset + 6, 2));
    }
  }

  AnalyzedPacket packet = makeDefaultAnalyzedPacket();
  packet.transportHint = TransportProtocolHint::icmp;
  packet.protocolSummary = flavour.layerName;
  packet.infoSummary = typeText;
  packet.sourceAddress = std::move(sourceAddress);
  packet.destinationAddress = std::move(destinationAddress);
  AnalyzedLayer layer{flavour.layerName, typeText};
  // The layer node covers the whole message, not only the header.
  context.finishStack(packet, std::move(stack), std::move(layer), [&] {
    // typeText and children are moved into the node here, so neither may be read after
    // finishStack.
    return PacketBuildContext::layerNode(prefix, flavour.layerName, prefix, std::move(typeText),
                                         offset, messageLength, std::move(children));
  });
  return packet;
}

AnalyzedPacket analyzeICMPMessage(const ICMPFlavour& flavour, const PacketBuildContext& context,
                                  std::int64_t offset, std::int64_t end,
                                  std::string&& sourceAddress, std::string&& destinationAddress,
                                  LayerStack stack) {
  // The message ends where the IP payload ends; bytes past it are link padding.
  const std::int64_t messageLength = std::min(end, context.capturedLength()) - offset;
  // For end = offset + 3 the length is 3 and the result is malformed; an end before offset gives a
  // negative length and the same result.
  if (messageLength < 4) {
    return PacketBuildContext::malformedResult(flavour.shortMessage, std::move(stack));
  }
  return decodeICMPMessage(flavour, context, offset, messageLength, std::move(sourceAddress),
                           std::move(destinationAddress), std::move(stack));
}

}  // namespace

// Only the two echo types get names; type 3 shows as "3".
std::string icmpTypeName(std::uint8_t type) {
  if (type == 0) return "Echo Reply (0)";
  if (type == 8) return "Echo Request (8)";
  return std::to_string(type);
}

std::string icmpv6TypeName(std::uint8_t type) {
  if (type == 128) return "Echo Request (128)";
  if (type == 129) return "Echo Reply (129)";
  return std::to_string(type);
}

AnalyzedPacket analyzeICMP(const PacketBuildContext& context, std::int64_t offset,
                           std::int64_t end, std::string&& sourceAddress,
                           std::string&& destinationAddress, LayerStack stack) {
  return analyzeICMPMessage(kICMP, context, offset, end, std::move(sourceAddress),
                            std::move(destinationAddress), std::move(stack));
}

AnalyzedPacket analyzeICMPv6(const PacketBuildContext& context, std::int64_t offset,
                             std::int64_t end, std::string&& sourceAddress,
                             std::string&& destinationAddress, LayerStack stack) {
  return analyzeICMPMessage(kICMPv6, context, offset, end, std::move(sourceAddress),
                            std::move(destinationAddress), std::move(stack));
}

}  // namespace vantler
