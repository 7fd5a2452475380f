/*
 * Decodes one WebSocket frame header at the start of a payload into a summary line and, when the
 * context builds details, a tree of header fields. analyzeWebSocketFrame returns nothing unless
 * the 7-bit or 16-bit length and any masking key fit inside the payload. It names the opcode
 * through webSocketOpcodeName for both the summary and the opcode field.
 */
#include "Vantler/Analyzer/WebSocketLayer.hpp"

#include <utility>
#include <vector>

namespace vantler {

std::string webSocketOpcodeName(std::uint8_t opcode) {
  switch (opcode) {
    case 1: return "Text";
    case 2: return "Binary";
    case 8: return "Close";
    case 9: return "Ping";
    case 10: return "Pong";
    // Other opcodes, such as continuation 0, are shown in decimal.
    default: return std::to_string(opcode);
  }
}

std::optional<ApplicationLayerResult> analyzeWebSocketFrame(const PacketBuildContext& context,
                                                            std::span<const std::uint8_t> payload,
                                                            std::int64_t base) {
  const auto size = static_cast<std::int64_t>(payload.size());
  if (size < 2) return std::nullopt;
  const std::uint8_t shortLength = payload[1] & 0x7F;
  // Code 127 announces a 64-bit length, which is not decoded here, so the frame is refused.
  if (shortLength == 127) return std::nullopt;
  const bool fin = (payload[0] & 0x80) != 0;
  const std::uint8_t opcode = payload[0] & 0x0F;
  const bool masked = (payload[1] & 0x80) != 0;

  std::int64_t payloadLength = shortLength;
  std::int64_t headerLength = masked ? 6 : 2;
  std::int64_t keyIndex = 2;
  // Code 126 takes the big-endian length from bytes 2-3 (0x01 0x00 gives 256) and moves the
  // masking key to byte 4.
  if (shortLength == 126) {
    if (size < 4) return std::nullopt;
    payloadLength = (std::int64_t{payload[2]} << 8) | payload[3];
    headerLength = masked ? 8 : 4;
    keyIndex = 4;
  }
  // With 0x81 0x85 (FIN, Text, masked, length 5) the header is 6 bytes, so at least 11 bytes must
  // be present; bytes after the frame are allowed.
  if (size < headerLength || headerLength + payloadLength > size) return std::nullopt;

  const std::string opcodeName = webSocketOpcodeName(opcode);
  std::string info = opcodeName + ", " + std::to_string(payloadLength) + " bytes";
  // Without details, only the summary (e.g. "Text, 5 bytes") comes back.
  if (!context.buildsDetails()) return ApplicationLayerResult{std::nullopt, std::move(info)};
  const std::string prefix = "websocket." + std::to_string(base);
  std::vector<PacketDetailNode> children;
  children.push_back(context.bitFieldNode(prefix + ".fin", "FIN", "websocket.fin",
                                          fin ? "Set" : "Not set", base, 1, 0, 1));
  children.push_back(context.bitFieldNode(prefix + ".opcode", "Opcode", "websocket.opcode",
                                          opcodeName + " (" + std::to_string(opcode) + ")", base,
                                          1, 4, 4));
  children.push_back(context.bitFieldNode(prefix + ".mask", "Mask", "websocket.mask",
                                          masked ? "Set" : "Not set", base + 1, 1, 0, 1));
  // The value is the decoded length even after a 16-bit extension, but the byte range covers only
  // the 7 bits in byte 1.
  children.push_back(context.bitFieldNode(prefix + ".payloadLength", "Payload Length",
                                          "websocket.payload_length",
                                          std::to_string(payloadLength), base + 1, 1, 1, 7));
  if (masked) {
    children.push_back(context.fieldNode(prefix + ".maskingKey", "Masking Key",
                                         "websocket.masking_key",
                                         context.reader().hexBytes(base + keyIndex, 4),
                                         base + keyIndex, 4));
  }
  const std::string payloadHex = context.reader().hexBytes(base + headerLength, payloadLength);
  children.push_back(context.fieldNodeWithHex(prefix + ".payload", "Payload", "websocket.payload",
                                              payloadHex, base + headerLength, payloadLength,
                                              payloadHex));

  // The layer spans the header and the payload only.
  PacketDetailNode node = PacketBuildContext::layerNode("websocket." + std::to_string(base),
                                                        "WebSocket", "websocket", info, base,
                                                        headerLength + payloadLength,
                                                        std::move(children));
  return ApplicationLayerResult{std::move(node), std::move(info)};
}

}  // namespace vantler
