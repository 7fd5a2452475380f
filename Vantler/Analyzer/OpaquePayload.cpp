#include "Vantler/Analyzer/OpaquePayload.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace vantler {

namespace {

constexpr std::int64_t kPreviewBytes = 32;

}  // namespace

PacketDetailNode analyzeOpaquePayload(const PacketBuildContext& context, std::int64_t offset,
                                      std::int64_t length) {
  const std::int64_t captured =
      std::max<std::int64_t>(0, std::min(context.capturedLength() - offset, length));
  const std::string lengthText = std::to_string(length) + " bytes";
  // Both children cover the same range, so its (possibly long) hex text is made once.
  const std::string rangeHex = context.reader().hexBytes(offset, captured);
  const std::int64_t previewBytes = std::min(length, kPreviewBytes);
  std::string preview = previewBytes >= captured ? rangeHex
                                                 : context.reader().hexBytes(offset, previewBytes);

  std::vector<PacketDetailNode> children;
  children.reserve(3);
  children.push_back(context.fieldNodeWithHex("payload.length", "Length", "data.len", lengthText,
                                              offset, captured, rangeHex));
  children.push_back(context.fieldNodeWithHex("payload.preview", "Data Preview", "data.data",
                                              std::move(preview), offset, captured, rangeHex));
  children.push_back(PacketBuildContext::warningNode(
      AnalyzerWarning::payloadNotDecoded,
      "The remaining payload is encrypted, unsupported, or needs stream reassembly."));
  return PacketBuildContext::layerNode("payload", "Payload", "data", lengthText, offset, captured,
                                       std::move(children));
}

void appendOpaquePayload(const PacketBuildContext& context, std::int64_t offset,
                         std::int64_t length, AnalyzedPacket& packet) {
  packet.layers.push_back(PacketLayer{"Payload", std::to_string(length) + " bytes"});
  packet.detailNodes.push_back(analyzeOpaquePayload(context, offset, length));
}

}  // namespace vantler
