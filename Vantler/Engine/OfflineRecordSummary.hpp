#pragma once

// The offline load's second-pass step for one record: the built-in analysis with DNS-over-TCP
// answers merged in, libwireshark's columns and stream when it can give them, else the built-in
// row, which marks the document partially loaded.

#include <expected>

#include "Vantler/Analyzer/DNSTCPStreamParser.hpp"
#include "Vantler/Engine/NativeOfflineDocumentState.hpp"
#include "Vantler/Engine/WiresharkOwnershipWatch.hpp"
#include "Vantler/Model/NativeBridgeError.hpp"
#include "Vantler/Model/NativeDescriptors.hpp"

namespace vantler {

// Called with the document's lock held (`state` is the locked value). Fails only with a
// libwireshark critical exception (kind 13). Without a watch, libwireshark is used as long as
// it answers.
std::expected<NativeRef<VNTLNativePacketSummaryDescriptor>, NativeBridgeError>
summarizeOfflineRecord(const NativePacketRecord& record, VNTLNativeOfflineDocumentState& state,
                       DNSTCPStreamParser& dnsStreams, WiresharkOwnershipWatch* watch = nullptr);
// The same with a session that is not (yet) the state's: a redissection's new one. A built-in
// row sets `partiallyLoaded`.
std::expected<NativeRef<VNTLNativePacketSummaryDescriptor>, NativeBridgeError>
summarizeOfflineRecord(const NativePacketRecord& record, WiresharkEpanSession* session,
                       bool& partiallyLoaded, DNSTCPStreamParser& dnsStreams,
                       WiresharkOwnershipWatch* watch);

}  // namespace vantler
