/*
 * Tests the C follow-stream functions of the bridge one call at a time: Begin with the selected
 * packet and direction, Process for each candidate packet, then Finish, whose result collect
 * copies into a Followed and destroys. ObservedCapture observes a fixture under identifiers 1000 +
 * frame, discards the pending stream-index updates, and ends the first pass unless it is live. It
 * also rebuilds candidate contexts the way the engine would pass them. The tests compare records
 * and endpoints with tshark and check empty datagrams, a client on port 0, direction filters, byte
 * and record limits, one follower per session, takeover by another session, and failure messages.
 */
#include <gtest/gtest.h>

#include <map>

#include "tests/Dissection/FollowTestSupport.hpp"

namespace netloom::test {
namespace {

// All bits set is used as the value for "no limit" for both bytes and records.
constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};

// A copy of a follow result that outlives the destroyed C result; protocol stays -1 until a result
// is read, and is then 0 for TCP or 1 for UDP.
struct Followed {
  bool ok = false;
  std::string error;
  bool truncated = false;
  std::int32_t protocol = -1;
  std::string client;  // "address:port"
  std::string server;
  std::uint64_t clientBytes = 0;
  std::uint64_t serverBytes = 0;
  std::vector<FollowedRecord> records;
  std::vector<std::uint32_t> sequenceNumbers;
  std::vector<std::uint64_t> payloadLengths;
  // The return value of the last Process call: 0 to go on, 1 once a limit stopped the stream, -1
  // on error.
  std::int32_t lastProcess = 0;
};

// A null result gives a Followed with ok false; null strings become empty; the result is destroyed
// here, so the caller must not use the pointer again.
Followed collect(NetloomWiresharkFollowResult* result) {
  Followed followed;
  if (result == nullptr) return followed;
  followed.ok = result->ok;
  followed.error = result->error ? result->error : "";
  followed.truncated = result->truncated;
  followed.protocol = result->protocol;
  followed.client = std::string(result->clientAddress ? result->clientAddress : "") + ":" +
                    std::to_string(result->clientPort);
  followed.server = std::string(result->serverAddress ? result->serverAddress : "") + ":" +
                    std::to_string(result->serverPort);
  followed.clientBytes = result->clientByteCount;
  followed.serverBytes = result->serverByteCount;
  for (std::uint64_t i = 0; i < result->recordCount; ++i) {
    const auto& record = result->records[i];
    // Payload is expected to be null exactly when its length is zero.
    EXPECT_EQ(record.payload == nullptr, record.payloadLength == 0);
    followed.records.push_back(
        {record.isServer, record.packetIdentifier, hexOf(record.payload, record.payloadLength)});
    followed.sequenceNumbers.push_back(record.sequenceNumber);
    followed.payloadLengths.push_back(record.payloadLength);
  }
  NetloomWiresharkFollowResultDestroy(result);
  return followed;
}

// A session that has run the first pass over a fixture; packet identifiers are 1000 + frame.
struct ObservedCapture {
  std::vector<FixturePacket> packets;
  SessionHandle session;

  explicit ObservedCapture(const std::string& name, bool live = false)
      : packets(readFixture(name)), session(makeSession(live)) {
    for (std::size_t i = 0; i < packets.size(); ++i) {
      const auto context = contextFor(packets[i], id(i + 1));
      EXPECT_TRUE(NetloomWiresharkSessionObservePacket(session.get(), &context));
    }
    // The stream-index updates gathered while observing are copied and destroyed at once, unused.
    NetloomWiresharkStreamIndexResultDestroy(
        NetloomWiresharkSessionCopyPendingStreamIndexUpdates(session.get()));
    // Live sessions leave the first pass open, as a running capture would.
    if (!live) {
      EXPECT_TRUE(NetloomWiresharkSessionFinishFirstPass(session.get()));
    }
  }
  static std::uint64_t id(std::size_t frame) { return 1000 + frame; }
  NetloomWiresharkPacketContext context(std::size_t frame) const {
    return contextFor(packets[frame - 1], id(frame));
  }

  // The stream's packets, as the engine would pass them: by identifier, in capture order.
  std::vector<NetloomWiresharkPacketContext> candidates(std::size_t frame) const {
    std::vector<NetloomWiresharkPacketContext> contexts;
    auto* found =
        NetloomWiresharkSessionCopyFollowStreamCandidates(session.get(), id(frame), 250000);
    if (found != nullptr && found->ok)
      for (std::size_t i = 0; i < found->count; ++i) {
        const std::uint64_t packet = found->packetIdentifiers[i];
        // Identifiers added by observeAgain map back to their fixture frame; every other
        // identifier is 1000 + frame.
        const auto extra = extraPackets.find(packet);
        contexts.push_back(extra != extraPackets.end()
                               ? contextFor(packets[extra->second - 1], packet)
                               : context(packet - 1000));
      }
    NetloomWiresharkFollowCandidateResultDestroy(found);
    return contexts;
  }

  // Observes a fixture frame once more under a new identifier, as a live capture goes on.
  bool observeAgain(std::size_t frame, std::uint64_t identifier) {
    // The mapping is recorded before observing so that candidates can rebuild this packet's
    // context later.
    extraPackets[identifier] = frame;
    const auto again = contextFor(packets[frame - 1], identifier);
    return NetloomWiresharkSessionObservePacket(session.get(), &again);
  }
  std::map<std::uint64_t, std::size_t> extraPackets;

  bool begin(std::size_t frame, NetloomWiresharkFollowDirection direction) const {
    const auto selected = context(frame);
    return NetloomWiresharkSessionBeginFollowStream(session.get(), &selected, direction);
  }

  // If Begin fails, the session's reason is returned and Finish is never called; otherwise Process
  // stops at the first nonzero outcome, and Finish gets the same limits and direction.
  Followed follow(std::size_t frame,
                  NetloomWiresharkFollowDirection direction = NetloomWiresharkFollowBothDirections,
                  std::uint64_t maximumBytes = kNoLimit,
                  std::uint64_t maximumRecords = kNoLimit) const {
    Followed failed;
    if (!begin(frame, direction)) {
      failed.error = reasonOf(session.get());
      return failed;
    }
    std::int32_t outcome = 0;
    for (const auto& packet : candidates(frame)) {
      outcome = NetloomWiresharkSessionProcessFollowPacket(session.get(), &packet, maximumBytes,
                                                           maximumRecords, direction);
      if (outcome != 0) break;
    }
    Followed followed = collect(NetloomWiresharkSessionFinishFollowStream(
        session.get(), maximumBytes, maximumRecords, direction));
    followed.lastProcess = outcome;
    return followed;
  }
};

std::vector<FollowedRecord> withoutPackets(std::vector<FollowedRecord> records) {
  // The oracle carries no packet identifiers, so they are zeroed before comparing.
  for (auto& record : records) record.packet = 0;
  return records;
}

std::vector<FollowedRecord> nonEmpty(std::vector<FollowedRecord> records) {
  // Drops records with no payload, which tshark does not show.
  std::erase_if(records, [](const FollowedRecord& record) { return record.hex.empty(); });
  return records;
}

struct OracleCase {
  const char* fixture;
  const char* protocol;
  std::uint32_t stream;
  std::size_t selectedFrame;
};

class FollowAgainstTshark : public ::testing::TestWithParam<OracleCase> {};

TEST_P(FollowAgainstTshark, RecordsAndEndpointsMatch) {
  const OracleCase& c = GetParam();
  const auto oracle = tsharkFollow(c.fixture, c.protocol, c.stream);
  ASSERT_FALSE(oracle.records.empty());
  ObservedCapture capture(c.fixture);
  const Followed followed = capture.follow(c.selectedFrame);
  ASSERT_TRUE(followed.ok) << followed.error;
  // The C result reports protocol 1 for UDP and 0 for TCP.
  EXPECT_EQ(followed.protocol, std::string(c.protocol) == "udp" ? 1 : 0);
  EXPECT_FALSE(followed.truncated);
  EXPECT_EQ(followed.client, oracle.client);
  EXPECT_EQ(followed.server, oracle.server);
  // tshark 4.0 drops empty datagrams; the bridge keeps them as empty records.
  EXPECT_EQ(nonEmpty(withoutPackets(followed.records)), oracle.records);
  std::uint64_t client = 0, server = 0;
  for (std::size_t i = 0; i < followed.records.size(); ++i) {
    (followed.records[i].isServer ? server : client) += followed.payloadLengths[i];
    EXPECT_GT(followed.records[i].packet, 1000u) << "engine identifiers, not frame numbers";
  }
  EXPECT_EQ(followed.clientBytes, client);
  EXPECT_EQ(followed.serverBytes, server);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, FollowAgainstTshark,
    ::testing::Values(OracleCase{"http.pcap", "tcp", 0, 4},
                      OracleCase{"tls.pcap", "tcp", 0, 1},
                      OracleCase{"tls.pcap", "tcp", 1, 20},
                      OracleCase{"tls-secrets.pcapng", "tcp", 0, 6},
                      OracleCase{"dns-udp.pcap", "tcp", 0, 3},
                      OracleCase{"dns-udp.pcap", "udp", 0, 2},
                      OracleCase{"dns-udp.pcap", "udp", 1, 14},
                      OracleCase{"udp-exchange.pcap", "udp", 0, 1},
                      OracleCase{"udp-exchange.pcap", "udp", 1, 8}));

TEST(Follow, EmptyDatagramsBecomeEmptyRecords) {
  ObservedCapture capture("udp-exchange.pcap");
  // Frame 3 is in the six-datagram UDP exchange of frames 1 to 6; frames 3 and 6 are empty and
  // still appear as records.
  const Followed followed = capture.follow(3);
  ASSERT_TRUE(followed.ok) << followed.error;
  const std::vector<FollowedRecord> expected = {
      {false, 1001, hexOf(reinterpret_cast<const std::uint8_t*>("hello server"), 12)},
      {true, 1002, hexOf(reinterpret_cast<const std::uint8_t*>("hello client"), 12)},
      {false, 1003, ""},
      {true, 1004, hexOf(reinterpret_cast<const std::uint8_t*>("empty seen"), 10)},
      {false, 1005, hexOf(reinterpret_cast<const std::uint8_t*>("last"), 4)},
      {true, 1006, ""}};
  EXPECT_EQ(followed.records, expected);
  // The C result carries 0 as the sequence number of every UDP record.
  EXPECT_EQ(followed.sequenceNumbers, std::vector<std::uint32_t>(6, 0)) << "UDP has none";
}

TEST(Follow, ClientOnPortZeroKeepsItsSide) {
  // tshark 4.0 itself takes the server's reply for the client here.
  ObservedCapture capture("udp-port-zero.pcap");
  // The port-zero sender stays the client because it sent the stream's first packet.
  const Followed followed = capture.follow(1);
  ASSERT_TRUE(followed.ok) << followed.error;
  EXPECT_EQ(followed.client, "127.0.0.1:0");
  EXPECT_EQ(followed.server, "127.0.0.2:40021");
  ASSERT_EQ(followed.records.size(), 3u);
  EXPECT_FALSE(followed.records[0].isServer);
  EXPECT_TRUE(followed.records[1].isServer);
  EXPECT_FALSE(followed.records[2].isServer);
}

TEST(Follow, DirectionFiltersKeepOneSideButCountBoth) {
  ObservedCapture capture("http.pcap");
  const Followed both = capture.follow(4);
  ASSERT_TRUE(both.ok);
  for (auto [direction, server] : {std::pair{NetloomWiresharkFollowClientToServer, false},
                                   std::pair{NetloomWiresharkFollowServerToClient, true}}) {
    SCOPED_TRACE(direction);
    // Each side's follow must equal the both-ways records filtered to that side, with that side's
    // byte count unchanged.
    const Followed one = capture.follow(4, direction);
    ASSERT_TRUE(one.ok) << one.error;
    std::vector<FollowedRecord> expected = both.records;
    std::erase_if(expected, [&](const FollowedRecord& r) { return r.isServer != server; });
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(one.records, expected);
    // Records of the other side are dropped as they appear, so only the kept side is counted.
    EXPECT_EQ(server ? one.serverBytes : one.clientBytes,
              server ? both.serverBytes : both.clientBytes);
  }
}

TEST(Follow, LimitsCutTheStream) {
  // Three client datagrams of 18 bytes each.
  ObservedCapture capture("dns-udp.pcap");
  // The byte limit is 20: the first 18-byte datagram fits, the second is cut to its first 2 bytes,
  // and Process returns 1.
  const Followed bytes = capture.follow(13, NetloomWiresharkFollowBothDirections, 20);
  ASSERT_TRUE(bytes.ok) << bytes.error;
  EXPECT_EQ(bytes.lastProcess, 1) << "Process stops once the second record passes the limit";
  EXPECT_TRUE(bytes.truncated);
  EXPECT_EQ(bytes.payloadLengths, (std::vector<std::uint64_t>{18, 2}));
  EXPECT_EQ(bytes.records[1].hex, hexOf(reinterpret_cast<const std::uint8_t*>("ne"), 2));

  // A limit of 2 records stops the stream after the second datagram.
  const Followed records = capture.follow(13, NetloomWiresharkFollowBothDirections, kNoLimit, 2);
  ASSERT_TRUE(records.ok) << records.error;
  EXPECT_EQ(records.lastProcess, 1);
  EXPECT_TRUE(records.truncated);
  EXPECT_EQ(records.records.size(), 2u);

  // 54 bytes is exactly 3 × 18 and 3 is exactly the record count, so everything fits and Process
  // never returns 1.
  const Followed exact = capture.follow(13, NetloomWiresharkFollowBothDirections, 54, 3);
  ASSERT_TRUE(exact.ok);
  EXPECT_EQ(exact.lastProcess, 0);
  EXPECT_FALSE(exact.truncated) << "limits reached, not exceeded";
  EXPECT_EQ(exact.records.size(), 3u);
}

TEST(Follow, TenByteLimitGivesEightAndTwo) {
  ObservedCapture capture("udp-exchange.pcap");  // frames 7 and 8: two 8-byte datagrams
  // With a 10-byte limit, the first 8-byte datagram is kept whole and the second is cut to 2
  // bytes.
  const Followed followed = capture.follow(7, NetloomWiresharkFollowBothDirections, 10);
  ASSERT_TRUE(followed.ok) << followed.error;
  EXPECT_EQ(followed.lastProcess, 1);
  EXPECT_TRUE(followed.truncated);
  EXPECT_EQ(followed.payloadLengths, (std::vector<std::uint64_t>{8, 2}));
  EXPECT_EQ(followed.records[1].hex, hexOf(reinterpret_cast<const std::uint8_t*>("8 "), 2));
}

TEST(Follow, OneFollowerAtATime) {
  // The capture is live, so its first pass stays open and the second live session cannot take
  // libwireshark from it.
  ObservedCapture capture("dns-udp.pcap", true);
  auto other = makeSession(true);  // a live session cannot take libwireshark from a live one
  ASSERT_TRUE(capture.begin(13, NetloomWiresharkFollowBothDirections));
  // A second follow in the same session starts afresh.
  ASSERT_TRUE(capture.begin(13, NetloomWiresharkFollowBothDirections));
  const auto packet = capture.context(13);
  // The other session never began a follow, so Process fails with the "not active" reason.
  EXPECT_EQ(NetloomWiresharkSessionProcessFollowPacket(other.get(), &packet, kNoLimit, kNoLimit,
                                                       NetloomWiresharkFollowBothDirections),
            -1);
  EXPECT_EQ(reasonOf(other.get()), "The stream reassembly is not active.");
  NetloomWiresharkSessionCancelFollowStream(capture.session.get());
  // After a cancel, Finish has no follow to end and fails with the same reason.
  const Followed afterCancel = collect(NetloomWiresharkSessionFinishFollowStream(
      capture.session.get(), kNoLimit, kNoLimit, NetloomWiresharkFollowBothDirections));
  EXPECT_FALSE(afterCancel.ok);
  EXPECT_EQ(afterCancel.error, "The stream reassembly is not active.");
  // Observing while a follow is under way (a live capture goes on) leaves the follow intact.
  ASSERT_TRUE(capture.begin(14, NetloomWiresharkFollowBothDirections));
  // Frame 13 observed again as 5000 joins the same stream, so it appears as the last of the four
  // records when frame 14 is followed.
  EXPECT_TRUE(capture.observeAgain(13, 5000));
  const Followed followed = capture.follow(14);
  ASSERT_TRUE(followed.ok) << followed.error;
  EXPECT_EQ(followed.records.size(), 4u);
  EXPECT_EQ(followed.records.back().packet, 5000u);
}

TEST(Follow, SecondSessionWaitsForTheFirst) {
  ObservedCapture first("http.pcap");
  // The first capture is offline, so a second offline session can take libwireshark over and end
  // the first one's follow.
  ASSERT_TRUE(first.begin(4, NetloomWiresharkFollowBothDirections));
  // Another offline session takes libwireshark over, which ends the first one's follow.
  ObservedCapture second("http.pcap");
  EXPECT_TRUE(second.follow(4).ok);
  // Once libwireshark has been taken over, the first session refuses to begin and asks for a
  // reload.
  EXPECT_FALSE(first.begin(4, NetloomWiresharkFollowBothDirections));
  EXPECT_EQ(reasonOf(first.session.get()),
            "Wireshark details are no longer active for this capture. Reload it before following "
            "a stream.");
}

TEST(Follow, FailuresAndTheirMessages) {
  ObservedCapture capture("dns-udp.pcap");
  const auto packet = capture.context(1);
  const auto unknown = contextFor(capture.packets[0], 99);
  // Begin refuses a null session, a null packet, and a packet whose identifier was never observed;
  // only the last one leaves a reason on the session.
  EXPECT_FALSE(NetloomWiresharkSessionBeginFollowStream(nullptr, &packet,
                                                        NetloomWiresharkFollowBothDirections));
  EXPECT_FALSE(NetloomWiresharkSessionBeginFollowStream(capture.session.get(), nullptr,
                                                        NetloomWiresharkFollowBothDirections));
  EXPECT_FALSE(NetloomWiresharkSessionBeginFollowStream(capture.session.get(), &unknown,
                                                        NetloomWiresharkFollowBothDirections));
  EXPECT_EQ(reasonOf(capture.session.get()), "Select a TCP or UDP packet to follow its stream.");
  // Process without a successful Begin returns -1.
  EXPECT_EQ(NetloomWiresharkSessionProcessFollowPacket(capture.session.get(), &packet, kNoLimit,
                                                       kNoLimit,
                                                       NetloomWiresharkFollowBothDirections),
            -1);
  EXPECT_EQ(reasonOf(capture.session.get()), "The stream reassembly is not active.");

  ASSERT_TRUE(capture.begin(1, NetloomWiresharkFollowBothDirections));
  // A byte limit of 0 is refused with -1, yet the follow stays active: the next call fails for a
  // missing packet, not with "not active".
  EXPECT_EQ(NetloomWiresharkSessionProcessFollowPacket(capture.session.get(), &packet, 0, 1,
                                                       NetloomWiresharkFollowBothDirections),
            -1);
  EXPECT_EQ(NetloomWiresharkSessionProcessFollowPacket(capture.session.get(), &unknown, 1, 1,
                                                       NetloomWiresharkFollowBothDirections),
            -1);
  EXPECT_EQ(reasonOf(capture.session.get()),
            "A stream packet is missing from the Wireshark snapshot.");
  const Followed invalid = collect(NetloomWiresharkSessionFinishFollowStream(
      capture.session.get(), kNoLimit, 0, NetloomWiresharkFollowBothDirections));
  EXPECT_FALSE(invalid.ok);
  EXPECT_EQ(invalid.error, "The stream reassembly request is invalid.");
  // The invalid request left the follow under way.
  EXPECT_EQ(NetloomWiresharkSessionProcessFollowPacket(capture.session.get(), &packet, 1000, 1000,
                                                       NetloomWiresharkFollowBothDirections),
            0);
  // Only frame 1 was processed, so Finish returns a single record.
  const Followed finished = collect(NetloomWiresharkSessionFinishFollowStream(
      capture.session.get(), 1000, 1000, NetloomWiresharkFollowBothDirections));
  EXPECT_TRUE(finished.ok);
  EXPECT_EQ(finished.records.size(), 1u);

  // The null-session calls check that Finish reports an invalid request and that Cancel and
  // Destroy accept null.
  const Followed nullSession = collect(NetloomWiresharkSessionFinishFollowStream(
      nullptr, 1, 1, NetloomWiresharkFollowBothDirections));
  EXPECT_EQ(nullSession.error, "The stream reassembly request is invalid.");
  NetloomWiresharkSessionCancelFollowStream(nullptr);
  NetloomWiresharkFollowResultDestroy(nullptr);
}

}  // namespace
}  // namespace netloom::test
