/*
 * Decodes an ARP packet at offset into a finished AnalyzedPacket: the opcode and the sender and
 * target protocol addresses become the row's texts and addresses. When details are built, three
 * field nodes go under an ARP layer node that finishStack receives through a callback.
 */
#include "Vantler/Analyzer/ARPLayer.hpp"

#include <string>
#include <utility>
#include <vector>

namespace vantler {

AnalyzedPacket analyzeARP(const PacketBuildContext& context, std::int64_t offset,
                          LayerStack stack) {
  // 28 bytes is the Ethernet/IPv4 form, with the sender protocol address at offset 14 and the
  // target at offset 24; a shorter capture becomes a malformed result.
  if (context.capturedLength() - offset < 28) {
    return PacketBuildContext::malformedResult("ARP packet is truncated.", std::move(stack));
  }
  const ByteReader& reader = context.reader();
  const std::uint16_t op = reader.readUInt16BigEndian(offset + 6).value_or(0);
  std::string sender = reader.formatIPv4At(offset + 14);
  std::string target = reader.formatIPv4At(offset + 24);
  const std::string opText = std::to_string(op);
  // Opcode 1 is shown as a request; any other value is shown by number, so 2 gives "Operation 2".
  std::string summary = op == 1 ? std::string("Request") : "Operation " + opText;
  std::string info = "Who has " + target + "? Tell " + sender;

  std::vector<PacketDetailNode> children;
  if (context.buildsDetails()) {
    children.reserve(3);
    children.push_back(context.fieldNode("arp.opcode", "Opcode", "arp.opcode",
                                         op == 1 ? std::string("request (1)") : opText, offset + 6, 2));
    children.push_back(context.fieldNode("arp.senderIP", "Sender IP address", "arp.src.proto_ipv4",
                                         sender, offset + 14, 4));
    children.push_back(context.fieldNode("arp.targetIP", "Target IP address", "arp.dst.proto_ipv4",
                                         target, offset + 24, 4));
  }

  AnalyzedPacket packet = makeDefaultAnalyzedPacket();
  packet.transportHint = TransportProtocolHint::arp;
  packet.protocolSummary = "ARP";
  // Copied rather than moved, because info is moved into the ARP layer in the finishStack call
  // below.
  packet.infoSummary = info;
  packet.sourceAddress = std::move(sender);
  packet.destinationAddress = std::move(target);
  // The node is built in a lambda, so summary and children are moved into it only when finishStack
  // calls it.
  context.finishStack(packet, std::move(stack), AnalyzedLayer{"ARP", std::move(info)}, [&] {
    return PacketBuildContext::layerNode("arp", "ARP", "arp", std::move(summary), offset, 28,
                                         std::move(children));
  });
  return packet;
}

}  // namespace vantler
