#include "Vantler/Model/NativeBridgeError.hpp"

#include <gtest/gtest.h>

namespace vantler {
namespace {

using Code = NetloomCoreError::Code;

TEST(NativeBridgeError, Factory) {
  const auto error = makeNativeBridgeError(12, "Wireshark libwireshark backend is unavailable.");
  EXPECT_EQ(error.domain, "com.quillnet.netloom.NativeBridge");
  EXPECT_EQ(error.code, 1012);
  EXPECT_EQ(error.localizedDescription, "Wireshark libwireshark backend is unavailable.");
  EXPECT_TRUE(isNativeBridgeError(error, 12));
  EXPECT_FALSE(isNativeBridgeError(error, 13));
}

TEST(NativeBridgeError, MapsKindsBackToCoreCodes) {
  struct Case {
    std::uint8_t kind;
    Code expected;
  };
  const Code fallback = Code::writerFailure;
  const Case cases[] = {
      {0, fallback},
      {1, Code::unsupportedInterface},
      {2, fallback},
      {3, Code::liveSessionStartFailed},
      {4, Code::liveSessionControlFailed},
      {5, Code::liveSessionControlFailed},
      {6, Code::liveSessionControlFailed},
      {7, Code::offlineFileOpenFailed},
      {8, Code::offlineFileSaveFailed},
      {9, Code::invalidCaptureOptions},
      {10, Code::invalidCaptureFilter},
      {11, Code::operationCancelled},
      {12, Code::unavailableFeature},
      {13, Code::unavailableFeature},
      {14, fallback},
  };
  for (const auto& c : cases) {
    const auto mapped = coreErrorFromBridgeError(makeNativeBridgeError(c.kind, "Sentence."), fallback);
    EXPECT_EQ(mapped, (NetloomCoreError{c.expected, "Sentence."})) << int(c.kind);
  }
  EXPECT_EQ(coreErrorFromBridgeError(makeNativeBridgeError(7, "x"), Code::unavailableFeature).code,
            Code::offlineFileOpenFailed);
  EXPECT_EQ(coreErrorFromBridgeError(
                makeNativeBridgeError(0, "Netloom could not enumerate network interfaces."),
                Code::interfaceDiscoveryFailed),
            (NetloomCoreError{Code::interfaceDiscoveryFailed,
                              "Netloom could not enumerate network interfaces."}));
}

TEST(NativeBridgeError, CoreErrorsPassUnchanged) {
  const NetloomCoreError core{Code::invalidCaptureOptions, "Bad."};
  EXPECT_EQ(coreErrorFromBridgeError(FrameworkError{core}, Code::unavailableFeature), core);
}

TEST(NativeBridgeError, ForeignDomainTakesTheDefault) {
  const NativeBridgeError foreign{"NSPOSIXErrorDomain", 1007, "Operation failed."};
  EXPECT_EQ(coreErrorFromBridgeError(foreign, Code::liveSessionStartFailed),
            (NetloomCoreError{Code::liveSessionStartFailed, "Operation failed."}));
}

TEST(NativeBridgeError, EmptyDescriptionFallsBackToTextualForm) {
  const auto mapped = coreErrorFromBridgeError(makeNativeBridgeError(8, ""), Code::writerFailure);
  EXPECT_EQ(mapped.code, Code::offlineFileSaveFailed);
  EXPECT_EQ(mapped.message,
            "Error Domain=com.quillnet.netloom.NativeBridge Code=1008 \"(null)\"");
}

}  // namespace
}  // namespace vantler
