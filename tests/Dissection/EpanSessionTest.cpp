/*
 * Tests creating a WiresharkEpanSession and using it. A first pass observes packets, their
 * stream-index entries and second-pass summaries are checked against tshark, and a session with no
 * first pass reports a TLS server name. Further tests cover the disabled backend, a configuration
 * directory that cannot be created, a busy libwireshark, and packets without bytes. The last tests
 * cover how a NativePacketRecord becomes the C packet context: lengths, empty texts, timestamp
 * conversion and its fallback, and how the marshalling helpers hand the context to a body.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "Vantler/Dissection/WiresharkEpanSession.hpp"
#include "Vantler/Dissection/WiresharkPacketContextFill.hpp"
#include "Vantler/Engine/PacketContextMarshalling.hpp"
#include "tests/Dissection/DissectionTestSupport.hpp"

namespace netloom::test {
namespace {

using vantler::WiresharkEpanSession;
using vantler::WiresharkEpanSessionKind;
using vantler::WiresharkRuntimeConfiguration;

WiresharkRuntimeConfiguration testConfiguration() {
  // create builds Netloom/settings/Wireshark beneath this base, as the test checks right after
  // creating the session.
  return {configurationDirectory() + "/support"};
}

std::shared_ptr<vantler::WiresharkCriticalExceptionLogger> testLogger() {
  return std::make_shared<vantler::WiresharkCriticalExceptionLogger>(
      configurationDirectory() + "/support", vantler::BundleInfo{}, "test", "test",
      [] { return vantler::Date{0}; });
}

TEST(EpanSession, ObserveThenSummariseMatchesTshark) {
  auto session = WiresharkEpanSession::create(false, WiresharkEpanSessionKind::ordinary,
                                              testLogger(), testConfiguration());
  ASSERT_TRUE(session.has_value()) << session.error().localizedDescription;
  EXPECT_TRUE(std::filesystem::is_directory(configurationDirectory() +
                                            "/support/Netloom/settings/Wireshark"));
  const auto packets = readFixture("dns-udp.pcap");
  const auto oracle = tsharkRows("dns-udp.pcap", "-2 -n");
  std::vector<vantler::WiresharkStreamIndexEntry> entries;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    // Identifiers start at 500, so entry i is expected to name packet 500 + i.
    auto observed = (*session)->observePacket(recordFor(packets[i], 500 + i));
    ASSERT_TRUE(observed.has_value()) << observed.error().localizedDescription;
    // observePacket returns the stream-index entries for that packet; for this fixture each packet
    // yields exactly one.
    entries.insert(entries.end(), observed->begin(), observed->end());
  }
  ASSERT_TRUE((*session)->finishFirstPass().has_value());
  ASSERT_EQ(entries.size(), packets.size());
  // Stream numbers count separately per protocol: the first packet is UDP stream 0 and the third
  // is TCP stream 0.
  EXPECT_EQ(entries[0],
            (vantler::WiresharkStreamIndexEntry{500, {vantler::FollowStreamProtocol::udp, 0}}));
  EXPECT_EQ(entries[2],
            (vantler::WiresharkStreamIndexEntry{502, {vantler::FollowStreamProtocol::tcp, 0}}));
  for (std::size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE("packet " + std::to_string(i + 1));
    // Summaries are taken after finishFirstPass, matching tshark's two-pass run with -2.
    const auto summary = (*session)->summarizePacket(recordFor(packets[i], 500 + i));
    ASSERT_TRUE(summary.has_value()) << summary.error().localizedDescription;
    EXPECT_EQ(summary->protocol, oracle[i].protocol);
    EXPECT_EQ(summary->info, oracle[i].info);
    EXPECT_FALSE(summary->serverName.has_value());
  }
  // A separate session summarises a TLS packet with no first pass at all and still reports the
  // server name.
  auto other = WiresharkEpanSession::create(false, WiresharkEpanSessionKind::ordinary, testLogger(),
                                            testConfiguration());
  ASSERT_TRUE(other.has_value());
  const auto tls = readFixture("tls.pcap");
  auto hello = (*other)->summarizePacket(recordFor(tls[3], 900));
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->serverName, "fixture.netloom.test");
}

TEST(EpanSession, DisabledSessionFailsWithTheDisabledReason) {
  // Passing true as the first argument disables the backend, so create fails as unavailable for
  // any session kind.
  auto session = WiresharkEpanSession::create(true, WiresharkEpanSessionKind::liveCapture,
                                              testLogger(), testConfiguration());
  ASSERT_FALSE(session.has_value());
  EXPECT_TRUE(vantler::isNativeBridgeError(session.error(),
                                           vantler::NativeBridgeErrorKind::unavailable));
  EXPECT_EQ(session.error().localizedDescription,
            "Wireshark libwireshark backend is disabled for this capture.");
}

TEST(EpanSession, UncreatableConfigurationDirectoryIsReported) {
  const std::filesystem::path base = configurationDirectory() + "/blocked-settings";
  std::filesystem::create_directories(base);
  // A regular file named Netloom takes the place of a needed directory, so create fails with an
  // error of another kind whose message says the directory could not be created.
  std::ofstream(base / "Netloom") << "not a directory";
  auto session =
      WiresharkEpanSession::create(false, WiresharkEpanSessionKind::ordinary, testLogger(), {base});
  ASSERT_FALSE(session.has_value());
  EXPECT_FALSE(vantler::isNativeBridgeError(session.error(),
                                            vantler::NativeBridgeErrorKind::unavailable));
  EXPECT_NE(session.error().localizedDescription.find("could not be created"), std::string::npos);
}

TEST(EpanSession, FailuresBecomeBridgeErrors) {
  // The live session is created first and holds libwireshark; the ordinary session is still
  // created, but its observation is refused as busy.
  auto live = WiresharkEpanSession::create(false, WiresharkEpanSessionKind::liveCapture,
                                           testLogger(), testConfiguration());
  ASSERT_TRUE(live.has_value());
  auto offline = WiresharkEpanSession::create(false, WiresharkEpanSessionKind::ordinary,
                                              testLogger(), testConfiguration());
  ASSERT_TRUE(offline.has_value()) << "an available runtime creates the wrapper even when busy";
  const auto packet = recordFor(readFixture("http.pcap")[0], 1);
  const auto busy = (*offline)->observePacket(packet);
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(vantler::isNativeBridgeError(busy.error(),
                                           vantler::NativeBridgeErrorKind::unavailable));
  EXPECT_EQ(busy.error().localizedDescription,
            "Wireshark is busy with another capture; this packet uses the built-in fallback "
            "dissector.");
  auto empty = packet;
  empty.rawBytes = {};
  // A record without raw bytes is refused before dissection starts, with its own message.
  const auto refused = (*live)->summarizePacket(empty);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().localizedDescription,
            "Packet raw bytes are missing or have invalid lengths for Wireshark dissection.");
}

TEST(PacketContextFill, RecordFieldsReachTheContext) {
  vantler::NativePacketRecord record;
  record.identifier = 9;
  record.rawBytes = vantler::SharedBytes(std::vector<std::uint8_t>{1, 2, 3});
  record.originalLength = 2;
  record.interfaceName = "";
  record.interfaceDescription = "desc";
  record.packetFlags = 5;
  record.pcapNGTimestampRawValue = 1'500'000'000'123'456'789ull;
  record.pcapNGTimestampResolution = 9;
  record.timestamp = vantler::Date{1.5};
  const auto context = vantler::packetContextFromRecord(record);
  // The captured length comes from the raw bytes, 3 here, and the smaller original length of 2 is
  // raised to 3.
  EXPECT_EQ(context.capturedLength, 3u);
  EXPECT_EQ(context.originalLength, 3u) << "never below the captured length";
  EXPECT_EQ(context.interfaceName, nullptr) << "empty texts arrive as NULL";
  EXPECT_STREQ(context.interfaceDescription, "desc");
  EXPECT_TRUE(context.hasPacketFlags);
  EXPECT_EQ(context.packetFlags, 5u);
  EXPECT_EQ(context.timestampSeconds, 1'500'000'000);
  // Resolution 9 means 10^9 ticks per second: 1,500,000,000,123,456,789 splits into 1,500,000,000
  // seconds and 123,456,789 nanoseconds.
  EXPECT_EQ(context.timestampNanoseconds, 123'456'789u);
  EXPECT_EQ(context.timestampPrecision, 9u);

  record.pcapNGTimestampResolution = 20;  // 10^20 per second cannot be represented
  record.rawBytes = {};
  record.originalLength = -4;
  const auto fallback = vantler::packetContextFromRecord(record);
  // With a resolution it cannot use, the context falls back to the Date of 1.5 seconds, giving 1 s
  // and 500,000,000 ns at precision 6.
  EXPECT_EQ(fallback.timestampSeconds, 1);
  EXPECT_EQ(fallback.timestampNanoseconds, 500'000'000u);
  EXPECT_EQ(fallback.timestampPrecision, 6u);
  // A negative original length becomes 0, and empty bytes give a captured length of 0.
  EXPECT_EQ(fallback.originalLength, 0u);
  EXPECT_EQ(fallback.capturedLength, 0u);
}

}  // namespace
}  // namespace netloom::test

namespace netloom::test {
namespace {

TEST(PacketContextMarshalling, BodyResultAndErrorsPassThrough) {
  const auto record = recordFor(readFixture("http.pcap")[0], 77);
  // makeSession gives a raw bridge session handle, used here directly through the C functions.
  auto session = makeSession();
  // The helper builds the context, calls the body with it, and returns the body's result as its
  // own.
  const bool observed = vantler::withPacketContextForObservation(
      record, [&](const NetloomWiresharkPacketContext* context) {
        EXPECT_EQ(context->packetIdentifier, 77u);
        EXPECT_EQ(context->bytes, record.rawBytes.data()) << "the bytes are borrowed, not copied";
        return NetloomWiresharkSessionObservePacket(session.get(), context);
      });
  EXPECT_TRUE(observed);
  // An exception thrown by the body passes through the summary helper unchanged.
  EXPECT_THROW(
      vantler::withPacketContextForSummary(record,
                                           [](const NetloomWiresharkPacketContext*) -> int {
                                             throw std::runtime_error("body failed");
                                           }),
      std::runtime_error);
}

}  // namespace
}  // namespace netloom::test
