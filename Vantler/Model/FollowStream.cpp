/*
 * Implements the display text, default limits, progress fraction and JSON field mappings declared
 * for following a TCP or UDP stream. The functions keep no state except the single shared
 * default-limits object.
 */
#include "Vantler/Model/FollowStream.hpp"

#include "Vantler/Model/Support/JsonSupport.hpp"

namespace vantler {

std::string displayName(FollowStreamProtocol protocol) {
  // Any value other than tcp reads as UDP, so a protocol case added later would show as "UDP" here
  // until this line changes.
  return protocol == FollowStreamProtocol::tcp ? "TCP" : "UDP";
}

std::string menuTitle(FollowStreamProtocol protocol) {
  return "Follow " + displayName(protocol) + " Stream";
}

// The object is built once on the first call and never deleted, so the returned reference stays
// valid for the rest of the program, static destruction included. The constructor still applies
// its at-least-one rule to these values.
const FollowStreamLimits& FollowStreamLimits::defaultLimits() {
  static const auto* limits = new FollowStreamLimits{250000, 67108864, 100000, std::nullopt};
  return *limits;
}

// Example: 150 processed of 100 gives 1.5, which is clamped to 1. A negative processed count gives
// 0. A total of 0 returns 0 before any division.
double FollowStreamProgress::fractionCompleted() const {
  if (totalPacketCount < 1) return 0;
  const double fraction =
      static_cast<double>(processedPacketCount) / static_cast<double>(totalPacketCount);
  if (fraction <= 0) return 0;
  return fraction > 1 ? 1 : fraction;
}

// The key strings are the encoded names. Renaming a C++ member leaves them unchanged, but editing
// a string changes the JSON written and the JSON accepted.
VANTLER_JSON_RECORD(FollowStreamID,
                    field("streamProtocol", &FollowStreamID::streamProtocol),
                    field("streamID", &FollowStreamID::streamID));

VANTLER_JSON_RECORD(FollowStreamRecord,
                    field("direction", &FollowStreamRecord::direction),
                    field("packetID", &FollowStreamRecord::packetID),
                    field("timestamp", &FollowStreamRecord::timestamp),
                    field("sequenceNumber", &FollowStreamRecord::sequenceNumber),
                    field("data", &FollowStreamRecord::data));

VANTLER_JSON_RECORD(FollowStream,
                    field("streamProtocol", &FollowStream::streamProtocol),
                    field("client", &FollowStream::client),
                    field("server", &FollowStream::server),
                    field("records", &FollowStream::records),
                    field("clientByteCount", &FollowStream::clientByteCount),
                    field("serverByteCount", &FollowStream::serverByteCount),
                    field("capturedThroughPacketID", &FollowStream::capturedThroughPacketID),
                    field("capturedAt", &FollowStream::capturedAt),
                    field("isTruncated", &FollowStream::isTruncated));

VANTLER_JSON_TEXT(FollowStreamProtocol);
VANTLER_JSON_TEXT(FollowStreamDirection);

}  // namespace vantler
