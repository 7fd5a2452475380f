#pragma once

// The engine's scoped converters from a packet record to the bridge's packet context, one per
// kind of bridge call. The context lives exactly as long as the body; the body's result or error
// passes through unchanged.

#include <utility>

#include "Vantler/Dissection/WiresharkPacketContextFill.hpp"

namespace vantler {

template <typename Body>
decltype(auto) withPacketContextForFilterEvaluation(const NativePacketRecord& record, Body&& body) {
  return makeNetloomWiresharkPacketContext(record, std::forward<Body>(body));
}

template <typename Body>
decltype(auto) withPacketContextForObservation(const NativePacketRecord& record, Body&& body) {
  return makeNetloomWiresharkPacketContext(record, std::forward<Body>(body));
}

template <typename Body>
decltype(auto) withPacketContextForSummary(const NativePacketRecord& record, Body&& body) {
  return makeNetloomWiresharkPacketContext(record, std::forward<Body>(body));
}

template <typename Body>
decltype(auto) withPacketContextForInspection(const NativePacketRecord& record, Body&& body) {
  return makeNetloomWiresharkPacketContext(record, std::forward<Body>(body));
}

template <typename Body>
decltype(auto) withPacketContextForFollowPacket(const NativePacketRecord& record, Body&& body) {
  return makeNetloomWiresharkPacketContext(record, std::forward<Body>(body));
}

template <typename Body>
decltype(auto) withPacketContextForFollowBegin(const NativePacketRecord& record, Body&& body) {
  return makeNetloomWiresharkPacketContext(record, std::forward<Body>(body));
}

}  // namespace vantler
