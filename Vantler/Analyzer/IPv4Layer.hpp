#pragma once

// IPv4: the fixed header's fields, then the payload to the transport layer by protocol number.

#include <cstdint>

#include "Vantler/Analyzer/AnalyzedPacket.hpp"
#include "Vantler/Analyzer/PacketBuildContext.hpp"

namespace vantler {

AnalyzedPacket analyzeIPv4(const PacketBuildContext& context, std::int64_t offset,
                           LayerStack stack);

}  // namespace vantler
