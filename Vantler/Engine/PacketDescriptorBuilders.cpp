#include "Vantler/Engine/PacketDescriptorBuilders.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>

#include "Vantler/Analyzer/WiresharkFallbackSummary.hpp"
#include "Vantler/Model/Text.hpp"

namespace vantler {

namespace {

NativeRef<VNTLNativeDecodeStatusDescriptor> decodeStatusDescriptor(const AnalyzedPacket& analysis) {
  return makeNative(VNTLNativeDecodeStatusDescriptor{
      static_cast<VNTLNativeDecodeStatusKind>(analysis.decodeStatus.kind),
      analysis.decodeStatus.reason});
}

}  // namespace

VNTLNativeTransportHint transportHintFromColumns(const WiresharkPacketSummary& summary,
                                                 TransportProtocolHint fallback) {
  if (summary.serverName && !summary.serverName->empty()) return VNTLNativeTransportHint::tls;
  const std::string_view protocol = summary.protocol ? *summary.protocol : std::string_view();
  const auto contains = containsIgnoringASCIICase;
  if (contains(protocol, "tls") || contains(summary.info, "client hello") ||
      contains(summary.info, "server hello"))
    return VNTLNativeTransportHint::tls;
  if (contains(protocol, "dns")) return VNTLNativeTransportHint::dns;
  if (contains(protocol, "websocket")) return VNTLNativeTransportHint::websocket;
  if (contains(protocol, "http")) return VNTLNativeTransportHint::http1;
  return static_cast<VNTLNativeTransportHint>(fallback);
}

NativeRef<VNTLNativePacketSummaryDescriptor> makePacketSummaryDescriptor(
    const NativePacketRecord& record, AnalyzedPacket analysis,
    const WiresharkPacketSummary& wiresharkSummary, std::optional<FollowStreamID> streamID) {
  std::vector<NativeRef<VNTLNativePacketLayerDescriptor>> layers;
  layers.reserve(analysis.layers.size());
  for (auto& layer : analysis.layers)
    layers.push_back(makeNative(
        VNTLNativePacketLayerDescriptor{std::move(layer.name), std::move(layer.detailSummary)}));
  std::optional<std::vector<DNSResolutionObservation>> resolutions;
  if (!analysis.dnsResolutions.empty()) resolutions = std::move(analysis.dnsResolutions);
  const auto hint = transportHintFromColumns(wiresharkSummary, analysis.transportHint);

  return makeNative(VNTLNativePacketSummaryDescriptor{
      record.identifier,
      record.packetNumber,
      record.timestamp,
      record.interfaceIdentifier,
      hint,
      wiresharkSummary.protocol,
      makeNative(VNTLNativePacketEndpointDescriptor{std::move(analysis.sourceAddress),
                                                    analysis.sourcePort}),
      makeNative(VNTLNativePacketEndpointDescriptor{std::move(analysis.destinationAddress),
                                                    analysis.destinationPort}),
      record.originalLength,
      static_cast<std::int64_t>(record.rawBytes.size()),
      analysis.streamID,
      streamID,
      std::move(analysis.tcpFlags),
      analysis.tcpPayloadLength,
      wiresharkSummary.info,
      std::move(layers),
      decodeStatusDescriptor(analysis),
      makeCaptureMetadataDescriptor(record),
      wiresharkSummary.serverName,
      std::move(resolutions),
      record.textStyle});
}

NativeRef<VNTLNativePacketInspectionDescriptor> makeInspectionDescriptor(
    const NativePacketRecord& record, const AnalyzedPacket& analysis,
    std::vector<NativeRef<VNTLNativePacketByteViewDescriptor>> byteViews,
    std::vector<NativeRef<VNTLNativePacketDetailNodeDescriptor>> detailNodes) {
  if (byteViews.empty())
    byteViews.push_back(
        makeNative(VNTLNativePacketByteViewDescriptor{"frame", "Frame", record.rawBytes}));
  // libwireshark's frame view is a copy of the packet's bytes: the record's buffer stands in.
  for (auto& view : byteViews)
    if (view->bytes == record.rawBytes && view->bytes.data() != record.rawBytes.data())
      view = makeNative(
          VNTLNativePacketByteViewDescriptor{view->identifier, view->label, record.rawBytes});
  return makeNative(VNTLNativePacketInspectionDescriptor{
      record.identifier, record.packetNumber, record.rawBytes, std::move(byteViews),
      std::move(detailNodes), decodeStatusDescriptor(analysis)});
}

std::unordered_map<std::uint64_t, std::size_t> recordIndexByIdentifier(
    const NativeCaptureFile& file) {
  std::unordered_map<std::uint64_t, std::size_t> index;
  index.reserve(file.records.size());
  for (std::size_t position = 0; position < file.records.size(); ++position)
    index.emplace(file.records[position].identifier, position);
  return index;
}

void appendUniqueDNSResolutions(const std::vector<DNSResolutionObservation>& observations,
                                AnalyzedPacket& analysis) {
  if (observations.empty()) return;
  std::unordered_set<DNSResolutionObservation> seen(
      analysis.dnsResolutions.begin(), analysis.dnsResolutions.end());
  for (const auto& observation : observations)
    if (seen.insert(observation).second) analysis.dnsResolutions.push_back(observation);
}

}  // namespace vantler
