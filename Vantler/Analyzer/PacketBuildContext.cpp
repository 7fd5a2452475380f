/*
 * Implements the node builders and result recipes declared with PacketBuildContext. Field nodes
 * check their range against the reader: they carry the range's hex only when it is captured and
 * are marked as errors otherwise. Layer and warning nodes carry no raw value. Every byte range
 * comes from frameRange, so each one points at the frame view. malformedResult and
 * unsupportedResult share one helper, which builds a fresh packet from the stack, a warning node
 * and a decode status.
 */
#include "Vantler/Analyzer/PacketBuildContext.hpp"

#include <utility>

namespace vantler {

namespace {

// View name written into every byte range that frameRange makes.
const char kFrameView[] = "frame";

// Fixed id, display name, field name and severity of one warning kind.
struct WarningShape {
  const char* id;
  const char* name;
  const char* fieldName;
  PacketDetailNodeSeverity severity;
};

// The switch lists every enumerator; wiresharkFallback, and any value outside the enum, falls
// through to the final return.
WarningShape shapeOf(AnalyzerWarning warning) {
  switch (warning) {
    case AnalyzerWarning::malformed:
      return {"warning.malformed", "Malformed Packet", "netloom.warning.malformed",
              PacketDetailNodeSeverity::error};
    case AnalyzerWarning::unsupported:
      return {"warning.unsupported", "Unsupported Packet", "netloom.warning.unsupported",
              PacketDetailNodeSeverity::warning};
    case AnalyzerWarning::payloadNotDecoded:
      return {"warning.decode", "Payload Not Decoded", "netloom.warning.decode",
              PacketDetailNodeSeverity::info};
    case AnalyzerWarning::wiresharkFallback:
      break;
  }
  return {"wireshark.fallback", "Wireshark Dissector Unavailable", "netloom.wireshark.fallback",
          PacketDetailNodeSeverity::warning};
}

// The message is used in three places. It is copied into infoSummary and into the warning node
// before it is moved into the decode status, so that move must stay last. The warning node is
// appended after the stack's nodes and so ends the tree.
AnalyzedPacket failedResult(std::string message, LayerStack stack, AnalyzerWarning warning,
                            const char* protocol, PacketDecodeStatus::Kind kind) {
  AnalyzedPacket packet = makeDefaultAnalyzedPacket();
  packet.protocolSummary = protocol;
  packet.infoSummary = message;
  PacketBuildContext::adoptStack(packet, std::move(stack));
  packet.detailNodes.push_back(PacketBuildContext::warningNode(warning, message));
  packet.decodeStatus = PacketDecodeStatus{kind, std::move(message)};
  return packet;
}

}  // namespace

// Example: with 50 bytes captured, offset 40 and length 20 give 10; offset 60 makes the available
// count negative and so gives 0.
std::int64_t PacketBuildContext::capturedLengthFrom(std::int64_t offset,
                                                    std::int64_t length) const noexcept {
  const std::int64_t available = capturedLength() - offset;
  const std::int64_t result = length < available ? length : available;
  return result > 0 ? result : 0;
}

PacketByteRange PacketBuildContext::frameRange(std::int64_t offset, std::int64_t length) {
  // Plain byte range: bit offset and bit length are zero and hasBitRange is false until
  // bitFieldNode sets them.
  return PacketByteRange{offset, length, 0, 0, false, kFrameView};
}

PacketDetailNode PacketBuildContext::fieldNode(std::string id, std::string name,
                                               std::string fieldName, std::string value,
                                               std::int64_t offset, std::int64_t length) const {
  // A range that runs past the captured bytes keeps its full length in the byte range but gets no
  // hex and error severity.
  const bool captured = reader_.contains(offset, length);
  return PacketDetailNode(
      std::move(id), std::move(name), std::nullopt, std::move(fieldName), std::move(value),
      captured ? std::optional<std::string>(reader_.hexBytes(offset, length)) : std::nullopt,
      std::nullopt, PacketDetailNodeKind::field,
      captured ? PacketDetailNodeSeverity::normal : PacketDetailNodeSeverity::error,
      frameRange(offset, length), std::nullopt, {});
}

PacketDetailNode PacketBuildContext::bitFieldNode(std::string id, std::string name,
                                                  std::string fieldName, std::string value,
                                                  std::int64_t offset, std::int64_t length,
                                                  std::int64_t bitOffset,
                                                  std::int64_t bitLength) const {
  PacketDetailNode node = fieldNode(std::move(id), std::move(name), std::move(fieldName),
                                    std::move(value), offset, length);
  // fieldNode always sets byteRange through frameRange, so the dereference here has a value.
  node.byteRange->bitOffset = bitOffset;
  node.byteRange->bitLength = bitLength;
  node.byteRange->hasBitRange = true;
  return node;
}

PacketDetailNode PacketBuildContext::fieldNodeWithHex(std::string id, std::string name,
                                                      std::string fieldName, std::string value,
                                                      std::int64_t offset, std::int64_t length,
                                                      std::string rangeHex) const {
  // Uses the same captured test as fieldNode. The supplied hex is dropped when the range is not
  // fully captured, and it is not checked against the range.
  const bool captured = reader_.contains(offset, length);
  return PacketDetailNode(std::move(id), std::move(name), std::nullopt, std::move(fieldName),
                          std::move(value),
                          captured ? std::optional<std::string>(std::move(rangeHex)) : std::nullopt,
                          std::nullopt, PacketDetailNodeKind::field,
                          captured ? PacketDetailNodeSeverity::normal
                                   : PacketDetailNodeSeverity::error,
                          frameRange(offset, length), std::nullopt, {});
}

PacketDetailNode PacketBuildContext::unrangedFieldNode(std::string id, std::string name,
                                                       std::string fieldName, std::string value) {
  return PacketDetailNode(std::move(id), std::move(name), std::nullopt, std::move(fieldName),
                          std::move(value), std::nullopt, std::nullopt,
                          PacketDetailNodeKind::field, PacketDetailNodeSeverity::normal,
                          std::nullopt, std::nullopt, {});
}

PacketDetailNode PacketBuildContext::layerNode(std::string id, std::string name,
                                               std::string fieldName, std::string value,
                                               std::int64_t offset, std::int64_t length,
                                               std::vector<PacketDetailNode> children) {
  return PacketDetailNode(std::move(id), std::move(name), std::nullopt, std::move(fieldName),
                          std::move(value), std::nullopt, std::nullopt,
                          PacketDetailNodeKind::layer, PacketDetailNodeSeverity::normal,
                          frameRange(offset, length), std::nullopt, std::move(children));
}

// The id, names and severity come from shapeOf; only the message varies.
PacketDetailNode PacketBuildContext::warningNode(AnalyzerWarning warning, std::string message) {
  const WarningShape shape = shapeOf(warning);
  return PacketDetailNode(shape.id, shape.name, std::nullopt, std::string(shape.fieldName),
                          std::move(message), std::nullopt, std::nullopt,
                          PacketDetailNodeKind::warning, shape.severity, std::nullopt,
                          std::nullopt, {});
}

// Replaces, rather than appends to, whatever layers and nodes the packet already holds.
void PacketBuildContext::adoptStack(AnalyzedPacket& packet, LayerStack stack) {
  packet.layers = std::move(stack.layers);
  packet.detailNodes = std::move(stack.detailNodes);
}

void PacketBuildContext::adoptStack(AnalyzedPacket& packet, LayerStack stack, AnalyzedLayer layer,
                                    PacketDetailNode node) {
  // The finishing layer goes after the stack, which keeps the outermost-first order.
  adoptStack(packet, std::move(stack));
  packet.layers.push_back(std::move(layer));
  packet.detailNodes.push_back(std::move(node));
}

AnalyzedPacket PacketBuildContext::malformedResult(std::string message, LayerStack stack) {
  return failedResult(std::move(message), std::move(stack), AnalyzerWarning::malformed,
                      "Malformed", PacketDecodeStatus::Kind::malformed);
}

AnalyzedPacket PacketBuildContext::unsupportedResult(std::string message, LayerStack stack) {
  return failedResult(std::move(message), std::move(stack), AnalyzerWarning::unsupported,
                      "Unsupported", PacketDecodeStatus::Kind::unsupported);
}

}  // namespace vantler
