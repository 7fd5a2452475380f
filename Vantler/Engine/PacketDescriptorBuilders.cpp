/*
 * Turns one packet record, the built-in analysis and libwireshark's column texts into either the
 * engine's own row (makePacketSummary) or a native descriptor (makePacketSummaryDescriptor), and
 * builds the detail view for inspection. The row path looks repeated texts and layer lists up in a
 * PacketRowSharing that one load keeps across its rows; the descriptor path instead moves the
 * analysis's strings out. Both take the transport hint from the columns first and fall back to the
 * analyzer's guess.
 */
#include "Vantler/Engine/PacketDescriptorBuilders.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>

#include "Vantler/Analyzer/WiresharkFallbackSummary.hpp"
#include "Vantler/Model/Support/Text.hpp"

namespace vantler {

namespace {

// The decode-status kind is carried over by its numeric value, so both enumerations must keep the
// same order; the reason is copied because the analysis is only borrowed here.
NativeRef<VNTLNativeDecodeStatusDescriptor> decodeStatusDescriptor(const AnalyzedPacket& analysis) {
  return makeNative(VNTLNativeDecodeStatusDescriptor{
      static_cast<VNTLNativeDecodeStatusKind>(analysis.decodeStatus.kind),
      analysis.decodeStatus.reason});
}

}  // namespace

// Once the epan session is closed for process exit, lines are dropped silently instead of printed.
void printEngineLogLine(const std::string& line) {
  if (!WiresharkEpanSession::closedForExit()) printLogLine(line);
}

// The tests run in a fixed order, so a non-empty server name makes a row tls even when its
// protocol column reads DNS; protocol "TLSv1.3" gives tls, "HTTP/JSON" gives http1, and a blank
// column with plain info falls through to the analyzer's hint, converted by value.
VNTLNativeTransportHint transportHintFromColumns(const WiresharkPacketSummaryView& summary,
                                                 TransportProtocolHint fallback) {
  if (summary.serverName && !summary.serverName->empty()) return VNTLNativeTransportHint::tls;
  const std::string_view protocol = summary.protocol.value_or(std::string_view());
  const auto contains = containsIgnoringASCIICase;
  if (contains(protocol, "tls") || contains(summary.info, "client hello") ||
      contains(summary.info, "server hello"))
    return VNTLNativeTransportHint::tls;
  if (contains(protocol, "dns")) return VNTLNativeTransportHint::dns;
  if (contains(protocol, "websocket")) return VNTLNativeTransportHint::websocket;
  if (contains(protocol, "http")) return VNTLNativeTransportHint::http1;
  return static_cast<VNTLNativeTransportHint>(fallback);
}

// 4096 slots, and the count must stay a power of two: layers() picks a slot by masking the hash
// with size - 1.
PacketRowSharing::PacketRowSharing() : layerLists_(4096) {}

// Each layer's name and summary go through the text table first, so the hash and the comparison
// below see the interned copies. One list is kept per slot, and a list with a different hash or
// texts overwrites it, so a list is shared only while rows keep repeating it before another list
// lands in its slot.
PacketLayers PacketRowSharing::layers(std::vector<AnalyzedLayer>&& analyzed) {
  std::vector<PacketLayer> layers;
  layers.reserve(analyzed.size());
  // Known by its texts; a list in the table is the same one when it holds the very same copies.
  Hasher hasher;
  auto note = [&hasher](const SharedText& text) {
    hasher.combine(text ? std::hash<std::string_view>{}(*text) : 0);
  };
  for (auto& layer : analyzed) {
    layers.push_back(
        PacketLayer{texts_.text(std::string_view(layer.name)), texts_.text(layer.detailSummary)});
    note(layers.back().name);
    note(layers.back().detailSummary);
  }
  const std::size_t hash = hasher.finalize();
  // A hash ending in 0x1345 lands in slot 0x345, since only its low twelve bits are kept.
  LayersSlot& slot = layerLists_[hash & (layerLists_.size() - 1)];
  // Equality is by storage, not content: if the text table has dropped and re-created one of these
  // texts, the lists read alike but count as different and the slot takes the new one.
  const bool same = slot.hash == hash && slot.layers.size() == layers.size() &&
                    std::equal(layers.begin(), layers.end(), slot.layers.begin(),
                               [](const PacketLayer& a, const PacketLayer& b) {
                                 return a.name.sharesStorageWith(b.name) &&
                                        a.detailSummary.sharesStorageWith(b.detailSummary);
                               });
  if (!same) {
    slot.hash = hash;
    slot.layers = PacketLayers(std::move(layers));
  }
  return slot.layers;
}

// DNS answers become nullopt rather than an empty list when there are none; the info column is
// wrapped for this row alone instead of going through the sharing table; the captured length is
// the record's byte count, and the capture is flagged truncated when that is below the original
// length. Direction and client come only from a remote-capture record.
PacketSummary makePacketSummary(const NativePacketRecord& record, AnalyzedPacket analysis,
                                const WiresharkPacketSummaryView& wiresharkSummary,
                                std::optional<FollowStreamID> streamID, CaptureSource source,
                                PacketRowSharing& sharing) {
  const auto& remote = record.remoteCapture;
  std::optional<std::vector<DNSResolutionObservation>> resolutions;
  if (!analysis.dnsResolutions.empty()) resolutions = std::move(analysis.dnsResolutions);
  const auto hint = static_cast<TransportProtocolHint>(
      transportHintFromColumns(wiresharkSummary, analysis.transportHint));
  const auto capturedLength = static_cast<std::int64_t>(record.rawBytes.size());
  return PacketSummary({
      .id = record.identifier,
      .packetNumber = record.packetNumber,
      .timestamp = record.timestamp,
      .source = source,
      .interfaceID = record.interfaceIdentifier,
      .transportHint = hint,
      .protocolSummary = sharing.text(wiresharkSummary.protocol),
      .endpoints =
          PacketEndpoints{{sharing.text(analysis.sourceAddress), analysis.sourcePort},
                          {sharing.text(analysis.destinationAddress), analysis.destinationPort}},
      .originalLength = record.originalLength,
      .capturedLength = capturedLength,
      .streamID = analysis.streamID,
      .followStreamID = streamID,
      .direction = remote ? remote->direction : std::nullopt,
      .tcpFlags = sharing.text(analysis.tcpFlags),
      .tcpPayloadLength = analysis.tcpPayloadLength,
      .infoSummary = SharedText(wiresharkSummary.info),
      .layers = sharing.layers(std::move(analysis.layers)),
      .decodeStatus =
          PacketDecodeStatus{analysis.decodeStatus.kind, std::move(analysis.decodeStatus.reason)},
      .captureMetadata = PacketCaptureMetadata{
          static_cast<CaptureLinkType>(captureLinkTypeFromLinkLayerType(record.linkLayerType)),
          capturedLength < record.originalLength, record.packetComment, record.interfaceName},
      .sniDomainName = wiresharkSummary.serverName,
      .dnsResolutions = std::move(resolutions),
      .client = remote ? remote->process : std::nullopt,
      .textStyle = record.textStyle,
  });
}

// The same row as a descriptor: no sharing table, so each layer and text is moved out of the
// analysis into descriptors of its own.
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
  const auto hint = transportHintFromColumns(wiresharkSummary.view(), analysis.transportHint);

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

// The set starts with the answers already present, so for existing [A] and observations [A, B, B]
// only one B is appended; an empty input returns before any set is built.
void appendUniqueDNSResolutions(const std::vector<DNSResolutionObservation>& observations,
                                AnalyzedPacket& analysis) {
  if (observations.empty()) return;
  std::unordered_set<DNSResolutionObservation> seen(
      analysis.dnsResolutions.begin(), analysis.dnsResolutions.end());
  for (const auto& observation : observations)
    if (seen.insert(observation).second) analysis.dnsResolutions.push_back(observation);
}

}  // namespace vantler
