#pragma once

// TCP: header fields, flags, the option walk, the stream id, the segment for DNS-over-TCP
// reassembly (port 53), and the payload handed to the application decoders.

#include <cstdint>
#include <string>

#include "Vantler/Analyzer/AnalyzedPacket.hpp"
#include "Vantler/Analyzer/PacketBuildContext.hpp"

namespace vantler {

// `end` is the IP payload end (exclusive, never beyond the captured bytes).
AnalyzedPacket analyzeTCP(const PacketBuildContext& context, std::int64_t offset,
                          std::int64_t end, std::string&& sourceAddress,
                          std::string&& destinationAddress, LayerStack stack);

// Names of the set bits of the flag byte ("SYN, ACK"); the upper four bits give no name.
std::string tcpFlagNames(std::uint16_t flags);
// `flags` is the 12-bit flag value, `offset` the TCP offset + 12.
PacketDetailNode makeTCPFlagsNode(const PacketBuildContext& context, std::uint16_t flags,
                                  std::int64_t offset);
// `offset` the first option byte, `length` header length - 20.
PacketDetailNode analyzeTCPOptions(const PacketBuildContext& context, std::int64_t offset,
                                   std::int64_t length);
PacketDetailNode makeTCPOptionNode(const PacketBuildContext& context, std::uint8_t kind,
                                   std::int64_t offset, std::int64_t length);

}  // namespace vantler
