/*
 * Describes a payload that no decoder took. analyzeOpaquePayload builds a layer node holding a
 * length field, a hex preview field and an info warning. appendOpaquePayload adds the matching
 * layer entry to a packet and builds the node only on the full-detail path. Both use the declared
 * length for their texts and only its captured part for byte ranges.
 */
#include "Vantler/Analyzer/OpaquePayload.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace vantler {

namespace {

// Caps the preview: 32 bytes give at most 95 hex characters.
constexpr std::int64_t kPreviewBytes = 32;

}  // namespace

PacketDetailNode analyzeOpaquePayload(const PacketBuildContext& context, std::int64_t offset,
                                      std::int64_t length) {
  // Clamped to the captured part of the range. With 100 bytes captured, offset 80 and length 40
  // this is 20; an offset past the capture gives 0.
  const std::int64_t captured =
      std::max<std::int64_t>(0, std::min(context.capturedLength() - offset, length));
  const std::string lengthText = std::to_string(length) + " bytes";
  std::vector<PacketDetailNode> children;
  if (context.buildsDetails()) {
    // Both children cover the same range, so its (possibly long) hex text is made once; the
    // preview is its head (three characters per byte, less the last separator).
    std::string rangeHex = context.reader().hexBytes(offset, captured);
    // Example: 20 captured bytes give a 20-byte preview of 59 characters; zero bytes give an empty
    // preview rather than a negative substring length.
    const std::int64_t previewBytes = std::max<std::int64_t>(0, std::min({length, kPreviewBytes, captured}));
    std::string preview = rangeHex.substr(0, previewBytes == 0 ? 0 : static_cast<std::size_t>(previewBytes * 3 - 1));

    children.reserve(3);
    children.push_back(context.fieldNodeWithHex("payload.length", "Length", "data.len", lengthText,
                                                offset, captured, rangeHex));
    children.push_back(context.fieldNodeWithHex("payload.preview", "Data Preview", "data.data",
                                                std::move(preview), offset, captured,
                                                std::move(rangeHex)));
    children.push_back(PacketBuildContext::warningNode(
        AnalyzerWarning::payloadNotDecoded,
        "The remaining payload is encrypted, unsupported, or needs stream reassembly."));
  }
  return PacketBuildContext::layerNode("payload", "Payload", "data", lengthText, offset, captured,
                                       std::move(children));
}

void appendOpaquePayload(const PacketBuildContext& context, std::int64_t offset,
                         std::int64_t length, AnalyzedPacket& packet) {
  packet.layers.push_back(AnalyzedLayer{"Payload", std::to_string(length) + " bytes"});
  if (context.buildsDetails()) {
    packet.detailNodes.push_back(analyzeOpaquePayload(context, offset, length));
  }
}

}  // namespace vantler
