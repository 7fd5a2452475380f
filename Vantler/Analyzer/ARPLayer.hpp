#pragma once

// ARP over Ethernet/IPv4, read in its fixed layout; it finishes the packet.

#include <cstdint>

#include "Vantler/Analyzer/AnalyzedPacket.hpp"
#include "Vantler/Analyzer/PacketBuildContext.hpp"

namespace vantler {

AnalyzedPacket analyzeARP(const PacketBuildContext& context, std::int64_t offset,
                          LayerStack stack);

}  // namespace vantler
