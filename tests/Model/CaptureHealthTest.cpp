/*
 * Checks the JSON form and equality of the capture health snapshot and the capture document
 * metadata. Each test goes through encodeJSON and decodeJSON and uses the shared helpers to assert
 * round trips and the DecodeError kind that each bad input produces.
 */
#include "Vantler/Model/CaptureHealth.hpp"

#include <gtest/gtest.h>

#include "ModelTestSupport.hpp"

namespace vantler {
namespace {

using Kind = DecodeError::Kind;

// The empty snapshot always writes attachedInterfaceIDs as an empty array, but decoding also takes
// the key missing or null as that same empty list. The four counters are required, and a negative,
// fractional or too-large counter is dataCorrupted rather than typeMismatch.
TEST(CaptureHealthSnapshot, EmptyJSON) {
  EXPECT_EQ(encodeJSON(CaptureHealthSnapshot::empty()),
            R"({"packetsReceived":0,"packetsDropped":0,"packetsDroppedByInterface":0,"packetsObserved":0,"attachedInterfaceIDs":[]})");
  const std::string counters =
      R"({"packetsReceived":0,"packetsDropped":0,"packetsDroppedByInterface":0,"packetsObserved":0)";
  EXPECT_EQ(decodeJSON<CaptureHealthSnapshot>(counters + "}"), CaptureHealthSnapshot::empty());
  EXPECT_EQ(decodeJSON<CaptureHealthSnapshot>(counters + R"(,"attachedInterfaceIDs":null})"),
            CaptureHealthSnapshot::empty());
  testing::expectDecodeFailures<CaptureHealthSnapshot>({
      {counters + R"(,"attachedInterfaceIDs":"en1"})", Kind::typeMismatch},
      {counters + R"(,"attachedInterfaceIDs":[1]})", Kind::typeMismatch},
      {R"({"packetsReceived":0,"packetsDropped":0,"packetsDroppedByInterface":0})",
       Kind::keyNotFound},
      {R"({"packetsReceived":-1,"packetsDropped":0,"packetsDroppedByInterface":0,"packetsObserved":0})",
       Kind::dataCorrupted},
      {R"({"packetsReceived":1.5,"packetsDropped":0,"packetsDroppedByInterface":0,"packetsObserved":0})",
       Kind::dataCorrupted},
      {R"({"packetsReceived":18446744073709551616,"packetsDropped":0,"packetsDroppedByInterface":0,"packetsObserved":0})",
       Kind::dataCorrupted},
  });
}

TEST(CaptureHealthSnapshot, RoundTripsAndCompares) {
  const CaptureHealthSnapshot full{18446744073709551615ull, 1, 2, 3, Date{1700000000.125},
                                   "Capturing.", {"en1", "stream-1"}};
  testing::expectRoundTrip(full);
  // The largest 64-bit unsigned value must appear with all its digits, so the counter keeps full
  // precision on the way out.
  EXPECT_NE(encodeJSON(full).find("18446744073709551615"), std::string::npos);
  // Equality compares the interface list in order and the timestamp, so a swapped list or a date
  // 0.875 s later both compare unequal.
  auto swapped = full;
  std::swap(swapped.attachedInterfaceIDs[0], swapped.attachedInterfaceIDs[1]);
  EXPECT_NE(swapped, full);
  auto later = full;
  later.lastUpdated = Date{1700000001};
  EXPECT_NE(later, full);
}

// Only format is required, and the four optional strings are left out of the output when absent.
// The format raw value is case-sensitive, and an absent string is not equal to an empty one.
TEST(CaptureDocumentMetadata, JSON) {
  const auto decoded = decodeJSON<CaptureDocumentMetadata>(R"({"format":"pcap"})");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, (CaptureDocumentMetadata{CaptureFileFormat::pcap, {}, {}, {}, {}}));
  EXPECT_EQ(encodeJSON(*decoded), R"({"format":"pcap"})");
  testing::expectRoundTrip(
      CaptureDocumentMetadata{CaptureFileFormat::pcapng, "Linux", "x86_64", "Netloom", "c"});
  testing::expectDecodeFailures<CaptureDocumentMetadata>({
      {R"({"operatingSystem":"Linux"})", Kind::keyNotFound},
      {R"({"format":"PCAP"})", Kind::dataCorrupted},
  });
  EXPECT_NE((CaptureDocumentMetadata{CaptureFileFormat::pcap, {}, {}, {}, std::nullopt}),
            (CaptureDocumentMetadata{CaptureFileFormat::pcap, {}, {}, {}, ""}));
}

}  // namespace
}  // namespace vantler
