#include "Vantler/Model/PacketInspection.hpp"

#include "Vantler/Model/JsonSupport.hpp"

namespace vantler {

PacketDetailNode::PacketDetailNode(std::string id, std::string name,
                                   std::optional<std::string> label,
                                   std::optional<std::string> fieldName,
                                   std::optional<std::string> value,
                                   std::optional<std::string> rawValue,
                                   std::optional<std::string> displayFilterExpression,
                                   PacketDetailNodeKind kind, PacketDetailNodeSeverity severity,
                                   std::optional<PacketByteRange> byteRange,
                                   std::optional<std::uint64_t> jumpTargetPacketID,
                                   std::vector<PacketDetailNode> children)
    : id(std::move(id)),
      name(std::move(name)),
      label(std::move(label)),
      fieldName(fieldName ? std::move(*fieldName) : this->id),
      value(std::move(value)),
      rawValue(std::move(rawValue)),
      displayFilterExpression(std::move(displayFilterExpression)),
      kind(kind),
      severity(severity),
      byteRange(std::move(byteRange)),
      jumpTargetPacketID(jumpTargetPacketID),
      children(std::move(children)) {}

PacketInspection::PacketInspection(std::uint64_t packetID, std::uint64_t packetNumber,
                                   Data rawBytes,
                                   std::optional<std::vector<PacketByteView>> byteViews,
                                   std::vector<PacketDetailNode> detailNodes,
                                   PacketDecodeStatus decodeStatus)
    : packetID(packetID),
      packetNumber(packetNumber),
      rawBytes(std::move(rawBytes)),
      byteViews(byteViews ? std::move(*byteViews)
                          : std::vector<PacketByteView>{{"frame", "Frame", this->rawBytes}}),
      detailNodes(std::move(detailNodes)),
      decodeStatus(std::move(decodeStatus)) {}

std::optional<double> PacketLoadProgress::fractionCompleted() const {
  if (!processedBytes || !totalBytes || *totalBytes == 0) return std::nullopt;
  const double fraction = static_cast<double>(*processedBytes) / static_cast<double>(*totalBytes);
  if (fraction <= 0) return 0.0;
  if (fraction > 1) return 1.0;
  return fraction;
}

const PacketLoadProgress& PacketLoadProgress::idle() {
  static const PacketLoadProgress progress{Phase::idle,  0,     std::nullopt, std::nullopt,
                                           false, "No offline capture is loading."};
  return progress;
}

void JSONCoding<PacketByteRange>::encode(JSON& out, const PacketByteRange& v) {
  encodeField(out, "offset", v.offset);
  encodeField(out, "length", v.length);
  encodeField(out, "bitOffset", v.bitOffset);
  encodeField(out, "bitLength", v.bitLength);
  encodeField(out, "hasBitRange", v.hasBitRange);
  encodeField(out, "sourceID", v.sourceID);
}

Decoded<PacketByteRange> JSONCoding<PacketByteRange>::decode(const JSON& in, const CodingPath& at) {
  ObjectDecoder d(in, at);
  auto offset = d.required<std::int64_t>("offset");
  auto length = d.required<std::int64_t>("length");
  auto bitOffset = d.required<std::int64_t>("bitOffset");
  auto bitLength = d.required<std::int64_t>("bitLength");
  auto hasBitRange = d.required<bool>("hasBitRange");
  auto sourceID = d.required<std::string>("sourceID");
  if (d.failed()) return d.failure();
  return PacketByteRange{*offset, *length, *bitOffset, *bitLength, *hasBitRange,
                         std::move(*sourceID)};
}

void JSONCoding<PacketByteView>::encode(JSON& out, const PacketByteView& v) {
  encodeField(out, "id", v.id);
  encodeField(out, "label", v.label);
  encodeField(out, "bytes", v.bytes);
}

Decoded<PacketByteView> JSONCoding<PacketByteView>::decode(const JSON& in, const CodingPath& at) {
  ObjectDecoder d(in, at);
  auto id = d.required<std::string>("id");
  auto label = d.required<std::string>("label");
  auto bytes = d.required<Data>("bytes");
  if (d.failed()) return d.failure();
  return PacketByteView{std::move(*id), std::move(*label), std::move(*bytes)};
}

void JSONCoding<PacketDetailNode>::encode(JSON& out, const PacketDetailNode& v) {
  encodeField(out, "id", v.id);
  encodeField(out, "name", v.name);
  encodeField(out, "label", v.label);
  encodeField(out, "fieldName", v.fieldName);
  encodeField(out, "value", v.value);
  encodeField(out, "rawValue", v.rawValue);
  encodeField(out, "displayFilterExpression", v.displayFilterExpression);
  encodeField(out, "kind", v.kind);
  encodeField(out, "severity", v.severity);
  encodeField(out, "byteRange", v.byteRange);
  encodeField(out, "jumpTargetPacketID", v.jumpTargetPacketID);
  encodeField(out, "children", v.children);
}

Decoded<PacketDetailNode> JSONCoding<PacketDetailNode>::decode(const JSON& in,
                                                               const CodingPath& at) {
  ObjectDecoder d(in, at);
  auto id = d.required<std::string>("id");
  auto name = d.required<std::string>("name");
  auto label = d.optional<std::string>("label");
  auto fieldName = d.required<std::string>("fieldName");
  auto value = d.optional<std::string>("value");
  auto rawValue = d.optional<std::string>("rawValue");
  auto filter = d.optional<std::string>("displayFilterExpression");
  auto kind = d.required<PacketDetailNodeKind>("kind");
  auto severity = d.required<PacketDetailNodeSeverity>("severity");
  auto byteRange = d.optional<PacketByteRange>("byteRange");
  auto jump = d.optional<std::uint64_t>("jumpTargetPacketID");
  auto children = d.required<std::vector<PacketDetailNode>>("children");
  if (d.failed()) return d.failure();
  return PacketDetailNode(std::move(*id), std::move(*name), std::move(label),
                          std::move(*fieldName), std::move(value), std::move(rawValue),
                          std::move(filter), *kind, *severity, std::move(byteRange), jump,
                          std::move(*children));
}

void JSONCoding<PacketDecodeStatus>::encode(JSON& out, const PacketDecodeStatus& v) {
  encodeField(out, "kind", v.kind);
  encodeField(out, "reason", v.reason);
}

Decoded<PacketDecodeStatus> JSONCoding<PacketDecodeStatus>::decode(const JSON& in,
                                                                   const CodingPath& at) {
  ObjectDecoder d(in, at);
  auto kind = d.required<PacketDecodeStatus::Kind>("kind");
  auto reason = d.optional<std::string>("reason");
  if (d.failed()) return d.failure();
  return PacketDecodeStatus{*kind, std::move(reason)};
}

void JSONCoding<PacketInspection>::encode(JSON& out, const PacketInspection& v) {
  encodeField(out, "packetID", v.packetID);
  encodeField(out, "packetNumber", v.packetNumber);
  encodeField(out, "rawBytes", v.rawBytes);
  encodeField(out, "byteViews", v.byteViews);
  encodeField(out, "detailNodes", v.detailNodes);
  encodeField(out, "decodeStatus", v.decodeStatus);
}

Decoded<PacketInspection> JSONCoding<PacketInspection>::decode(const JSON& in,
                                                               const CodingPath& at) {
  ObjectDecoder d(in, at);
  auto packetID = d.required<std::uint64_t>("packetID");
  auto packetNumber = d.required<std::uint64_t>("packetNumber");
  auto rawBytes = d.required<Data>("rawBytes");
  auto byteViews = d.required<std::vector<PacketByteView>>("byteViews");
  auto detailNodes = d.required<std::vector<PacketDetailNode>>("detailNodes");
  auto decodeStatus = d.required<PacketDecodeStatus>("decodeStatus");
  if (d.failed()) return d.failure();
  return PacketInspection(*packetID, *packetNumber, std::move(*rawBytes), std::move(*byteViews),
                          std::move(*detailNodes), std::move(*decodeStatus));
}

void JSONCoding<PacketLoadProgress>::encode(JSON& out, const PacketLoadProgress& v) {
  encodeField(out, "phase", v.phase);
  encodeField(out, "loadedPacketCount", v.loadedPacketCount);
  encodeField(out, "processedBytes", v.processedBytes);
  encodeField(out, "totalBytes", v.totalBytes);
  encodeField(out, "isPartialResult", v.isPartialResult);
  encodeField(out, "message", v.message);
}

Decoded<PacketLoadProgress> JSONCoding<PacketLoadProgress>::decode(const JSON& in,
                                                                   const CodingPath& at) {
  ObjectDecoder d(in, at);
  auto phase = d.required<PacketLoadProgress::Phase>("phase");
  auto loaded = d.required<std::int64_t>("loadedPacketCount");
  auto processed = d.optional<std::uint64_t>("processedBytes");
  auto total = d.optional<std::uint64_t>("totalBytes");
  auto partial = d.required<bool>("isPartialResult");
  auto message = d.required<std::string>("message");
  if (d.failed()) return d.failure();
  return PacketLoadProgress{*phase, *loaded, processed, total, *partial, std::move(*message)};
}

VANTLER_JSON_TEXT(TransportProtocolHint);
VANTLER_JSON_TEXT(PacketDetailNodeKind);
VANTLER_JSON_TEXT(PacketDetailNodeSeverity);
VANTLER_JSON_TEXT(PacketDecodeStatus::Kind);
VANTLER_JSON_TEXT(PacketLoadProgress::Phase);
VANTLER_JSON_TEXT(PacketByteRange);
VANTLER_JSON_TEXT(PacketByteView);
VANTLER_JSON_TEXT(PacketDetailNode);
VANTLER_JSON_TEXT(PacketDecodeStatus);
VANTLER_JSON_TEXT(PacketInspection);
VANTLER_JSON_TEXT(PacketLoadProgress);

}  // namespace vantler
