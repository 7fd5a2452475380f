#pragma once

// Turns a packet record into the bridge's packet context for exactly one call: the context and
// everything it points to live only while the body runs.

#include <algorithm>
#include <cstdint>
#include <utility>

#include "Vantler/Dissection/NetloomWiresharkBridge.hpp"
#include "Vantler/Model/NativePacketRecord.hpp"
#include "Vantler/Model/Support/SharedText.hpp"

namespace vantler {

namespace detail {
inline const char* contextText(const SharedText& text) {
  return text && !text->empty() ? text.c_str() : nullptr;
}
}  // namespace detail

// The record's own strings are NUL-terminated already and outlive the body, so they are lent
// rather than copied.
inline NetloomWiresharkPacketContext packetContextFromRecord(const NativePacketRecord& record) {
  NetloomWiresharkPacketContext context{};
  context.packetIdentifier = record.identifier;
  context.bytes = record.rawBytes.data();
  context.capturedLength = record.rawBytes.size();
  const std::int64_t original = std::max<std::int64_t>(record.originalLength, 0);
  context.originalLength =
      std::max<std::uint64_t>(static_cast<std::uint64_t>(original), context.capturedLength);
  context.linkLayerType = record.linkLayerType;
  const PacketTimestampComponents time = recordTimestampComponents(record);
  context.timestampSeconds = time.seconds;
  context.timestampNanoseconds = static_cast<std::uint32_t>(time.nanoseconds);
  context.timestampPrecision = static_cast<std::uint32_t>(time.precisionDigits);
  context.hasTimestampPrecision = true;
  context.interfaceName = detail::contextText(record.interfaceName);
  context.interfaceDescription = detail::contextText(record.interfaceDescription);
  context.packetComment = detail::contextText(record.packetComment);
  context.interfaceID = record.interfaceID;
  context.sectionNumber = record.sectionNumber;
  context.packetFlags = record.packetFlags.value_or(0);
  context.hasPacketFlags = record.packetFlags.has_value();
  context.isClassicPCAP = record.isClassicPCAP;
  return context;
}

template <typename Body>
decltype(auto) makeNetloomWiresharkPacketContext(const NativePacketRecord& record, Body&& body) {
  const NetloomWiresharkPacketContext context = packetContextFromRecord(record);
  return std::forward<Body>(body)(&context);
}

}  // namespace vantler
