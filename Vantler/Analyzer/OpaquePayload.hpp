#pragma once

// A payload that no decoder accepts: its length, a short hex preview and an informational
// warning that it was not decoded.

#include <cstdint>

#include "Vantler/Analyzer/AnalyzedPacket.hpp"
#include "Vantler/Analyzer/PacketBuildContext.hpp"

namespace vantler {

PacketDetailNode analyzeOpaquePayload(const PacketBuildContext& context, std::int64_t offset,
                                      std::int64_t length);

// Appends the layer {"Payload", "<length> bytes"} and the node above; summary fields unchanged.
void appendOpaquePayload(const PacketBuildContext& context, std::int64_t offset,
                         std::int64_t length, AnalyzedPacket& packet);

}  // namespace vantler
