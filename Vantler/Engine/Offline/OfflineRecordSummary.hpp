#pragma once

// The offline load's second-pass step for one record, in two halves: libwireshark's columns and
// stream, taken on the thread that owns the document's session, and the row, built wherever the
// load likes from those and the built-in analysis with DNS-over-TCP answers merged in. Without
// libwireshark's share the row is the built-in one, which marks the document partially loaded.

#include <expected>
#include <functional>
#include <optional>
#include <span>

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

// libwireshark's shares of a run of records in file order (at most
// WiresharkEpanSession::kRunLength), its locks taken once for the run; called with the
// document's lock held. `use(i, part)` gets records[i]'s share, in turn, and answers whether the
// run goes on. The run takes records[0, taken): the first `summarized` of them have their share
// from `use`; the others (no session, a lost one, or a failure) have the built-in row, which
// marks the document partially loaded. A critical exception (criticalException) ends the run
// before its record, as `failure`. Without a watch, libwireshark is used as long as it answers.
struct WiresharkRowPartRun {
  std::size_t taken = 0;
  std::size_t summarized = 0;
  std::optional<NativeBridgeError> failure;
};
WiresharkRowPartRun wiresharkRowParts(
    std::span<const NativePacketRecord> records, WiresharkEpanSession* session,
    WiresharkOwnershipWatch* watch,
    const std::function<bool(std::size_t, const WiresharkRowPart&)>& use);

// The row of a record from libwireshark's share, or the built-in row without one. Records go
// through in file order, as DNS-over-TCP reassembly needs.
PacketSummary summarizeOfflineRecord(const NativePacketRecord& record,
                                     const WiresharkRowPart* wireshark,
                                     DNSTCPStreamParser& dnsStreams, PacketRowSharing& sharing);

}  // namespace vantler
