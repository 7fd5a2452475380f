#pragma once

// UDP: header fields, the checksum status, the stream id, and the payload handed to the
// application decoders.

#include <cstdint>
#include <string>

#include "Vantler/Analyzer/AnalyzedPacket.hpp"
#include "Vantler/Analyzer/PacketBuildContext.hpp"

namespace vantler {

// `end` is the IP payload end (exclusive, never beyond the captured bytes).
AnalyzedPacket analyzeUDP(const PacketBuildContext& context, std::int64_t offset,
                          std::int64_t end, std::string&& sourceAddress,
                          std::string&& destinationAddress, LayerStack stack);

}  // namespace vantler
