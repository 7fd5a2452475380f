/*
 * Tests the follow-stream model. Limits raise non-positive counts to one and have fixed defaults.
 * The progress fraction stays within 0 to 1. Protocols have fixed display names and menu titles.
 * Stream IDs, records and whole streams have an exact JSON form, and each malformed input fails
 * with a specific decode error kind. The ModelTestSupport helpers do the encode, decode and
 * re-encode checks.
 */
#include "Vantler/Model/FollowStream.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "ModelTestSupport.hpp"

namespace vantler {
namespace {

using Kind = DecodeError::Kind;
using Direction = FollowStreamDirection;

TEST(FollowStreamLimits, ClampAndDefault) {
  // Zero and -5 are both raised to 1, and the already positive third field stays 1.
  const FollowStreamLimits clamped{0, -5, 1, std::nullopt};
  EXPECT_EQ(clamped, (FollowStreamLimits{1, 1, 1, std::nullopt}));
  EXPECT_EQ(clamped.maximumCandidatePacketCount, 1);
  EXPECT_EQ(clamped.maximumPayloadBytes, 1);
  // 67108865 is one above the default payload cap of 67108864, so the constructor only raises low
  // values and never caps high ones at the default.
  const FollowStreamLimits kept{2, 67108865, 3, Direction::serverToClient};
  EXPECT_EQ(kept.maximumPayloadBytes, 67108865);
  EXPECT_EQ(kept.includedDirection, Direction::serverToClient);
  EXPECT_EQ(FollowStreamLimits::defaultLimits(),
            (FollowStreamLimits{250000, 67108864, 100000, std::nullopt}));
  // The direction filter takes part in equality: nullopt differs from serverToClient.
  EXPECT_NE(kept, (FollowStreamLimits{2, 67108865, 3, std::nullopt}));
}

TEST(FollowStreamProgress, Fraction) {
  struct Case {
    std::int64_t processed, total;
    double expected;
  };
  // A total of 0 or below gives 0 instead of dividing. 3 of 4 gives 0.75, 10 of 4 clamps to 1, and
  // a negative processed count clamps to 0.
  for (const Case& c : {Case{5, 0, 0}, Case{5, -3, 0}, Case{3, 4, 0.75}, Case{10, 4, 1},
                        Case{-1, 4, 0}}) {
    EXPECT_EQ((FollowStreamProgress{c.processed, c.total}).fractionCompleted(), c.expected);
  }
}

TEST(FollowStreamProtocol, NamesAndTitles) {
  // Raw values are lowercase; "TCP" is only the display name, and lookup is exact.
  EXPECT_FALSE(fromRaw<FollowStreamProtocol>("TCP").has_value());
  EXPECT_EQ(displayName(FollowStreamProtocol::tcp), "TCP");
  EXPECT_EQ(menuTitle(FollowStreamProtocol::udp), "Follow UDP Stream");
  EXPECT_EQ(menuTitle(FollowStreamProtocol::tcp), "Follow TCP Stream");
  testing::expectEveryCaseRoundTrips<FollowStreamProtocol>();
  testing::expectEveryCaseRoundTrips<Direction>();
}

TEST(FollowStreamID, JSONAndEquality) {
  // The protocol encodes as its raw string, and the keys come out in this fixed order.
  EXPECT_EQ(encodeJSON(FollowStreamID{FollowStreamProtocol::udp, 7}),
            R"({"streamProtocol":"udp","streamID":7})");
  EXPECT_NE((FollowStreamID{FollowStreamProtocol::udp, 7}),
            (FollowStreamID{FollowStreamProtocol::tcp, 7}));
  // The IDs 4294967295 (uint32 maximum) and 2^32 show the ID range is 0 to 2^32-1. -1 and 2^32 are
  // rejected as dataCorrupted, not typeMismatch, an uppercase protocol is dataCorrupted, and a
  // missing protocol key is keyNotFound.
  testing::expectRoundTrip(FollowStreamID{FollowStreamProtocol::tcp, 4294967295u});
  testing::expectDecodeFailures<FollowStreamID>({
      {R"({"streamProtocol":"udp","streamID":-1})", Kind::dataCorrupted},
      {R"({"streamProtocol":"udp","streamID":4294967296})", Kind::dataCorrupted},
      {R"({"streamProtocol":"UDP","streamID":1})", Kind::dataCorrupted},
      {R"({"streamID":1})", Kind::keyNotFound},
  });
}

// Builds a record without a sequence number whose data is the bytes "hi", which encode as base64
// "aGk=".
FollowStreamRecord udpRecord() {
  return FollowStreamRecord{Direction::clientToServer, 9, Date{1700000000.5}, std::nullopt,
                            Data{'h', 'i'}};
}

TEST(FollowStreamRecord, JSON) {
  // The absent sequence number is left out of the JSON instead of being written as null, and the
  // timestamp is plain seconds with its fraction.
  EXPECT_EQ(encodeJSON(udpRecord()),
            R"({"direction":"clientToServer","packetID":9,"timestamp":1700000000.5,"data":"aGk="})");
  // Decoding without a sequenceNumber key yields nullopt, so that key is optional while the other
  // four are required.
  const auto decoded = decodeJSON<FollowStreamRecord>(
      R"({"direction":"serverToClient","packetID":1,"timestamp":0,"data":""})");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_FALSE(decoded->sequenceNumber.has_value());
  testing::expectRoundTrip(udpRecord());
  // The extremes survive the round trip: uint64 maximum packet ID, a negative fractional
  // timestamp, the uint32 maximum sequence number and empty data.
  testing::expectRoundTrip(FollowStreamRecord{Direction::serverToClient,
                                              std::numeric_limits<std::uint64_t>::max(),
                                              Date{-1.25}, 4294967295u, Data{}});
  // An unknown direction and a negative sequence number give dataCorrupted, a string timestamp
  // gives typeMismatch, and a missing data key gives keyNotFound.
  testing::expectDecodeFailures<FollowStreamRecord>({
      {R"({"direction":"toServer","packetID":1,"timestamp":0,"data":""})", Kind::dataCorrupted},
      {R"({"direction":"serverToClient","packetID":1,"timestamp":"x","data":""})",
       Kind::typeMismatch},
      {R"({"direction":"serverToClient","packetID":1,"timestamp":0,"sequenceNumber":-2,"data":""})",
       Kind::dataCorrupted},
      {R"({"direction":"serverToClient","packetID":1,"timestamp":0})", Kind::keyNotFound},
  });
}

TEST(FollowStream, RoundTripAndEquality) {
  const FollowStream stream{FollowStreamProtocol::udp,
                            PacketEndpoint{"10.0.0.1", 5353},
                            PacketEndpoint{"10.0.0.2", 53},
                            {udpRecord(), udpRecord()},
                            4,
                            0,
                            9,
                            Date{1700000001},
                            false};
  testing::expectRoundTrip(stream);
  // Changing only the second record's direction makes the streams unequal, so records are compared
  // element by element.
  auto reordered = stream;
  reordered.records[1] = FollowStreamRecord{Direction::serverToClient, 9, Date{1700000000.5},
                                            std::nullopt, Data{'h', 'i'}};
  EXPECT_NE(reordered, stream);
  // A copy must hash the same as its original.
  EXPECT_EQ(std::hash<FollowStream>{}(stream), std::hash<FollowStream>{}(FollowStream(stream)));
  // This JSON lacks a key for the trailing boolean and has empty endpoint objects; decoding must
  // fail with keyNotFound.
  testing::expectDecodeFailures<FollowStream>({
      {R"({"streamProtocol":"udp","client":{},"server":{},"records":[],"clientByteCount":0,"serverByteCount":0,"capturedThroughPacketID":0,"capturedAt":0})",
       Kind::keyNotFound},
  });
}

}  // namespace
}  // namespace vantler
