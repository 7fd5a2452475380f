#pragma once

// One WebSocket frame header at the start of a TCP segment. The test is only that the lengths
// fit the segment, so any short payload that is neither TLS nor HTTP passes as a frame.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "Vantler/Analyzer/ApplicationLayerResult.hpp"
#include "Vantler/Analyzer/PacketBuildContext.hpp"

namespace vantler {

// `base` is the payload's start in the packet bytes.
std::optional<ApplicationLayerResult> analyzeWebSocketFrame(const PacketBuildContext& context,
                                                            std::span<const std::uint8_t> payload,
                                                            std::int64_t base);

// "Text", "Binary", "Close", "Ping", "Pong", else the opcode in decimal.
std::string webSocketOpcodeName(std::uint8_t opcode);

}  // namespace vantler
