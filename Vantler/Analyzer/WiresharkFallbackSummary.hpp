#pragma once

// The packet-list row and inspection of a packet that libwireshark did not dissect, built from
// the built-in analyzer's result, with a "Wireshark Dissector Unavailable" node on top of the
// detail tree and a log line once per fallback reason per process.
//
// Callers state the actual reason: `wiresharkDisabled` only when the backend is switched off
// for the capture; otherwise `reason` names what happened (unavailable with its cause, busy
// with another capture, a failed call), and each distinct reason is logged once.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Vantler/Analyzer/AnalyzedPacket.hpp"
#include "Vantler/Model/NativeDescriptors.hpp"
#include "Vantler/Model/NativePacketRecord.hpp"

namespace vantler {

using WiresharkLogSink = std::function<void(const std::string& line)>;

inline constexpr std::string_view wiresharkDisabledMessage =
    "Wireshark libwireshark backend is disabled for this capture.";
inline constexpr std::string_view wiresharkUnavailableReason =
    "Wireshark libwireshark backend is unavailable.";

struct FallbackPacketDescriptors {
  NativeRef<VNTLNativePacketSummaryDescriptor> summary;
  NativeRef<VNTLNativePacketInspectionDescriptor> inspection;
};

// Never fails. Without `analysis` the analyzer runs over the record here.
FallbackPacketDescriptors makeFallbackPacketDescriptors(const NativePacketRecord& record,
                                                        bool wiresharkDisabled,
                                                        std::optional<AnalyzedPacket> analysis,
                                                        bool omitsWarning,
                                                        const std::string& reason,
                                                        const WiresharkLogSink& log);

// WARNING line the first time a key is met in this process; the line is written outside the lock.
void logFallbackOnce(const std::string& key, const std::string& message,
                     const WiresharkLogSink& log);
// One line for every packet whose status is not complete (never de-duplicated).
void logDecodeStatus(const PacketDecodeStatus& status, std::uint64_t packetNumber,
                     const WiresharkLogSink& log);
// "[Netloom][Wireshark] <ISO 8601 UTC> ❌ <level>: <message>" handed to the sink.
void formatWiresharkLogLine(std::string_view level, const std::string& message,
                            const WiresharkLogSink& log);
// The sink the capture engine passes: the line and a newline to standard output.
void printLogLine(const std::string& line);

// 0 loopback, 1 ethernet, 12/101/228/229 raw, anything else unknown.
VNTLNativeLinkType captureLinkTypeFromLinkLayerType(std::int32_t linkLayerType);
// Link type, truncation, comment, interface name and remote-capture metadata of a record; the
// engine's rows use it too.
NativeRef<VNTLNativePacketCaptureMetadataDescriptor> makeCaptureMetadataDescriptor(
    const NativePacketRecord& record);

NativeRef<VNTLNativePacketDetailNodeDescriptor> makeDetailNodeDescriptor(
    const PacketDetailNode& node);

}  // namespace vantler
