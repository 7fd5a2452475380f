#pragma once

// One captured packet as the engine's packet-list row and detail view. libwireshark gives the
// protocol and info columns, the TLS server name and the follow-stream identifier; the built-in
// analyzer gives endpoints, its own stream identifier, TCP details, layers, decode status and DNS
// answers. Shared by the offline document and the live capture; none of these can fail.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "Vantler/Analyzer/AnalyzedPacket.hpp"
#include "Vantler/Analyzer/WiresharkFallbackSummary.hpp"
#include "Vantler/CaptureFiles/NativeCaptureFile.hpp"
#include "Vantler/Dissection/WiresharkEpanSession.hpp"
#include "Vantler/Model/NativeDescriptors.hpp"
#include "Vantler/Model/NativePacketRecord.hpp"

namespace vantler {

// Takes the analysis by value: its texts and lists move into the row.
NativeRef<VNTLNativePacketSummaryDescriptor> makePacketSummaryDescriptor(
    const NativePacketRecord& record, AnalyzedPacket analysis,
    const WiresharkPacketSummary& wiresharkSummary, std::optional<FollowStreamID> streamID);

// The first rule that holds: server name, "tls", "client hello", "server hello" give tls; then
// "dns", "websocket", "http" in the protocol column; else the analyzer's hint (plain substring
// tests on the lower-cased columns, so MDNS is dns and HTTP2 is http1).
VNTLNativeTransportHint transportHintFromColumns(const WiresharkPacketSummary& summary,
                                                 TransportProtocolHint fallback);

// makeCaptureMetadataDescriptor and captureLinkTypeFromLinkLayerType come with the built-in
// fallback row, which builds the same metadata.

// Without byte views from libwireshark the record's bytes are the one view, "frame" / "Frame".
NativeRef<VNTLNativePacketInspectionDescriptor> makeInspectionDescriptor(
    const NativePacketRecord& record, const AnalyzedPacket& analysis,
    std::vector<NativeRef<VNTLNativePacketByteViewDescriptor>> byteViews,
    std::vector<NativeRef<VNTLNativePacketDetailNodeDescriptor>> detailNodes);

// Packet identifier to position in `file.records`; the readers number records uniquely.
std::unordered_map<std::uint64_t, std::size_t> recordIndexByIdentifier(
    const NativeCaptureFile& file);

// Appends the observations not yet in `analysis` (same name, address and TTL), in order, also
// dropping repeats within `observations`.
void appendUniqueDNSResolutions(const std::vector<DNSResolutionObservation>& observations,
                                AnalyzedPacket& analysis);

}  // namespace vantler
