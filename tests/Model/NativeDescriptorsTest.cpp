/*
 * Checks that native enumerations convert to and from raw integers by case position. It also
 * checks that each one lines up, case for case, with its public named enumeration, since
 * conversions between the two go by position.
 */
#include "Vantler/Model/NativeDescriptors.hpp"

#include <gtest/gtest.h>

#include "Vantler/Model/CaptureEnums.hpp"

namespace vantler {
namespace {

TEST(NativeEnums, RawValuesArePositions) {
  // Link type has cases 0 to 3, so 3 is the last valid value, and 4 or any negative value gives
  // nullopt.
  EXPECT_EQ(nativeFromRaw<VNTLNativeLinkType>(3), VNTLNativeLinkType::unknown);
  EXPECT_FALSE(nativeFromRaw<VNTLNativeLinkType>(4).has_value());
  EXPECT_FALSE(nativeFromRaw<VNTLNativeLinkType>(-1).has_value());
  // The transport hint has 13 cases, 0 to 12, and phases have 7, 0 to 6.
  EXPECT_EQ(nativeFromRaw<VNTLNativeTransportHint>(12), VNTLNativeTransportHint::unknown);
  EXPECT_FALSE(nativeFromRaw<VNTLNativeTransportHint>(13).has_value());
  EXPECT_EQ(nativeFromRaw<VNTLNativeLiveSessionPhase>(6), VNTLNativeLiveSessionPhase::failed);
  EXPECT_FALSE(nativeFromRaw<VNTLNativeLiveSessionPhase>(7).has_value());
  EXPECT_EQ(nativeRawValue(VNTLNativeDecodeStatusKind::unsupported), 3);
}

// The conversions go by position: each native enumeration must line up with its public one.
template <NativeEnum N, NamedEnum P>
void expectMirrors(std::initializer_list<std::string_view> nativeNames) {
  const auto publicCases = allCases<P>();
  // The counts must match first, or indexing publicCases by position below could run past its end.
  ASSERT_EQ(static_cast<std::size_t>(nativeCaseCount<N>), publicCases.size());
  std::size_t i = 0;
  // The i-th expected name is checked against the i-th public case, and the native value at the
  // same position must exist.
  for (const auto name : nativeNames) {
    EXPECT_EQ(rawValue(publicCases[i]), name);
    EXPECT_TRUE(nativeFromRaw<N>(static_cast<std::int64_t>(i)).has_value());
    ++i;
  }
}

TEST(NativeEnums, MirrorPublicEnumerations) {
  expectMirrors<VNTLNativeAddressFamily, NetworkAddressFamily>(
      {"ipv4", "ipv6", "linkLayer", "unknown"});
  expectMirrors<VNTLNativeInterfaceAvailability, CaptureInterfaceAvailability>(
      {"available", "hidden", "unavailable", "unsupported"});
  expectMirrors<VNTLNativeLinkType, CaptureLinkType>({"ethernet", "loopback", "raw", "unknown"});
  expectMirrors<VNTLNativeDecodeStatusKind, PacketDecodeStatus::Kind>(
      {"complete", "partial", "malformed", "unsupported"});
  expectMirrors<VNTLNativeTransportHint, TransportProtocolHint>(
      {"ethernet", "arp", "ipv4", "ipv6", "icmp", "tcp", "udp", "dns", "http1", "tls",
       "websocket", "payload", "unknown"});
  expectMirrors<VNTLNativeLiveSessionPhase, LiveCaptureSessionPhase>(
      {"ready", "starting", "running", "paused", "stopping", "stopped", "failed"});
}

}  // namespace
}  // namespace vantler
