#pragma once

// The offline load's second-pass step for one record, in two halves: libwireshark's columns and
// stream, taken on the thread that owns the document's session, and the row, built wherever the
// load likes from those and the built-in analysis with DNS-over-TCP answers merged in. Without
// libwireshark's share the row is the built-in one, which marks the document partially loaded.

#include <expected>
#include <functional>
#include <optional>

#include "Vantler/Analyzer/DNSTCPStreamParser.hpp"
#include "Vantler/Dissection/WiresharkEpanSession.hpp"
#include "Vantler/Engine/PacketDescriptorBuilders.hpp"
#include "Vantler/Engine/WiresharkOwnershipWatch.hpp"
#include "Vantler/Model/NativeBridgeError.hpp"
#include "Vantler/Model/PacketSummary.hpp"

namespace vantler {

// libwireshark's share of a row; its texts are lent for one call.
struct WiresharkRowPart {
  WiresharkPacketSummaryView summary;
  std::optional<FollowStreamID> stream;
};

// Called with the document's lock held. True when libwireshark summarised the record, whose
// share went to `use`; false when it could not (no session, a lost one, or a failure) and the
// row is the built-in one. Fails only with a critical exception (kind 13). Without a watch,
// libwireshark is used as long as it answers.
std::expected<bool, NativeBridgeError> wiresharkRowPart(
    const NativePacketRecord& record, WiresharkEpanSession* session,
    WiresharkOwnershipWatch* watch, const std::function<void(const WiresharkRowPart&)>& use);

// The row of a record from libwireshark's share, or the built-in row without one. Records go
// through in file order, as DNS-over-TCP reassembly needs.
PacketSummary summarizeOfflineRecord(const NativePacketRecord& record,
                                     const WiresharkRowPart* wireshark,
                                     DNSTCPStreamParser& dnsStreams, PacketRowSharing& sharing);

}  // namespace vantler
