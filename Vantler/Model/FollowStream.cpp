#include "Vantler/Model/FollowStream.hpp"

#include "Vantler/Model/JsonSupport.hpp"

namespace vantler {

std::string displayName(FollowStreamProtocol protocol) {
  return protocol == FollowStreamProtocol::tcp ? "TCP" : "UDP";
}

std::string menuTitle(FollowStreamProtocol protocol) {
  return "Follow " + displayName(protocol) + " Stream";
}

const FollowStreamLimits& FollowStreamLimits::defaultLimits() {
  static const FollowStreamLimits limits{250000, 67108864, 100000, std::nullopt};
  return limits;
}

double FollowStreamProgress::fractionCompleted() const {
  if (totalPacketCount < 1) return 0;
  const double fraction =
      static_cast<double>(processedPacketCount) / static_cast<double>(totalPacketCount);
  if (fraction <= 0) return 0;
  return fraction > 1 ? 1 : fraction;
}

void JSONCoding<FollowStreamID>::encode(JSON& out, const FollowStreamID& v) {
  encodeField(out, "streamProtocol", v.streamProtocol);
  encodeField(out, "streamID", v.streamID);
}

Decoded<FollowStreamID> JSONCoding<FollowStreamID>::decode(const JSON& in, const CodingPath& at) {
  ObjectDecoder d(in, at);
  auto protocol = d.required<FollowStreamProtocol>("streamProtocol");
  auto streamID = d.required<std::uint32_t>("streamID");
  if (d.failed()) return d.failure();
  return FollowStreamID{*protocol, *streamID};
}

void JSONCoding<FollowStreamRecord>::encode(JSON& out, const FollowStreamRecord& v) {
  encodeField(out, "direction", v.direction);
  encodeField(out, "packetID", v.packetID);
  encodeField(out, "timestamp", v.timestamp);
  encodeField(out, "sequenceNumber", v.sequenceNumber);
  encodeField(out, "data", v.data);
}

Decoded<FollowStreamRecord> JSONCoding<FollowStreamRecord>::decode(const JSON& in,
                                                                   const CodingPath& at) {
  ObjectDecoder d(in, at);
  auto direction = d.required<FollowStreamDirection>("direction");
  auto packetID = d.required<std::uint64_t>("packetID");
  auto timestamp = d.required<Date>("timestamp");
  auto sequenceNumber = d.optional<std::uint32_t>("sequenceNumber");
  auto data = d.required<Data>("data");
  if (d.failed()) return d.failure();
  return FollowStreamRecord{*direction, *packetID, *timestamp, sequenceNumber, std::move(*data)};
}

void JSONCoding<FollowStream>::encode(JSON& out, const FollowStream& v) {
  encodeField(out, "streamProtocol", v.streamProtocol);
  encodeField(out, "client", v.client);
  encodeField(out, "server", v.server);
  encodeField(out, "records", v.records);
  encodeField(out, "clientByteCount", v.clientByteCount);
  encodeField(out, "serverByteCount", v.serverByteCount);
  encodeField(out, "capturedThroughPacketID", v.capturedThroughPacketID);
  encodeField(out, "capturedAt", v.capturedAt);
  encodeField(out, "isTruncated", v.isTruncated);
}

Decoded<FollowStream> JSONCoding<FollowStream>::decode(const JSON& in, const CodingPath& at) {
  ObjectDecoder d(in, at);
  auto protocol = d.required<FollowStreamProtocol>("streamProtocol");
  auto client = d.required<PacketEndpoint>("client");
  auto server = d.required<PacketEndpoint>("server");
  auto records = d.required<std::vector<FollowStreamRecord>>("records");
  auto clientBytes = d.required<std::int64_t>("clientByteCount");
  auto serverBytes = d.required<std::int64_t>("serverByteCount");
  auto through = d.required<std::uint64_t>("capturedThroughPacketID");
  auto capturedAt = d.required<Date>("capturedAt");
  auto truncated = d.required<bool>("isTruncated");
  if (d.failed()) return d.failure();
  return FollowStream{*protocol,    std::move(*client), std::move(*server), std::move(*records),
                      *clientBytes, *serverBytes,       *through,           *capturedAt,
                      *truncated};
}

VANTLER_JSON_TEXT(FollowStreamProtocol);
VANTLER_JSON_TEXT(FollowStreamDirection);
VANTLER_JSON_TEXT(FollowStreamID);
VANTLER_JSON_TEXT(FollowStreamRecord);
VANTLER_JSON_TEXT(FollowStream);

}  // namespace vantler
