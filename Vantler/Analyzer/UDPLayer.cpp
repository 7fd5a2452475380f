/*
 * Decodes an 8-byte UDP header and fills an AnalyzedPacket with ports, stream id, addresses and
 * the UDP layer, then lets dispatchUDPPayload try application decoders on the payload. analyzeUDP
 * rejects a header with fewer than 8 captured bytes before decodeUDPDatagram reads any field. The
 * row text falls back to the UDP summary when no application layer claims the payload.
 */
#include "Vantler/Analyzer/UDPLayer.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <utility>
#include <vector>

#include "Vantler/Analyzer/ApplicationDispatch.hpp"
#include "Vantler/Analyzer/StreamID.hpp"

namespace vantler {

namespace {

// A datagram with its whole header captured; one return, so the result is built in place.
AnalyzedPacket decodeUDPDatagram(const PacketBuildContext& context, std::int64_t offset,
                                 std::int64_t end, std::string&& sourceAddress,
                                 std::string&& destinationAddress, LayerStack stack) {
  const ByteReader& reader = context.reader();
  // analyzeUDP has already checked for 8 captured bytes, so these reads have their bytes.
  const std::uint16_t sourcePort = reader.readUInt16BigEndian(offset).value_or(0);
  const std::uint16_t destinationPort = reader.readUInt16BigEndian(offset + 2).value_or(0);
  const std::uint16_t length = reader.readUInt16BigEndian(offset + 4).value_or(0);
  const std::uint16_t checksum = reader.readUInt16BigEndian(offset + 6).value_or(0);
  // A length field below 8 or beyond the IP payload is clamped, not reported.
  const std::int64_t datagramEnd = std::min(offset + length, end);
  const std::int64_t payloadOffset = offset + 8;
  // With offset 34, length 20 and end 70: datagramEnd 54, payload at 42, 12 bytes long. A length
  // of 4 gives datagramEnd 38 and a payload length of max(0, -4) = 0.
  const std::int64_t payloadLength = std::max<std::int64_t>(0, datagramEnd - payloadOffset);

  const std::string ports = portsText(sourcePort, destinationPort);
  // Five characters hold any 16-bit value (at most 65535), and the view needs no terminator.
  char lengthText[5];
  const std::string_view lengthDigits(
      lengthText, static_cast<std::size_t>(std::to_chars(lengthText, lengthText + 5, length).ptr - lengthText));
  std::string info;
  info.reserve(ports.size() + 5 + lengthDigits.size());
  info.append(ports).append(" Len=").append(lengthDigits);

  std::vector<PacketDetailNode> children;
  if (context.buildsDetails()) {
    // A layer named IPv6 anywhere in the stack marks a zero checksum as illegal; otherwise zero
    // reads as not present. A non-zero checksum is shown, not verified.
    const bool overIPv6 = std::any_of(stack.layers.begin(), stack.layers.end(),
                                      [](const AnalyzedLayer& layer) { return layer.name == "IPv6"; });
    std::string checksumText = formatHex16(checksum);
    std::string checksumStatus = checksum != 0 ? checksumText
                                 : overIPv6    ? std::string("Illegal zero checksum")
                                               : std::string("Not present");
    children.reserve(6);
    children.push_back(context.fieldNode("udp.srcPort", "Source Port", "udp.srcport",
                                         std::to_string(sourcePort), offset, 2));
    children.push_back(context.fieldNode("udp.dstPort", "Destination Port", "udp.dstport",
                                         std::to_string(destinationPort), offset + 2, 2));
    children.push_back(context.fieldNode("udp.length", "Length", "udp.length",
                                         std::to_string(length), offset + 4, 2));
    children.push_back(context.fieldNode("udp.checksum", "Checksum", "udp.checksum",
                                         std::move(checksumText), offset + 6, 2));
    children.push_back(PacketBuildContext::unrangedFieldNode(
        "udp.checksum.status", "Checksum Status", "udp.checksum.status", std::move(checksumStatus)));
    // The payload length comes from the length field, so its node points at those same two bytes.
    children.push_back(context.fieldNode("udp.payloadLength", "Payload Length", "udp.payload_length",
                                         std::to_string(payloadLength) + " bytes", offset + 4, 2));
  }

  AnalyzedPacket packet = makeDefaultAnalyzedPacket();
  packet.transportHint = TransportProtocolHint::udp;
  packet.protocolSummary = "UDP";
  packet.sourcePort = sourcePort;
  packet.destinationPort = destinationPort;
  // The stream id reads the addresses before they are moved into the packet; 17 is UDP's IP
  // protocol number.
  packet.streamID =
      computeStreamID(17, sourceAddress, sourcePort, destinationAddress, destinationPort);
  packet.sourceAddress = std::move(sourceAddress);
  packet.destinationAddress = std::move(destinationAddress);
  // finishStack gets the UDP layer with its info text and a callback that builds the layer node
  // over the captured header bytes.
  context.finishStack(packet, std::move(stack), AnalyzedLayer{"UDP", std::move(info)}, [&] {
    return PacketBuildContext::layerNode("udp", "UDP", "udp", ports, offset,
                                         context.capturedLengthFrom(offset, 8),
                                         std::move(children));
  });

  // The index of the UDP layer appended by finishStack, taken before dispatch can append
  // application layers.
  const std::size_t udpLayer = packet.layers.size() - 1;
  // The row keeps the UDP text unless an application layer takes it over; copied only then.
  if (!dispatchUDPPayload(context,
                          TransportPayload{reader.capturedSlice(payloadOffset, payloadLength),
                                           payloadOffset, payloadLength, sourcePort,
                                           destinationPort},
                          packet)) {
    packet.infoSummary = *packet.layers[udpLayer].detailSummary;
  }
  return packet;
}

}  // namespace

AnalyzedPacket analyzeUDP(const PacketBuildContext& context, std::int64_t offset,
                          std::int64_t end, std::string&& sourceAddress,
                          std::string&& destinationAddress, LayerStack stack) {
  // Counts captured bytes from `offset`, not up to the IP payload end; a short header gives a
  // malformed result, and the addresses are dropped.
  if (context.capturedLength() - offset < 8) {
    return PacketBuildContext::malformedResult("UDP datagram is shorter than the header.",
                                               std::move(stack));
  }
  return decodeUDPDatagram(context, offset, end, std::move(sourceAddress),
                           std::move(destinationAddress), std::move(stack));
}

}  // namespace vantler
