#pragma once

// An HTTP/1 request head at the start of a TCP segment: request line and header lines of this
// segment only (no reassembly, no responses).

#include <cstdint>
#include <optional>
#include <span>

#include "Vantler/Analyzer/ApplicationLayerResult.hpp"
#include "Vantler/Analyzer/PacketBuildContext.hpp"

namespace vantler {

// `base` is the payload's start in the packet bytes.
std::optional<ApplicationLayerResult> analyzeHTTPRequest(const PacketBuildContext& context,
                                                         std::span<const std::uint8_t> payload,
                                                         std::int64_t base);

}  // namespace vantler
