#pragma once

// The engine's scoped converters from a packet record to the bridge's packet context, one name
// per kind of bridge call. The context lives exactly as long as the body; the body's result or
// error passes through unchanged. All kinds fill the context the same way, so one converter
// serves under every name.
//
// Meant for WiresharkEpanSession's evaluation, summary, inspection and following, and for the
// first pass of the offline load and the live loops. The session, a layer below the engine,
// fills its contexts with makeNetloomWiresharkPacketContext itself, and the passes go through the
// session, so only tests call the names here.

#include <utility>

#include "Vantler/Dissection/WiresharkPacketContextFill.hpp"

namespace vantler {

struct PacketContextScope {
  template <typename Body>
  decltype(auto) operator()(const NativePacketRecord& record, Body&& body) const {
    return makeNetloomWiresharkPacketContext(record, std::forward<Body>(body));
  }
};

inline constexpr PacketContextScope withPacketContextForFilterEvaluation{};
inline constexpr PacketContextScope withPacketContextForObservation{};
inline constexpr PacketContextScope withPacketContextForSummary{};
inline constexpr PacketContextScope withPacketContextForInspection{};
inline constexpr PacketContextScope withPacketContextForFollowPacket{};
inline constexpr PacketContextScope withPacketContextForFollowBegin{};

}  // namespace vantler
