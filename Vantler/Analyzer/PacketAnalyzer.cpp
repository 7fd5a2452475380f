/*
 * Entry point of the dissector. It picks the first decoder from the record's link-layer type and
 * runs it over the record's raw bytes, either with the detail tree or on the summary-only path.
 */
#include "Vantler/Analyzer/PacketAnalyzer.hpp"

#include <string>

#include "Vantler/Analyzer/LinkLayers.hpp"
#include "Vantler/Analyzer/NetworkDispatch.hpp"
#include "Vantler/Analyzer/PacketBuildContext.hpp"

namespace vantler {

AnalyzedPacket PacketAnalyzer::analyzePacket() const { return analyze(true); }

AnalyzedPacket PacketAnalyzer::analyzeSummary() const {
  AnalyzedPacket packet = analyze(false);
  // The summary path still yields nodes that ignore buildsDetails, such as the warning node of a
  // failed result, so they are dropped here.
  packet.detailNodes.clear();
  return packet;
}

AnalyzedPacket PacketAnalyzer::analyze(bool buildsDetails) const {
  const PacketBuildContext context(record_.rawBytes.span(), buildsDetails);
  switch (record_.linkLayerType) {
    case 0:
      return analyzeLoopback(context, record_);
    case 1:
      return analyzeEthernet(context, record_);
    case 12:
    case 101:
    case 228:
    case 229:
      return analyzeIP(context, 0, {});
    case 113:
      return analyzeLinuxCooked(context, record_, 16, 14, 1);
    case 276:
      return analyzeLinuxCooked(context, record_, 20, 0, 2);
    default:
      break;
  }
  // Any other link-layer type ends with an empty stack and the type number in the message.
  return PacketBuildContext::unsupportedResult(
      "Unsupported link-layer type " + std::to_string(record_.linkLayerType) + ".", {});
}

AnalyzedPacket analyzePacket(const NativePacketRecord& record) {
  return PacketAnalyzer(record).analyzePacket();
}

}  // namespace vantler
