/*
 * Tests native bridge errors and their mapping to core errors. The factory fills a fixed domain, a
 * numeric code and the message. isNativeBridgeError matches the domain and kind.
 * coreErrorFromBridgeError maps each bridge kind to a core code, uses the caller's fallback for
 * unmapped kinds and foreign domains, and passes core errors through unchanged.
 */
#include "Vantler/Model/NativeBridgeError.hpp"

#include <gtest/gtest.h>

namespace vantler {
namespace {

using Code = NetloomCoreError::Code;
using Kind = NativeBridgeErrorKind;

TEST(NativeBridgeError, Factory) {
  const auto error =
      makeNativeBridgeError(Kind::unavailable, "Wireshark libwireshark backend is unavailable.");
  EXPECT_EQ(error.domain, "com.quillnet.netloom.NativeBridge");
  // The code is 1000 plus the kind's position: unavailable is kind 12, giving 1012, and
  // writeFailed (8) later shows as 1008.
  EXPECT_EQ(error.code, 1012);
  EXPECT_EQ(error.localizedDescription, "Wireshark libwireshark backend is unavailable.");
  EXPECT_TRUE(isNativeBridgeError(error, Kind::unavailable));
  EXPECT_FALSE(isNativeBridgeError(error, Kind::criticalException));
}

TEST(NativeBridgeError, MapsKindsBackToCoreCodes) {
  struct Case {
    std::uint8_t kind;
    Code expected;
  };
  // The fallback is what kinds 0, 2 and 14 yield: 0 and 2 have no mapping, and 14 is past the last
  // kind.
  const Code fallback = Code::writerFailure;
  // Kinds that nothing raises have no name; their numbers map all the same.
  const Case cases[] = {
      {Kind::interfaceEnumerationFailed, fallback},
      {1, Code::unsupportedInterface},
      {2, fallback},
      {Kind::unusableSource, Code::liveSessionStartFailed},
      {4, Code::liveSessionControlFailed},
      {5, Code::liveSessionControlFailed},
      {Kind::captureFailed, Code::liveSessionControlFailed},
      {Kind::notAvailable, Code::offlineFileOpenFailed},
      {Kind::writeFailed, Code::offlineFileSaveFailed},
      {9, Code::invalidCaptureOptions},
      {Kind::filterRejected, Code::invalidCaptureFilter},
      {Kind::cancelled, Code::operationCancelled},
      {Kind::unavailable, Code::unavailableFeature},
      {Kind::criticalException, Code::unavailableFeature},
      {14, fallback},
  };
  for (const auto& c : cases) {
    // c.kind is a raw uint8, so the factory also takes numbers that have no named kind.
    const auto mapped = coreErrorFromBridgeError(makeNativeBridgeError(c.kind, "Sentence."), fallback);
    EXPECT_EQ(mapped, (NetloomCoreError{c.expected, "Sentence."})) << int(c.kind);
  }
  const auto notAvailable = makeNativeBridgeError(Kind::notAvailable, "x");
  // A mapped kind wins over the fallback even when the caller passes a different fallback.
  EXPECT_EQ(coreErrorFromBridgeError(notAvailable, Code::unavailableFeature).code,
            Code::offlineFileOpenFailed);
  // interfaceEnumerationFailed maps to whatever fallback is passed, so the caller picks its core
  // code.
  EXPECT_EQ(coreErrorFromBridgeError(
                makeNativeBridgeError(Kind::interfaceEnumerationFailed,
                                      "Netloom could not enumerate network interfaces."),
                Code::interfaceDiscoveryFailed),
            (NetloomCoreError{Code::interfaceDiscoveryFailed,
                              "Netloom could not enumerate network interfaces."}));
}

TEST(NativeBridgeError, CoreErrorsPassUnchanged) {
  const NetloomCoreError core{Code::invalidCaptureOptions, "Bad."};
  EXPECT_EQ(coreErrorFromBridgeError(FrameworkError{core}, Code::unavailableFeature), core);
}

TEST(NativeBridgeError, ForeignDomainTakesTheDefault) {
  // 1007 is a bridge code number, but the domain is foreign, so the fallback code applies and only
  // the message carries over.
  const NativeBridgeError foreign{"NSPOSIXErrorDomain", 1007, "Operation failed."};
  EXPECT_EQ(coreErrorFromBridgeError(foreign, Code::liveSessionStartFailed),
            (NetloomCoreError{Code::liveSessionStartFailed, "Operation failed."}));
}

TEST(NativeBridgeError, EmptyDescriptionFallsBackToTextualForm) {
  // An empty description makes the message the error's textual form: the domain, code 1008 and a
  // quoted "(null)".
  const auto mapped =
      coreErrorFromBridgeError(makeNativeBridgeError(Kind::writeFailed, ""), Code::writerFailure);
  EXPECT_EQ(mapped.code, Code::offlineFileSaveFailed);
  EXPECT_EQ(mapped.message,
            "Error Domain=com.quillnet.netloom.NativeBridge Code=1008 \"(null)\"");
}

}  // namespace
}  // namespace vantler
