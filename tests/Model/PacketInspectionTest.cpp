/*
 * Checks the packet inspection model: detail-node trees, byte views, byte ranges, decode status
 * and load progress. Two builders, leaf and fullNode, make a minimal node and a fully populated
 * two-level tree. The tests reuse them for exact JSON, deep equality, hashing and round trips.
 * Decoding goes through decodeJSON, and the ModelTestSupport helpers check that each malformed
 * input fails with the expected DecodeError kind.
 */
#include "Vantler/Model/PacketInspection.hpp"

#include <gtest/gtest.h>

#include "ModelTestSupport.hpp"

namespace vantler {
namespace {

using Kind = DecodeError::Kind;

// Passing nullopt for the field name makes the node fall back to its id, and every other optional
// stays empty, so the node encodes only the required keys.
PacketDetailNode leaf(std::string id, PacketDetailNodeSeverity severity) {
  return PacketDetailNode(std::move(id), "Version", std::nullopt, std::nullopt, std::nullopt,
                          std::nullopt, std::nullopt, PacketDetailNodeKind::field, severity,
                          std::nullopt, std::nullopt, {});
}

PacketDetailNode fullNode() {
  // Every optional is set, and the jump target is the largest uint64 so extreme values must
  // survive encoding. The second child holds its own child, so comparisons and round trips reach
  // two levels below the root.
  return PacketDetailNode("ipv4", "IPv4", "Internet Protocol Version 4", "ip", "4", "45",
                          "ip.version == 4", PacketDetailNodeKind::layer,
                          PacketDetailNodeSeverity::warning,
                          PacketByteRange{14, 1, 0, 4, true, "frame"}, 18446744073709551615ull,
                          {leaf("ipv4.version", PacketDetailNodeSeverity::normal),
                           PacketDetailNode("w", "Bad", {}, "netloom.bad", {}, {}, {},
                                            PacketDetailNodeKind::warning,
                                            PacketDetailNodeSeverity::error, {}, {},
                                            {leaf("deep", PacketDetailNodeSeverity::info)})});
}

TEST(PacketDetailNode, FieldNameDefaultsToId) {
  EXPECT_EQ(leaf("ipv4.version", PacketDetailNodeSeverity::normal).fieldName, "ipv4.version");
  // fullNode passes an explicit field name, which wins over its id "ipv4".
  EXPECT_EQ(fullNode().fieldName, "ip");
}

TEST(PacketDetailNode, ExactJSONOfMinimalNode) {
  // Absent optionals are left out entirely, while the defaulted fieldName and the empty children
  // array are still written, in this fixed key order.
  EXPECT_EQ(encodeJSON(leaf("a", PacketDetailNodeSeverity::normal)),
            R"({"id":"a","name":"Version","fieldName":"a","kind":"field","severity":"normal","children":[]})");
}

TEST(PacketDetailNode, TreesCompareDeeply) {
  auto changed = fullNode();
  // Only the grandchild changes, so the inequality shows that comparison recurses all the way
  // down.
  changed.children[1].children[0].severity = PacketDetailNodeSeverity::error;
  EXPECT_NE(changed, fullNode());
  EXPECT_EQ(fullNode(), fullNode());
  EXPECT_EQ(std::hash<PacketDetailNode>{}(fullNode()), std::hash<PacketDetailNode>{}(fullNode()));
}

TEST(PacketDetailNode, DecodeRules) {
  const std::string minimal =
      R"({"id":"a","name":"n","fieldName":"f","kind":"field","severity":"info","children":[]})";
  const auto decoded = decodeJSON<PacketDetailNode>(minimal);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_FALSE(decoded->label || decoded->value || decoded->rawValue ||
               decoded->displayFilterExpression || decoded->byteRange ||
               decoded->jumpTargetPacketID);
  // A missing fieldName fails even though construction can default it. Raw enum values are
  // case-sensitive, children must be an array, the jump target cannot be negative, and a nested
  // byteRange must carry its own required keys.
  testing::expectDecodeFailures<PacketDetailNode>({
      {R"({"id":"a","name":"n","kind":"field","severity":"info","children":[]})", Kind::keyNotFound},
      {R"({"id":"a","name":"n","fieldName":"f","kind":"field","severity":"info"})", Kind::keyNotFound},
      {R"({"id":"a","name":"n","fieldName":"f","kind":"Field","severity":"info","children":[]})",
       Kind::dataCorrupted},
      {R"({"id":"a","name":"n","fieldName":"f","kind":"field","severity":"info","children":{}})",
       Kind::typeMismatch},
      {R"({"id":"a","name":"n","fieldName":"f","kind":"field","severity":"info","children":[],"jumpTargetPacketID":-1})",
       Kind::dataCorrupted},
      {R"({"id":"a","name":"n","fieldName":"f","kind":"field","severity":"info","children":[],"byteRange":{"offset":1}})",
       Kind::keyNotFound},
  });
}

// Builds 401 nested nodes; the decoder must refuse them with dataCorrupted rather than accept the
// whole depth.
TEST(PacketDetailNode, RefusesHostileNesting) {
  std::string deep;
  for (int i = 0; i < 400; ++i) {
    deep += R"({"id":"a","name":"n","fieldName":"f","kind":"field","severity":"info","children":[)";
  }
  deep += R"({"id":"a","name":"n","fieldName":"f","kind":"field","severity":"info","children":[]})";
  // Each of the 400 opened levels needs its children array and its object closed.
  for (int i = 0; i < 400; ++i) deep += "]}";
  const auto decoded = decodeJSON<PacketDetailNode>(deep);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().kind, Kind::dataCorrupted);
}

TEST(PacketInspection, ByteViewsDefault) {
  const SharedBytes bytes(Data(60, 0xAB));
  // Passing nullopt for the byte views yields one default view over the raw bytes, with id frame
  // and label Frame. An explicit empty list stays empty, so only nullopt triggers the default.
  const PacketInspection withDefault(1, 1, bytes, std::nullopt, {},
                                     PacketDecodeStatus{PacketDecodeStatus::Kind::complete, {}});
  ASSERT_EQ(withDefault.byteViews.size(), 1u);
  EXPECT_EQ(withDefault.byteViews[0], (PacketByteView{"frame", "Frame", bytes}));
  const PacketInspection withEmpty(1, 1, bytes, std::vector<PacketByteView>{}, {},
                                   PacketDecodeStatus{PacketDecodeStatus::Kind::complete, {}});
  EXPECT_TRUE(withEmpty.byteViews.empty());
}

// Every enum case round-trips, as do edge values: a negative first byte-range field, the largest
// uint64 packet ID and a nullopt decode-status message.
TEST(PacketInspection, RoundTrips) {
  testing::expectEveryCaseRoundTrips<TransportProtocolHint>();
  testing::expectEveryCaseRoundTrips<PacketDetailNodeKind>();
  testing::expectEveryCaseRoundTrips<PacketDetailNodeSeverity>();
  testing::expectEveryCaseRoundTrips<PacketDecodeStatus::Kind>();
  testing::expectEveryCaseRoundTrips<PacketLoadProgress::Phase>();
  testing::expectRoundTrip(fullNode());
  testing::expectRoundTrip(PacketByteRange{-3, 0, 0, 0, false, "frame"});
  testing::expectRoundTrip(PacketDecodeStatus{PacketDecodeStatus::Kind::malformed, "Short."});
  testing::expectRoundTrip(PacketInspection(
      18446744073709551615ull, 2, SharedBytes(Data{0, 1, 2, 255}), std::nullopt, {fullNode()},
      PacketDecodeStatus{PacketDecodeStatus::Kind::partial, std::nullopt}));
  testing::expectRoundTrip(PacketLoadProgress{PacketLoadProgress::Phase::loading, -1, 5, {}, true,
                                              "Loading."});
  testing::expectRoundTrip(PacketLoadProgress::idle());
  // Raw enum values are lowercase and matched case-sensitively.
  EXPECT_FALSE(fromRaw<TransportProtocolHint>("TCP").has_value());
  EXPECT_EQ(fromRaw<TransportProtocolHint>("tcp"), TransportProtocolHint::tcp);
}

TEST(PacketInspection, BytesEncodeAsBase64) {
  const PacketByteView view{"frame", "Frame", SharedBytes(Data{0x00, 0xFF, 0x10})};
  // The three bytes form one whole base64 group, so they encode to four characters with no
  // padding.
  EXPECT_EQ(encodeJSON(view), R"({"id":"frame","label":"Frame","bytes":"AP8Q"})");
  // All three are rejected: a length that is not a multiple of four, padding that leaves non-zero
  // leftover bits, and a JSON array in place of a string.
  testing::expectDecodeFailures<PacketByteView>({
      {R"({"id":"f","label":"F","bytes":"AP8"})", Kind::dataCorrupted},
      {R"({"id":"f","label":"F","bytes":"AP9="})", Kind::dataCorrupted},
      {R"({"id":"f","label":"F","bytes":[0,255]})", Kind::typeMismatch},
  });
  // The keys given are not the full required set, so decoding reports keyNotFound.
  testing::expectDecodeFailures<PacketInspection>({
      {R"({"packetID":1,"packetNumber":1,"rawBytes":"","detailNodes":[],"decodeStatus":{"kind":"complete"}})",
       Kind::keyNotFound},
  });
}

TEST(PacketLoadProgress, FractionCompleted) {
  struct Case {
    std::optional<std::uint64_t> processed, total;
    std::optional<double> expected;
  };
  // 50 of 100 gives 0.5 and 150 of 100 is clamped to 1.0. A zero total gives nullopt instead of
  // dividing by zero, and a missing count or total also gives nullopt.
  const Case cases[] = {{50, 100, 0.5}, {150, 100, 1.0}, {0, 100, 0.0},
                        {5, 0, std::nullopt}, {std::nullopt, 100, std::nullopt},
                        {5, std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    const PacketLoadProgress p{PacketLoadProgress::Phase::loading, 0, c.processed, c.total, false,
                               ""};
    EXPECT_EQ(p.fractionCompleted(), c.expected);
  }
  EXPECT_EQ(PacketLoadProgress::idle(),
            (PacketLoadProgress{PacketLoadProgress::Phase::idle, 0, std::nullopt, std::nullopt,
                                false, "No offline capture is loading."}));
  // upperBound adds the first two fields: 14 + 20 = 34.
  EXPECT_EQ((PacketByteRange{14, 20, 0, 0, false, "frame"}).upperBound(), 34);
}

}  // namespace
}  // namespace vantler
