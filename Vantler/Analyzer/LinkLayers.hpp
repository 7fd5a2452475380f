#pragma once

// Link layers: Ethernet II, BSD loopback (null) and Linux cooked capture v1/v2, with the frame
// node that heads their detail tree.

#include <cstdint>

#include "Vantler/Analyzer/AnalyzedPacket.hpp"
#include "Vantler/Analyzer/PacketBuildContext.hpp"
#include "Vantler/Model/NativePacketRecord.hpp"

namespace vantler {

PacketDetailNode makeFrameDetailNode(const PacketBuildContext& context,
                                     const NativePacketRecord& record);

AnalyzedPacket analyzeEthernet(const PacketBuildContext& context,
                               const NativePacketRecord& record);
AnalyzedPacket analyzeLoopback(const PacketBuildContext& context,
                               const NativePacketRecord& record);
// v1: header 16 bytes, protocol at 14; v2: header 20 bytes, protocol at 0.
AnalyzedPacket analyzeLinuxCooked(const PacketBuildContext& context,
                                  const NativePacketRecord& record, std::int64_t headerLength,
                                  std::int64_t protocolOffset, int version);

}  // namespace vantler
