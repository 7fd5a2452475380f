#pragma once

// ICMP and ICMPv6: the common four-byte header and, when present, the identifier and sequence
// words, whatever the message type. Either IP version may carry either layer.

#include <cstdint>
#include <string>

#include "Vantler/Analyzer/AnalyzedPacket.hpp"
#include "Vantler/Analyzer/PacketBuildContext.hpp"

namespace vantler {

// `end` is the IP payload end: fields are read only before it, never from link padding.
AnalyzedPacket analyzeICMP(const PacketBuildContext& context, std::int64_t offset,
                           std::int64_t end, std::string&& sourceAddress,
                           std::string&& destinationAddress, LayerStack stack);
AnalyzedPacket analyzeICMPv6(const PacketBuildContext& context, std::int64_t offset,
                             std::int64_t end, std::string&& sourceAddress,
                             std::string&& destinationAddress, LayerStack stack);

std::string icmpTypeName(std::uint8_t type);
std::string icmpv6TypeName(std::uint8_t type);

}  // namespace vantler
