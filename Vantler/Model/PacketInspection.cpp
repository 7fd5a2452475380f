/*
 * Builds the inspection values declared in the header and gives them a JSON form. Both
 * constructors fill in defaults from members that are already set: a detail node without a field
 * name takes its id, and an inspection without byte views gets a single frame view over its raw
 * bytes. PacketLoadProgress gains its completed fraction and one shared idle value. Each record
 * then lists the JSON key for every member, and the enums it uses are coded as text.
 */
#include "Vantler/Model/PacketInspection.hpp"

#include "Vantler/Model/Support/JsonSupport.hpp"

namespace vantler {

// An absent fieldName copies this->id, the member that already holds the moved string, because the
// id parameter is in a moved-from state by then. The fallback depends on id being declared before
// fieldName in the header.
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

// The default view is likewise built from this->rawBytes rather than from the moved parameter.
// This needs rawBytes to be declared before byteViews.
PacketInspection::PacketInspection(std::uint64_t packetID, std::uint64_t packetNumber,
                                   SharedBytes rawBytes,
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

// Both counts must be present and the total must be nonzero. For example, 50 of 200 bytes gives
// 0.25, 300 of 200 gives 1.5, which clamps to 1.0, and 0 processed gives 0.0.
std::optional<double> PacketLoadProgress::fractionCompleted() const {
  if (!processedBytes || !totalBytes || *totalBytes == 0) return std::nullopt;
  const double fraction = static_cast<double>(*processedBytes) / static_cast<double>(*totalBytes);
  if (fraction <= 0) return 0.0;
  if (fraction > 1) return 1.0;
  return fraction;
}

// Built once on the first call and never deleted, so the returned reference stays valid even while
// other statics are being destroyed. Its byte counts are absent, so its fractionCompleted() is
// absent too.
const PacketLoadProgress& PacketLoadProgress::idle() {
  static const auto* progress = new PacketLoadProgress{
      Phase::idle, 0, std::nullopt, std::nullopt, false, "No offline capture is loading."};
  return *progress;
}

// The key strings, not the member names, are what the JSON carries. upperBound() has no key, so it
// is recomputed on read rather than stored.
VANTLER_JSON_RECORD(PacketByteRange,
                    field("offset", &PacketByteRange::offset),
                    field("length", &PacketByteRange::length),
                    field("bitOffset", &PacketByteRange::bitOffset),
                    field("bitLength", &PacketByteRange::bitLength),
                    field("hasBitRange", &PacketByteRange::hasBitRange),
                    field("sourceID", &PacketByteRange::sourceID));

VANTLER_JSON_RECORD(PacketByteView,
                    field("id", &PacketByteView::id),
                    field("label", &PacketByteView::label),
                    field("bytes", &PacketByteView::bytes));

// children holds nested nodes of the same type, so a whole detail tree is coded through this one
// record.
VANTLER_JSON_RECORD(PacketDetailNode,
                    field("id", &PacketDetailNode::id),
                    field("name", &PacketDetailNode::name),
                    field("label", &PacketDetailNode::label),
                    field("fieldName", &PacketDetailNode::fieldName),
                    field("value", &PacketDetailNode::value),
                    field("rawValue", &PacketDetailNode::rawValue),
                    field("displayFilterExpression", &PacketDetailNode::displayFilterExpression),
                    field("kind", &PacketDetailNode::kind),
                    field("severity", &PacketDetailNode::severity),
                    field("byteRange", &PacketDetailNode::byteRange),
                    field("jumpTargetPacketID", &PacketDetailNode::jumpTargetPacketID),
                    field("children", &PacketDetailNode::children));

VANTLER_JSON_RECORD(PacketDecodeStatus,
                    field("kind", &PacketDecodeStatus::kind),
                    field("reason", &PacketDecodeStatus::reason));

// After construction byteViews is always a filled vector, so a defaulted frame view is written out
// like any other view.
VANTLER_JSON_RECORD(PacketInspection,
                    field("packetID", &PacketInspection::packetID),
                    field("packetNumber", &PacketInspection::packetNumber),
                    field("rawBytes", &PacketInspection::rawBytes),
                    field("byteViews", &PacketInspection::byteViews),
                    field("detailNodes", &PacketInspection::detailNodes),
                    field("decodeStatus", &PacketInspection::decodeStatus));

VANTLER_JSON_RECORD(PacketLoadProgress,
                    field("phase", &PacketLoadProgress::phase),
                    field("loadedPacketCount", &PacketLoadProgress::loadedPacketCount),
                    field("processedBytes", &PacketLoadProgress::processedBytes),
                    field("totalBytes", &PacketLoadProgress::totalBytes),
                    field("isPartialResult", &PacketLoadProgress::isPartialResult),
                    field("message", &PacketLoadProgress::message));

// The enums used by the records above are coded as text, with their names taken from the name
// lists in the header.
VANTLER_JSON_TEXT(TransportProtocolHint);
VANTLER_JSON_TEXT(PacketDetailNodeKind);
VANTLER_JSON_TEXT(PacketDetailNodeSeverity);
VANTLER_JSON_TEXT(PacketDecodeStatus::Kind);
VANTLER_JSON_TEXT(PacketLoadProgress::Phase);

}  // namespace vantler
