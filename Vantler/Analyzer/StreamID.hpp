#pragma once

// The analyzer's conversation identifier for TCP and UDP: 32-bit FNV-1a over the protocol and
// the two "address:port" texts (lower-cased) in sorted order, so both directions agree. Never 0.

#include <cstdint>
#include <string_view>

namespace vantler {

std::uint32_t computeStreamID(std::uint8_t protocol, std::string_view sourceAddress,
                              std::uint16_t sourcePort, std::string_view destinationAddress,
                              std::uint16_t destinationPort);

}  // namespace vantler
