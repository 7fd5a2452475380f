/*
 * Tests following TCP and UDP streams through WiresharkEpanSession on fixture captures.
 * observedSession feeds every record to observePacket and ends the first pass. snapshotOf turns
 * the stream's candidate identifiers back into records, and followStream is called with the
 * selected record, that snapshot, limits, counts and optional progress and cancel callbacks.
 * Results are compared with tshark's follow output; other tests pin down the progress cadence, UDP
 * records without sequence numbers, and each error kind with its exact message. A tap registered
 * by the test raises a bounds error to drive the critical-exception path, which leaves the session
 * unable to follow.
 */
#include <gtest/gtest.h>

#include <epan/exceptions.h>
#include <epan/tap.h>

#include <fstream>
#include <functional>

#include "Vantler/Dissection/WiresharkEpanSession.hpp"
#include "Vantler/Dissection/WiresharkInternal.hpp"
#include "tests/Dissection/FollowTestSupport.hpp"

namespace netloom::test {
namespace {

using Kind = vantler::NativeBridgeErrorKind;
using vantler::FollowStreamDirection;
using vantler::FollowStreamLimits;
using vantler::FollowStreamProgress;
using vantler::FollowStreamProtocol;
using vantler::NativePacketRecord;
using vantler::WiresharkEpanSession;

// Every session here uses this base directory, and ErrorKinds reads the critical-exception log
// back from under it.
std::filesystem::path followBase() { return configurationDirectory() + "/follow-wrapper"; }

// Failures inside are non-fatal expectations; only a failed create returns nullptr, so callers
// must still check the pointer before using it.
std::shared_ptr<WiresharkEpanSession> observedSession(const std::vector<NativePacketRecord>& records) {
  // The logger's clock always returns Date{0}, so logged entries carry a fixed time.
  auto logger = std::make_shared<vantler::WiresharkCriticalExceptionLogger>(
      followBase(), vantler::BundleInfo{}, "test", "test", [] { return vantler::Date{0}; });
  auto session = WiresharkEpanSession::create(false, vantler::WiresharkEpanSessionKind::ordinary,
                                              logger, {followBase()});
  EXPECT_TRUE(session.has_value());
  if (!session) return nullptr;
  for (const auto& record : records) EXPECT_TRUE((*session)->observePacket(record).has_value());
  EXPECT_TRUE((*session)->finishFirstPass().has_value());
  return *session;
}

// The fixture's packets with identifiers 7000 + frame.
std::vector<NativePacketRecord> recordsOf(const std::string& name) {
  std::vector<NativePacketRecord> records;
  const auto packets = readFixture(name);
  for (std::size_t i = 0; i < packets.size(); ++i)
    records.push_back(recordFor(packets[i], 7001 + i));
  return records;
}

// The stream snapshot the engine would pass: the candidates' records in capture order.
std::vector<NativePacketRecord> snapshotOf(WiresharkEpanSession& session,
                                           const std::vector<NativePacketRecord>& records,
                                           std::uint64_t selected) {
  std::vector<NativePacketRecord> snapshot;
  // 250000 is the candidate cap; with a cap smaller than the stream, the call fails instead
  // (CandidatesFailAsUnavailable uses 3).
  const auto candidates = session.followStreamCandidates(selected, 250000);
  EXPECT_TRUE(candidates.has_value());
  if (!candidates) return snapshot;
  // Identifier 7004, for example, maps back to records[3].
  for (std::uint64_t id : *candidates) snapshot.push_back(records[id - 7001]);
  return snapshot;
}

// Every record of http.pcap belongs to TCP stream 0, so the snapshot for frame 4 holds all of them
// and the oracle is tshark's stream 0.
TEST(EpanSessionFollow, FollowedStreamMatchesTshark) {
  const auto records = recordsOf("http.pcap");
  auto session = observedSession(records);
  ASSERT_TRUE(session);
  // 7004 is the identifier of records[3], the same packet that followStream receives as the
  // selected one.
  const auto snapshot = snapshotOf(*session, records, 7004);
  ASSERT_EQ(snapshot.size(), records.size());
  std::vector<FollowStreamProgress> progress;
  // The last count passed is the total that every progress report carries as its second value.
  const auto followed = session->followStream(
      records[3], FollowStreamProtocol::tcp, snapshot, FollowStreamLimits::defaultLimits(), 0,
      static_cast<std::int64_t>(snapshot.size()),
      [&](const FollowStreamProgress& p) { progress.push_back(p); });
  ASSERT_TRUE(followed.has_value()) << followed.error().localizedDescription;
  const auto oracle = tsharkFollow("http.pcap", "tcp", 0);
  EXPECT_EQ(followed->streamProtocol, FollowStreamProtocol::tcp);
  // Endpoints are compared as "address:port" text, the form tsharkFollow returns.
  EXPECT_EQ(std::string(*followed->client.address) + ":" + std::to_string(*followed->client.port),
            oracle.client);
  EXPECT_EQ(std::string(*followed->server.address) + ":" + std::to_string(*followed->server.port),
            oracle.server);
  std::vector<FollowedRecord> seen;
  std::int64_t client = 0;
  for (const auto& record : followed->records) {
    const bool server = record.direction == FollowStreamDirection::serverToClient;
    // The packet field is left at 0, so the comparison with the oracle covers only each record's
    // side and payload hex.
    seen.push_back({server, 0, hexOf(record.data.data(), record.data.size())});
    // Only client-to-server payloads are summed, to check clientByteCount.
    if (!server) client += static_cast<std::int64_t>(record.data.size());
    EXPECT_TRUE(record.sequenceNumber.has_value()) << "TCP records carry their sequence number";
    EXPECT_GE(record.packetID, 7001u);
    // 1.6e9 seconds is a lower bound for the fixture's capture times, showing the record's
    // timestamp comes from the packet and is not left at zero.
    EXPECT_GT(record.timestamp.secondsSince1970, 1.6e9);
  }
  EXPECT_EQ(seen, oracle.records);
  EXPECT_EQ(followed->clientByteCount, client);
  EXPECT_FALSE(followed->isTruncated);
  const std::int64_t total = static_cast<std::int64_t>(snapshot.size());
  // With fewer than 1024 packets, progress is reported only after the first packet and after the
  // last one.
  EXPECT_EQ(progress, (std::vector<FollowStreamProgress>{{1, total}, {total, total}}));

  // 7001 was observed and has a stream; identifier 1 was never observed, so it is neither
  // followable nor mapped to a stream.
  EXPECT_TRUE(session->canFollowObservedPacket(7001));
  EXPECT_FALSE(session->canFollowObservedPacket(1));
  const std::vector<std::uint64_t> ids{7001, 7002};
  EXPECT_TRUE(session->canFollowObservedPackets(ids));
  // An empty identifier list counts as not followable.
  EXPECT_FALSE(session->canFollowObservedPackets({}));
  EXPECT_EQ(session->streamIdentifier(7001), (vantler::FollowStreamID{FollowStreamProtocol::tcp, 0}));
  EXPECT_FALSE(session->streamIdentifier(1).has_value());
  std::uint64_t activations = 0;
  // The counter written through the pointer shows libwireshark was activated exactly once across
  // observation, candidate lookup and following.
  EXPECT_TRUE(session->ownsWireshark(&activations));
  EXPECT_EQ(activations, 1u);
}

TEST(EpanSessionFollow, UDPRecordsHaveNoSequenceNumber) {
  const auto records = recordsOf("udp-exchange.pcap");
  auto session = observedSession(records);
  ASSERT_TRUE(session);
  const auto snapshot = snapshotOf(*session, records, 7001);
  const auto followed =
      session->followStream(records[0], FollowStreamProtocol::udp, snapshot,
                            FollowStreamLimits(10, 100, 100, FollowStreamDirection::serverToClient),
                            0, 6);
  ASSERT_TRUE(followed.has_value()) << followed.error().localizedDescription;
  EXPECT_EQ(followed->streamProtocol, FollowStreamProtocol::udp);
  ASSERT_EQ(followed->records.size(), 3u);
  for (const auto& record : followed->records) {
    EXPECT_EQ(record.direction, FollowStreamDirection::serverToClient);
    EXPECT_FALSE(record.sequenceNumber.has_value());
  }
  // The third server datagram of this exchange is empty and is kept as a record with no data.
  EXPECT_TRUE(followed->records[2].data.empty());
  EXPECT_EQ(followed->client, (vantler::PacketEndpoint{"127.0.0.1", 40010}));
}

// The snapshot repeats the fixture's records to 2048 entries, and no protocol is forced, so the
// selected packet decides it.
TEST(EpanSessionFollow, ProgressEvery1024Packets) {
  const auto records = recordsOf("http.pcap");
  auto session = observedSession(records);
  ASSERT_TRUE(session);
  std::vector<NativePacketRecord> snapshot;
  for (int i = 0; i < 2048; ++i) snapshot.push_back(records[i % records.size()]);
  std::vector<std::int64_t> reported;
  const auto followed = session->followStream(
      records[0], std::nullopt, snapshot, FollowStreamLimits::defaultLimits(), 0, 2048,
      [&](const FollowStreamProgress& p) {
        EXPECT_EQ(p.totalPacketCount, 2048);
        reported.push_back(p.processedPacketCount);
      });
  ASSERT_TRUE(followed.has_value()) << followed.error().localizedDescription;
  // Reports come after packet 1 and then every 1024 packets; 2048 is both a multiple of 1024 and
  // the final count, so it appears only once.
  EXPECT_EQ(reported, (std::vector<std::int64_t>{1, 1024, 2048}));
}

// A tap of the test's own that raises a bounds error inside every follow dissection, as a faulty
// dissector would.
struct RaisingFollowTap {
  // The bounds error is thrown only while a follow is active, so observation and other dissections
  // of TCP packets pass this tap untouched.
  static tap_packet_status onPacket(void*, packet_info*, epan_dissect_t*, const void*,
                                    tap_flags_t) {
    if (vantler::wireshark::activeFollowSession != nullptr) THROW(BoundsError);
    return TAP_PACKET_DONT_REDRAW;
  }
  // The object's address identifies the listener; an error string returned on failed registration
  // is freed and otherwise ignored.
  RaisingFollowTap() {
    std::lock_guard lock(vantler::wireshark::WiresharkAPIMutex());
    if (GString* error = register_tap_listener("tcp", this, nullptr, 0, nullptr, onPacket,
                                               nullptr, nullptr))
      g_string_free(error, TRUE);
  }
  // Removal takes the same API mutex as registration, and it must happen before the object whose
  // address names the listener goes away.
  ~RaisingFollowTap() {
    std::lock_guard lock(vantler::wireshark::WiresharkAPIMutex());
    remove_tap_listener(this);
  }
};

// One follow that must fail: a trace name, the expected error kind and exact message, and the call
// that produces it.
struct ErrorCase {
  const char* name;
  std::uint8_t kind;
  std::string message;
  // Runs the follow that must fail, given the session and the fixture's records.
  std::function<std::expected<vantler::WiresharkFollowedStream, vantler::NativeBridgeError>(
      WiresharkEpanSession&, const std::vector<NativePacketRecord>&)>
      run;
};

const FollowStreamLimits kDefaults = FollowStreamLimits::defaultLimits();

std::vector<ErrorCase> errorCases() {
  using Records = const std::vector<NativePacketRecord>&;
  return {
      {"too many candidates", Kind::unavailable, "This stream has more than 2 candidate packets.",
       [](WiresharkEpanSession& s, Records r) {
         // The first limit is the candidate cap: 2 is below the number of http.pcap records, so
         // the follow fails with "more than 2 candidate packets".
         return s.followStream(r[0], std::nullopt, r, FollowStreamLimits(2, 100, 100, {}), 0, 3);
       }},
      {"selected packet outside the snapshot", Kind::notAvailable,
       "The selected packet is not available in the stream snapshot.",
       [](WiresharkEpanSession& s, Records r) {
         // subspan(1) drops r[0], the selected packet, from the snapshot.
         return s.followStream(r[0], std::nullopt, std::span(r).subspan(1), kDefaults, 0, 3);
       }},
      {"wrong protocol", Kind::unavailable, "The selected packet does not belong to a UDP stream.",
       [](WiresharkEpanSession& s, Records r) {
         // The http.pcap stream is TCP, so forcing UDP is refused.
         return s.followStream(r[0], FollowStreamProtocol::udp, r, kDefaults, 0, 3);
       }},
      {"packet without a stream", Kind::unavailable,
       "Select a TCP or UDP packet to follow its stream.",
       [](WiresharkEpanSession& s, Records r) {
         auto unknown = r[0];
         // Identifier 99 was never observed, so the session finds no stream for it.
         unknown.identifier = 99;
         return s.followStream(unknown, std::nullopt, std::vector{unknown}, kDefaults, 0, 1);
       }},
      {"stream packet never observed", Kind::unavailable,
       "A stream packet is missing from the Wireshark snapshot.",
       [](WiresharkEpanSession& s, Records r) {
         auto unknown = r[1];
         unknown.identifier = 99;
         // The selected packet is known but the second snapshot entry is not, which fails while
         // the snapshot is being processed.
         return s.followStream(r[0], std::nullopt, std::vector{r[0], unknown}, kDefaults, 0, 2);
       }},
      {"cancelled", Kind::cancelled, "Stream following was cancelled.",
       [](WiresharkEpanSession& s, Records r) {
         // The progress callback is empty and the cancel callback answers true, so the follow
         // stops as cancelled.
         return s.followStream(r[0], std::nullopt, r, kDefaults, 0, 3, {}, [] { return true; });
       }},
      {"critical exception", Kind::criticalException,
       "Wireshark raised a critical exception while reassembling Wireshark stream. Netloom "
       "stopped this operation to keep the app running.",
       [](WiresharkEpanSession& s, Records r) {
         // The raising tap is registered only for the duration of this call.
         RaisingFollowTap tap;
         return s.followStream(r[0], std::nullopt, r, kDefaults, 0, 3);
       }},
  };
}

// Each case gets a fresh session so that one case's failure cannot affect the next.
TEST(EpanSessionFollow, ErrorKinds) {
  const auto records = recordsOf("http.pcap");
  for (const ErrorCase& c : errorCases()) {
    SCOPED_TRACE(c.name);
    auto session = observedSession(records);
    ASSERT_TRUE(session);
    const auto failed = c.run(*session, records);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(vantler::isNativeBridgeError(failed.error(), c.kind))
        << failed.error().code << " " << failed.error().localizedDescription;
    EXPECT_EQ(failed.error().localizedDescription, c.message);
    if (c.kind == Kind::criticalException) {
      // libwireshark was given up: the engine rebuilds the session before following again.
      EXPECT_FALSE(session->canFollowObservedPacket(records[0].identifier));
      continue;
    }
    // No follow is left behind: the next one starts.
    const auto again = session->followStream(records[0], std::nullopt, records, kDefaults, 0, 12);
    EXPECT_TRUE(again.has_value()) << again.error().localizedDescription;
  }
  // The critical-exception case must have logged its operation name to this file under the shared
  // base directory.
  std::ifstream log(followBase() / "Netloom" / "Logs" / "wireshark-critical-exceptions.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Operation: reassembling Wireshark stream"), std::string::npos);
}

TEST(EpanSessionFollow, CandidatesFailAsUnavailable) {
  const auto records = recordsOf("http.pcap");
  auto session = observedSession(records);
  ASSERT_TRUE(session);
  // Identifier 99 has no stream, and a cap of 3 is below the number of packets in the http stream,
  // so both calls fail with different messages.
  const auto none = session->followStreamCandidates(99, 10);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(vantler::isNativeBridgeError(none.error(), Kind::unavailable));
  EXPECT_EQ(none.error().localizedDescription, "Select a TCP or UDP packet to follow its stream.");
  const auto capped = session->followStreamCandidates(7001, 3);
  ASSERT_FALSE(capped.has_value());
  EXPECT_EQ(capped.error().localizedDescription,
            "This stream exceeds the packet candidate safety limit.");
}

}  // namespace
}  // namespace netloom::test
