/*
 * Decodes the link-layer header of a captured packet and passes the rest on: Ethernet and Linux
 * cooked capture go to analyzeEtherType by their protocol word, while loopback goes straight to
 * analyzeIP. Each entry point first checks that its header fits in the capture and otherwise
 * returns a malformed result with an empty stack. When details are built, Ethernet and Linux
 * cooked capture put a frame node from makeFrameDetailNode before their own node. Loopback instead
 * builds a frame node that also holds the family field.
 */
#include "Vantler/Analyzer/LinkLayers.hpp"

#include <string>
#include <utility>
#include <vector>

#include "Vantler/Analyzer/NetworkDispatch.hpp"

namespace vantler {

namespace {

// Wire length in "bytes on wire" and the captured length beside it: the two differ for a
// packet cut by the snap length.
std::string frameText(const NativePacketRecord& record, std::int64_t captured) {
  // For example "Frame 7: 1514 bytes on wire, 96 bytes captured".
  return "Frame " + std::to_string(record.packetNumber) + ": " +
         std::to_string(record.originalLength) + " bytes on wire, " + std::to_string(captured) +
         " bytes captured";
}

const SharedText& interfaceText(const NativePacketRecord& record) {
  // The interface name is used when it tests true; otherwise the identifier, which may itself be
  // empty.
  return record.interfaceName ? record.interfaceName : record.interfaceIdentifier;
}

}  // namespace

PacketDetailNode makeFrameDetailNode(const PacketBuildContext& context,
                                     const NativePacketRecord& record) {
  const std::int64_t captured = context.capturedLength();
  std::vector<PacketDetailNode> children;
  // Four slots: three fixed fields plus the interface when one is known.
  children.reserve(4);
  children.push_back(PacketBuildContext::unrangedFieldNode(
      "frame.number", "Frame Number", "frame.number", std::to_string(record.packetNumber)));
  children.push_back(PacketBuildContext::unrangedFieldNode(
      "frame.len", "Frame Length", "frame.len", std::to_string(record.originalLength) + " bytes"));
  children.push_back(PacketBuildContext::unrangedFieldNode(
      "frame.cap_len", "Captured Length", "frame.cap_len", std::to_string(captured) + " bytes"));
  if (const auto& name = interfaceText(record)) {
    children.push_back(PacketBuildContext::unrangedFieldNode(
        "frame.interface", "Interface", "frame.interface_name", std::string(*name)));
  }
  // The frame node spans every captured byte from offset 0.
  return PacketBuildContext::layerNode("frame", "Frame", "frame", frameText(record, captured), 0,
                                       captured, std::move(children));
}

AnalyzedPacket analyzeEthernet(const PacketBuildContext& context,
                               const NativePacketRecord& record) {
  // 14 bytes: destination and source addresses of 6 bytes each and the 2-byte type at 12.
  if (context.capturedLength() < 14) {
    return PacketBuildContext::malformedResult(
        "Ethernet packet is shorter than the Ethernet header.", {});
  }
  const ByteReader& reader = context.reader();
  const std::uint16_t etherType = reader.readUInt16BigEndian(12).value_or(0);

  LayerStack stack;
  stack.layers.reserve(4);
  if (context.buildsDetails()) {
    std::vector<PacketDetailNode> children;
    children.reserve(3);
    children.push_back(
        context.fieldNode("eth.dst", "Destination", "eth.dst", reader.formatMACAddress(0), 0, 6));
    children.push_back(
        context.fieldNode("eth.src", "Source", "eth.src", reader.formatMACAddress(6), 6, 6));
    children.push_back(context.fieldNode("eth.type", "Type", "eth.type", formatHex16(etherType), 12, 2));
    stack.detailNodes.reserve(6);
    stack.detailNodes.push_back(makeFrameDetailNode(context, record));
    stack.detailNodes.push_back(PacketBuildContext::layerNode("eth", "Ethernet", "eth",
                                                              "Ethernet II", 0, 14,
                                                              std::move(children)));
  }
  stack.layers.push_back(AnalyzedLayer{"Ethernet", "Ethernet II"});
  // The next layer starts right after the 14-byte header; "Ethernet II" becomes the info text if
  // the EtherType is not decoded.
  return analyzeEtherType(context, etherType, 14, "Ethernet II", std::move(stack));
}

AnalyzedPacket analyzeLoopback(const PacketBuildContext& context,
                               const NativePacketRecord& record) {
  if (context.capturedLength() < 4) {
    return PacketBuildContext::malformedResult(
        "Loopback packet is shorter than the link-layer header.", {});
  }
  // Read little-endian and used only for display.
  const std::uint32_t family = context.reader().readUInt32LittleEndian(0).value_or(0);

  LayerStack stack;
  stack.layers.reserve(4);
  if (context.buildsDetails()) {
    // The family word hangs under the frame node; there is no loopback node of its own.
    std::vector<PacketDetailNode> children;
    children.reserve(3);
    // This frame node has no length fields, names its interface field frame.interface and shows
    // "unknown" when no interface text exists.
    children.push_back(PacketBuildContext::unrangedFieldNode(
        "frame.number", "Frame Number", "frame.number", std::to_string(record.packetNumber)));
    const auto& name = interfaceText(record);
    children.push_back(PacketBuildContext::unrangedFieldNode(
        "frame.interface", "Interface", "frame.interface", name.value_or("unknown")));
    children.push_back(context.fieldNode("null.family", "Address Family", "null.family",
                                         std::to_string(family), 0, 4));
    stack.detailNodes.reserve(5);
    stack.detailNodes.push_back(PacketBuildContext::layerNode(
        "frame", "Frame", "frame", frameText(record, context.capturedLength()), 0,
        context.capturedLength(), std::move(children)));
  }
  stack.layers.push_back(AnalyzedLayer{"Loopback", std::nullopt});

  // The family word is not trusted: the IP version nibble decides.
  AnalyzedPacket packet = analyzeIP(context, 4, std::move(stack));
  // The Loopback label fills in only when the IP result carries no protocol summary.
  if (!packet.protocolSummary) packet.protocolSummary = "Loopback";
  return packet;
}

AnalyzedPacket analyzeLinuxCooked(const PacketBuildContext& context,
                                  const NativePacketRecord& record, std::int64_t headerLength,
                                  std::int64_t protocolOffset, int version) {
  // headerLength and protocolOffset come from the caller, so this check also covers the 2-byte
  // protocol word only when protocolOffset + 2 <= headerLength.
  if (context.capturedLength() < headerLength) {
    return PacketBuildContext::malformedResult(
        "Linux cooked capture packet is shorter than its header.", {});
  }
  const std::uint16_t etherType = context.reader().readUInt16BigEndian(protocolOffset).value_or(0);
  // The label, such as "Linux cooked capture v2", is both the node name and its summary, and is
  // passed on as the info text for an undecoded EtherType.
  const std::string label = "Linux cooked capture v" + std::to_string(version);

  LayerStack stack;
  stack.layers.reserve(4);
  if (context.buildsDetails()) {
    std::vector<PacketDetailNode> children;
    children.push_back(context.fieldNode("sll.etype", "Protocol", "sll.etype",
                                         formatHex16(etherType), protocolOffset, 2));
    stack.detailNodes.reserve(6);
    stack.detailNodes.push_back(makeFrameDetailNode(context, record));
    stack.detailNodes.push_back(PacketBuildContext::layerNode("sll", label, "sll", label, 0,
                                                              headerLength, std::move(children)));
  }
  stack.layers.push_back(AnalyzedLayer{"Linux cooked capture", label});
  return analyzeEtherType(context, etherType, headerLength, label, std::move(stack));
}

}  // namespace vantler
