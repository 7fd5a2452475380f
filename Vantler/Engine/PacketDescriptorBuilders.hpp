#pragma once

// One captured packet as the engine's packet-list row and detail view. libwireshark gives the
// protocol and info columns, the TLS server name and the follow-stream identifier; the built-in
// analyzer gives endpoints, its own stream identifier, TCP details, layers, decode status and DNS
// answers. Shared by the offline document and the live capture; none of these can fail.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Vantler/Analyzer/AnalyzedPacket.hpp"
#include "Vantler/Analyzer/WiresharkFallbackSummary.hpp"
#include "Vantler/Dissection/WiresharkEpanSession.hpp"
#include "Vantler/Model/NativeDescriptors.hpp"
#include "Vantler/Model/NativePacketRecord.hpp"
#include "Vantler/Model/PacketSummary.hpp"
#include "Vantler/Model/Support/SharedText.hpp"

namespace vantler {

// What the rows of one load share: the texts that repeat from one packet to the next (protocol
// column, TCP flags, addresses, layer names and summaries) and whole layer lists, one copy each
// while they keep coming. Bounded tables of recent entries; for one thread at a time. A row
// shares its record's interface texts and comment as they are.
class PacketRowSharing {
 public:
  PacketRowSharing();

  SharedText text(std::optional<std::string_view> text) { return texts_.text(text); }
  SharedText text(const std::optional<std::string>& text) {
    return text ? texts_.text(std::string_view(*text)) : SharedText();
  }
  PacketLayers layers(std::vector<AnalyzedLayer>&& layers);

 private:
  struct LayersSlot {
    std::size_t hash = 0;
    PacketLayers layers;
  };
  SharedTextCache texts_;
  std::vector<LayersSlot> layerLists_;  // a power of two
};

// The row itself, as packetSummaryFromDescriptor(makePacketSummaryDescriptor(...)) gives it,
// built at once with the texts and layer lists that earlier rows share.
PacketSummary makePacketSummary(const NativePacketRecord& record, AnalyzedPacket analysis,
                                const WiresharkPacketSummaryView& wiresharkSummary,
                                std::optional<FollowStreamID> streamID, CaptureSource source,
                                PacketRowSharing& sharing);

// Takes the analysis by value: its texts and lists move into the row.
NativeRef<VNTLNativePacketSummaryDescriptor> makePacketSummaryDescriptor(
    const NativePacketRecord& record, AnalyzedPacket analysis,
    const WiresharkPacketSummary& wiresharkSummary, std::optional<FollowStreamID> streamID);

// The first rule that holds: server name, "tls", "client hello", "server hello" give tls; then
// "dns", "websocket", "http" in the protocol column; else the analyzer's hint (plain substring
// tests on the lower-cased columns, so MDNS is dns and HTTP2 is http1).
VNTLNativeTransportHint transportHintFromColumns(const WiresharkPacketSummaryView& summary,
                                                 TransportProtocolHint fallback);

// makeCaptureMetadataDescriptor and captureLinkTypeFromLinkLayerType come with the built-in
// fallback row, which builds the same metadata.

// The log sink of the built-in fallback rows: standard output, until the process exits. From
// then on libwireshark is shut on purpose, and the host has had its last word there.
void printEngineLogLine(const std::string& line);

// Without byte views from libwireshark the record's bytes are the one view, "frame" / "Frame".
NativeRef<VNTLNativePacketInspectionDescriptor> makeInspectionDescriptor(
    const NativePacketRecord& record, const AnalyzedPacket& analysis,
    std::vector<NativeRef<VNTLNativePacketByteViewDescriptor>> byteViews,
    std::vector<NativeRef<VNTLNativePacketDetailNodeDescriptor>> detailNodes);

// Appends the observations not yet in `analysis` (same name, address and TTL), in order, also
// dropping repeats within `observations`.
void appendUniqueDNSResolutions(const std::vector<DNSResolutionObservation>& observations,
                                AnalyzedPacket& analysis);

}  // namespace vantler
