#pragma once

// From the link layer to the network layer (EtherType, IP version) and from IP to the
// transport layers (protocol number).

#include <cstdint>
#include <string>

#include "Vantler/Analyzer/AnalyzedPacket.hpp"
#include "Vantler/Analyzer/PacketBuildContext.hpp"

namespace vantler {

// 0x0800 and 0x86DD go to IP, 0x0806 to ARP; anything else finishes as an unsupported
// EtherType with `infoText` as info (no warning node).
AnalyzedPacket analyzeEtherType(const PacketBuildContext& context, std::uint16_t etherType,
                                std::int64_t offset, std::string infoText, LayerStack stack);

// Dispatch on the version nibble of the byte at `offset`.
AnalyzedPacket analyzeIP(const PacketBuildContext& context, std::int64_t offset,
                         LayerStack stack);

// ICMP, TCP, UDP and ICMPv6 by number (either IP version carries any of them); any other
// protocol finishes as unsupported with `unsupportedHint`.
AnalyzedPacket analyzeIPPayload(const PacketBuildContext& context, std::uint8_t protocol,
                                std::int64_t offset, std::int64_t end, std::string&& sourceAddress,
                                std::string&& destinationAddress, TransportProtocolHint unsupportedHint,
                                LayerStack stack);

// The packet finishes at the IP layer: its payload is not decoded. `infoText` is the row's info.
AnalyzedPacket unsupportedIPPayload(std::uint8_t protocol, std::string&& sourceAddress,
                                    std::string&& destinationAddress, TransportProtocolHint hint,
                                    LayerStack stack, std::string infoText);

// 1 "ICMP", 6 "TCP", 17 "UDP", 58 "ICMPv6", else the number in decimal.
std::string ipProtocolName(std::uint8_t protocol);

}  // namespace vantler
