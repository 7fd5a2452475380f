// The whole analyzer over hostile bytes, for every link-layer type it dispatches on. The first
// input byte picks the link type; the rest is the packet. Beyond "no crash", every byte range
// must stay inside the packet unless it is flagged as an error, and raw values must be the hex of
// a captured range.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Vantler/Analyzer/PacketAnalyzer.hpp"

namespace {

constexpr std::int32_t kLinkTypes[] = {0, 1, 12, 101, 113, 228, 229, 276, 147, -1};

void check(bool condition) {
  if (!condition) std::abort();
}

void checkNodes(const std::vector<vantler::PacketDetailNode>& nodes, std::int64_t captured) {
  for (const auto& node : nodes) {
    if (node.byteRange) {
      const auto& range = *node.byteRange;
      check(range.sourceID == "frame" && range.offset >= 0 && range.length >= 0);
      const bool inside = range.offset <= captured && range.length <= captured - range.offset;
      if (!inside) {
        // Only an error field, or the options node stating the header's option length.
        check(!node.rawValue.has_value());
        check(node.severity == vantler::PacketDetailNodeSeverity::error ||
              node.id == "tcp.options");
      }
      if (node.rawValue) {
        const auto expected =
            static_cast<std::size_t>(range.length == 0 ? 0 : range.length * 3 - 1);
        check(node.rawValue->size() == expected);
      }
      if (range.hasBitRange) check(range.bitOffset >= 0 && range.bitOffset + range.bitLength <= 8 * range.length);
    } else {
      check(!node.rawValue.has_value());
    }
    checkNodes(node.children, captured);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  vantler::NativePacketRecord record;
  record.packetNumber = 1;
  record.linkLayerType = kLinkTypes[data[0] % (sizeof kLinkTypes / sizeof kLinkTypes[0])];
  record.rawBytes = vantler::SharedBytes(data + 1, size - 1);
  record.originalLength = static_cast<std::int64_t>(size - 1);
  const vantler::AnalyzedPacket packet = vantler::PacketAnalyzer(record).analyzePacket();

  check(!packet.detailNodes.empty());
  checkNodes(packet.detailNodes, static_cast<std::int64_t>(size - 1));
  using Kind = vantler::PacketDecodeStatus::Kind;
  check(packet.decodeStatus.kind == Kind::complete || packet.decodeStatus.reason.has_value());
  if (packet.streamID) check(*packet.streamID != 0 && packet.sourcePort && packet.destinationPort);
  if (packet.tcpPayloadLength) check(*packet.tcpPayloadLength >= 0);

  // The summary-only path leaves the tree out and changes nothing else.
  const vantler::AnalyzedPacket summary = vantler::PacketAnalyzer(record).analyzeSummary();
  check(summary.detailNodes.empty());
  check(summary.transportHint == packet.transportHint &&
        summary.protocolSummary == packet.protocolSummary &&
        summary.infoSummary == packet.infoSummary &&
        summary.sourceAddress == packet.sourceAddress &&
        summary.destinationAddress == packet.destinationAddress &&
        summary.sourcePort == packet.sourcePort &&
        summary.destinationPort == packet.destinationPort && summary.streamID == packet.streamID &&
        summary.tcpFlags == packet.tcpFlags && summary.tcpPayloadLength == packet.tcpPayloadLength &&
        summary.sniDomainName == packet.sniDomainName &&
        summary.dnsResolutions == packet.dnsResolutions && summary.layers == packet.layers &&
        summary.decodeStatus == packet.decodeStatus);
  check(summary.dnsTCPStreamSegment.has_value() == packet.dnsTCPStreamSegment.has_value());
  if (summary.dnsTCPStreamSegment) {
    check(summary.dnsTCPStreamSegment->payload == packet.dnsTCPStreamSegment->payload &&
          summary.dnsTCPStreamSegment->payloadSequenceNumber ==
              packet.dnsTCPStreamSegment->payloadSequenceNumber &&
          summary.dnsTCPStreamSegment->resetsStream == packet.dnsTCPStreamSegment->resetsStream &&
          summary.dnsTCPStreamSegment->endsStream == packet.dnsTCPStreamSegment->endsStream);
  }
  return 0;
}
