/*
 * Tests the capture interface summary: which interfaces count as selectable, which keys decoding
 * requires or lets default, and how equality treats floating-point and ordered fields. The summary
 * helper builds a fully populated en0 record that varies only in availability and the canCapture
 * flag. kMinimal is the smallest JSON the decoder accepts, with every optional key left out.
 */
#include "Vantler/Model/CaptureInterface.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "ModelTestSupport.hpp"

namespace vantler {
namespace {

using Kind = DecodeError::Kind;
using Availability = CaptureInterfaceAvailability;

CaptureInterfaceSummary summary(Availability availability, bool canCapture) {
  return CaptureInterfaceSummary{
      "en0", "en0", "Wi-Fi (en0)", "Wi-Fi (en0)", std::nullopt, false,
      {{NetworkAddressFamily::ipv4, "192.168.1.2"}, {NetworkAddressFamily::ipv6, "fe80::1"}},
      CaptureLinkType::ethernet, availability, std::nullopt,
      CaptureInterfaceActivityPreview{12.5, Date{1700000000.25}},
      CaptureInterfaceCapabilities{canCapture, true, true, true}};
}

// The keys are in the encoder's own order, which lets the encoded form of the decoded value match
// this text exactly.
const std::string kMinimal =
    R"({"id":"lo0","technicalName":"lo0","displayName":"Loopback","isLoopback":true,)"
    R"("addresses":[],"linkType":"loopback","availability":"available","activityPreview":{},)"
    R"("capabilities":{"canCapture":true,"supportsPromiscuousMode":false,)"
    R"("requiresBPFPermissionSetup":true,"providesMacOSMetadata":true}})";

// Only an available interface whose capabilities allow capture is selectable; every other
// availability fails even with canCapture true.
TEST(CaptureInterfaceSummary, Selectability) {
  EXPECT_TRUE(summary(Availability::available, true).isSelectable());
  EXPECT_FALSE(summary(Availability::available, false).isSelectable());
  for (const auto a : {Availability::hidden, Availability::unavailable, Availability::unsupported}) {
    EXPECT_FALSE(summary(a, true).isSelectable()) << a;
  }
}

TEST(CaptureInterfaceSummary, OptionalKeysAndRoundTrip) {
  const auto decoded = decodeJSON<CaptureInterfaceSummary>(kMinimal);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().description();
  EXPECT_FALSE(decoded->friendlyName || decoded->interfaceDescription ||
               decoded->availabilityReason);
  EXPECT_TRUE(decoded->addresses.empty());
  EXPECT_EQ(decoded->activityPreview, (CaptureInterfaceActivityPreview{}));
  EXPECT_EQ(encodeJSON(*decoded), kMinimal);
  testing::expectRoundTrip(summary(Availability::unsupported, true));
  EXPECT_EQ(encodeJSON(CaptureInterfaceActivityPreview{}), "{}");
}

TEST(CaptureInterfaceSummary, DecodeFailures) {
  // Cuts one key, its value and the following comma out of kMinimal. end is the closing quote of a
  // string value, or the brace of the empty activityPreview object, and the extra 2 covers that
  // character and the comma.
  const auto without = [](const std::string& key) {
    auto text = kMinimal;
    const auto at = text.find("\"" + key + "\"");
    const auto end = text.find(key == "activityPreview" ? "}," : "\",", at);
    return text.erase(at, end + 2 - at);
  };
  testing::expectDecodeFailures<CaptureInterfaceSummary>({
      {R"({"id":"x"})", Kind::keyNotFound},
      {without("activityPreview"), Kind::keyNotFound},
  });
  auto noAddresses = kMinimal;
  // 15 is the length of the addresses key, its empty array and the comma, so the array is required
  // even when it is empty.
  noAddresses.replace(noAddresses.find(R"("addresses":[],)"), 15, "");
  auto stringLoopback = kMinimal;
  // The first "true" in kMinimal is the isLoopback value, and quoting it shows that a string is
  // not accepted for a bool.
  stringLoopback.replace(stringLoopback.find("true"), 4, "\"true\"");
  testing::expectDecodeFailures<CaptureInterfaceSummary>({
      {noAddresses, Kind::keyNotFound},
      {stringLoopback, Kind::typeMismatch},
  });
  // All four capability flags are required; dropping only providesMacOSMetadata is enough to fail.
  testing::expectDecodeFailures<CaptureInterfaceCapabilities>({
      {R"({"canCapture":true,"supportsPromiscuousMode":false,"requiresBPFPermissionSetup":true})",
       Kind::keyNotFound},
  });
  // Address family raw values are case-sensitive: linkLayer decodes, LinkLayer is dataCorrupted.
  EXPECT_TRUE(decodeJSON<CaptureInterfaceAddress>(R"({"family":"linkLayer","value":"aa:bb"})"));
  testing::expectDecodeFailures<CaptureInterfaceAddress>({
      {R"({"family":"LinkLayer","value":"aa:bb"})", Kind::dataCorrupted},
  });
  // 1e999 overflows a double, and the parser rejects it as invalidJSON before any type check is
  // made.
  testing::expectDecodeFailures<CaptureInterfaceActivityPreview>({
      {R"({"packetsPerSecond":"fast"})", Kind::typeMismatch},
      {R"({"packetsPerSecond":1e999})", Kind::invalidJSON},
  });
}

TEST(CaptureInterfaceSummary, EqualityRules) {
  // Equality follows floating-point comparison: 0.0 and -0.0 are equal and must hash alike, while
  // NaN never equals itself.
  const CaptureInterfaceActivityPreview zero{0.0, std::nullopt};
  const CaptureInterfaceActivityPreview negativeZero{-0.0, std::nullopt};
  EXPECT_EQ(zero, negativeZero);
  EXPECT_EQ(std::hash<CaptureInterfaceActivityPreview>{}(zero),
            std::hash<CaptureInterfaceActivityPreview>{}(negativeZero));
  const CaptureInterfaceActivityPreview nan{std::nan(""), std::nullopt};
  EXPECT_NE(nan, nan);
  // Address order and the availability reason both take part in equality.
  auto swapped = summary(Availability::available, true);
  std::swap(swapped.addresses[0], swapped.addresses[1]);
  EXPECT_NE(swapped, summary(Availability::available, true));
  auto otherReason = summary(Availability::available, true);
  otherReason.availabilityReason = "The interface is currently down.";
  EXPECT_NE(otherReason, summary(Availability::available, true));
}

}  // namespace
}  // namespace vantler
