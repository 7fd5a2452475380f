#include "Vantler/Analyzer/ApplicationDispatch.hpp"

#include "Vantler/Analyzer/OpaquePayload.hpp"

namespace vantler {

void dispatchTCPPayload(const PacketBuildContext& context, const TransportPayload& payload,
                        AnalyzedPacket& packet) {
  appendOpaquePayload(context, payload.offset, payload.length, packet);
}

void dispatchUDPPayload(const PacketBuildContext& context, const TransportPayload& payload,
                        AnalyzedPacket& packet) {
  if (payload.length >= 1) appendOpaquePayload(context, payload.offset, payload.length, packet);
}

}  // namespace vantler
