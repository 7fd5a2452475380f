/*
 * Exercises the C bridge around libwireshark sessions. It covers which session owns the single
 * libwireshark instance, how ownership passes between offline, live and disabled sessions, and how
 * every entry point answers a null handle. It also covers how the first pass observes packets
 * singly and in runs and reports stream indexes, and how summaries, decryption-secret limits and
 * the key-log file behave. Sessions come from makeSession and packets from readFixture in the
 * shared test support; creating an offline session takes libwireshark from the current offline
 * owner. The packet-provider helpers and a multi-threaded pre-emption run are checked last.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Vantler/Dissection/WiresharkInternal.hpp"
#include "tests/Dissection/DissectionTestSupport.hpp"

namespace netloom::test {
namespace {

// Reason texts are compared as exact strings against what reasonOf returns, so any wording change
// in the bridge must be mirrored here.
constexpr const char* kOfflineReleased =
    "Wireshark details were released because another offline capture became active.";
constexpr const char* kLiveReleased =
    "Wireshark details were released because a live capture started.";
constexpr const char* kBusy =
    "Wireshark is busy with another capture; this packet uses the built-in fallback dissector.";
constexpr const char* kDisabled = "Wireshark libwireshark backend is disabled for this capture.";
// Reported when no specific reason is stored: for a null handle, and for a session whose reason
// was cleared by taking libwireshark back.
constexpr const char* kInitial =
    "Wireshark libwireshark backend is unavailable. Run scripts/bootstrap-wireshark.sh, then "
    "rebuild Netloom.";

// The count stays optional; a live session writes it even when the answer is false, reading 1
// after the first acquisition and 2 after the session takes libwireshark back.
bool owns(NetloomWiresharkSession* session, std::uint64_t* count = nullptr) {
  return NetloomWiresharkSessionOwnsWireshark(session, count);
}

// Builds a packet context carrying id as the packet identifier and runs one first-pass
// observation; false means the packet was not observed.
bool observe(NetloomWiresharkSession* session, const FixturePacket& packet, std::uint64_t id) {
  const auto context = contextFor(packet, id);
  return NetloomWiresharkSessionObservePacket(session, &context);
}

// The function-local static reads http.pcap once and every test shares the vector, so tests that
// alter packets copy it first.
const std::vector<FixturePacket>& httpPackets() {
  static const auto packets = readFixture("http.pcap");
  return packets;
}

// Creating a session acquires libwireshark, the next creation pre-empts it, and observing on the
// released session takes it back.
TEST(Ownership, TwoOfflineSessionsTakeTurns) {
  auto first = makeSession();
  std::uint64_t count = 0;
  ASSERT_TRUE(owns(first.get(), &count));
  EXPECT_EQ(count, 1u);
  auto second = makeSession();
  EXPECT_TRUE(owns(second.get()));
  EXPECT_FALSE(owns(first.get(), &count));
  EXPECT_EQ(count, 1u) << "the count is written even when the answer is false";
  EXPECT_EQ(reasonOf(first.get()), kOfflineReleased);

  // Observing reacquires for the first session, moving its count from 1 to 2 and leaving the
  // second session with the same offline-release reason.
  ASSERT_TRUE(observe(first.get(), httpPackets()[0], 1));
  EXPECT_TRUE(owns(first.get(), &count));
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(reasonOf(second.get()), kOfflineReleased);
  EXPECT_EQ(reasonOf(first.get()), kInitial) << "a cleared reason reads as the initial text";
}

// A live session pre-empts offline owners, but no offline session can take libwireshark from it.
TEST(Ownership, LiveCaptureIsNeverPreempted) {
  auto offline = makeSession();
  ASSERT_TRUE(owns(offline.get()));
  auto live = makeSession(true);
  EXPECT_TRUE(owns(live.get()));
  EXPECT_EQ(reasonOf(offline.get()), kLiveReleased);

  // While a live capture owns libwireshark, the offline session cannot reacquire, and its reason
  // changes from the live-release text to the busy text.
  EXPECT_FALSE(observe(offline.get(), httpPackets()[0], 1));
  EXPECT_EQ(reasonOf(offline.get()), kBusy);
  EXPECT_TRUE(owns(live.get()));
  // A session created while the live capture owns libwireshark starts without it and reports busy.
  auto latecomer = makeSession();
  EXPECT_FALSE(owns(latecomer.get()));
  EXPECT_EQ(reasonOf(latecomer.get()), kBusy);
  EXPECT_TRUE(observe(live.get(), httpPackets()[0], 1));

  live.reset();  // destroying the owner frees libwireshark for anyone
  // With the owner gone, the offline session acquires an unowned instance, so the latecomer is not
  // given the offline-release reason.
  EXPECT_TRUE(observe(offline.get(), httpPackets()[0], 1));
  EXPECT_TRUE(owns(offline.get()));
  EXPECT_NE(reasonOf(latecomer.get()), kOfflineReleased) << "nobody else was pre-empted";
}

// The second flag of makeSession creates a disabled session; it never becomes available and never
// disturbs the current owner.
TEST(Ownership, DisabledSessionNeverAcquires) {
  auto owner = makeSession();
  auto disabled = makeSession(false, true);
  EXPECT_FALSE(NetloomWiresharkSessionIsAvailable(disabled.get()));
  EXPECT_EQ(reasonOf(disabled.get()), kDisabled);
  EXPECT_FALSE(observe(disabled.get(), httpPackets()[0], 1));
  // FinishFirstPass may return either result here; what is checked is that it never both succeeds
  // and leaves the disabled session owning libwireshark.
  EXPECT_FALSE(NetloomWiresharkSessionFinishFirstPass(disabled.get()) && owns(disabled.get()));
  EXPECT_TRUE(owns(owner.get()));
  const auto context = contextFor(httpPackets()[0], 1);
  // Summaries from a disabled session fail with the disabled text as their error.
  const auto row = summarize(disabled.get(), &context);
  EXPECT_FALSE(row.ok);
  EXPECT_EQ(row.error, kDisabled);
}

// ReleaseResources drops ownership and the observed-packet state, so packet 1 can no longer be
// followed, yet the session stays usable and its next observation reacquires with count 2.
TEST(Ownership, ReleaseResourcesKeepsTheSession) {
  auto session = makeSession();
  ASSERT_TRUE(observe(session.get(), httpPackets()[0], 1));
  NetloomWiresharkSessionReleaseResources(session.get());
  EXPECT_FALSE(owns(session.get()));
  EXPECT_FALSE(NetloomWiresharkSessionCanFollowObservedPacket(session.get(), 1));
  std::uint64_t count = 0;
  ASSERT_TRUE(observe(session.get(), httpPackets()[0], 1));
  EXPECT_TRUE(owns(session.get(), &count));
  EXPECT_EQ(count, 2u);
}

// Every entry point accepts a null session. Copy functions still return an allocated, empty or
// failing result that the caller must destroy, and summary visitors are still called once with a
// failing row.
TEST(NullHandles, EveryFunctionToleratesThem) {
  NetloomWiresharkSessionDestroy(nullptr);
  NetloomWiresharkSessionReleaseResources(nullptr);
  EXPECT_FALSE(NetloomWiresharkSessionIsAvailable(nullptr));
  EXPECT_EQ(reasonOf(nullptr), kInitial);
  // The sentinel 7 shows that, for a null session, OwnsWireshark leaves the count untouched.
  std::uint64_t value = 7;
  EXPECT_FALSE(NetloomWiresharkSessionOwnsWireshark(nullptr, &value));
  EXPECT_EQ(value, 7u);
  const std::uint8_t byte = 1;
  EXPECT_FALSE(NetloomWiresharkSessionAddDecryptionSecrets(nullptr, 1, &byte, 1));
  EXPECT_FALSE(NetloomWiresharkSessionObservePacket(nullptr, nullptr));
  auto* updates = NetloomWiresharkSessionCopyPendingStreamIndexUpdates(nullptr);
  ASSERT_NE(updates, nullptr);
  EXPECT_EQ(updates->count, 0u);
  NetloomWiresharkStreamIndexResultDestroy(updates);
  EXPECT_FALSE(NetloomWiresharkSessionObservePacketKeepingStreams(nullptr, nullptr));
  EXPECT_FALSE(NetloomWiresharkSessionFinishFirstPass(nullptr));
  NetloomWiresharkSessionExpectPackets(nullptr, 5);
  EXPECT_FALSE(NetloomWiresharkSessionCanFollowObservedPacket(nullptr, 1));
  EXPECT_FALSE(NetloomWiresharkSessionCanFollowObservedPackets(nullptr, &value, 1));
  auto* candidates = NetloomWiresharkSessionCopyFollowStreamCandidates(nullptr, 1, 10);
  ASSERT_NE(candidates, nullptr);
  EXPECT_FALSE(candidates->ok);
  EXPECT_STREQ(candidates->error, "The stream candidate request is invalid.");
  NetloomWiresharkFollowCandidateResultDestroy(candidates);
  EXPECT_FALSE(NetloomWiresharkSessionStreamIdentifier(nullptr, 1, &value));
  const auto row = summarize(nullptr, nullptr);
  EXPECT_FALSE(row.ok);
  EXPECT_EQ(row.error, "Wireshark session is not available.");
  // Even with no session the visitor runs exactly once, so callers can rely on one callback per
  // packet.
  const auto lent = visitSummary(nullptr, nullptr);
  EXPECT_EQ(lent.visits, 1);
  EXPECT_FALSE(lent.row.ok);
  EXPECT_EQ(lent.row.error, "Wireshark session is not available.");
  NetloomWiresharkSessionVisitPacketSummary(nullptr, nullptr, nullptr, nullptr);
  // A run of one empty context, in batches of 4, still yields one visit with the not-available
  // error.
  const auto inRun = visitSummaryRuns(nullptr, {NetloomWiresharkPacketContext{}}, 4);
  EXPECT_EQ(inRun[0].visits, 1);
  EXPECT_EQ(inRun[0].row.error, "Wireshark session is not available.");
  EXPECT_EQ(NetloomWiresharkSessionVisitPacketSummaries(nullptr, nullptr, 3, nullptr, nullptr), 0u);
  EXPECT_EQ(NetloomWiresharkSessionCopyNextCriticalException(nullptr), nullptr);
  EXPECT_EQ(NetloomWiresharkSessionCopyLastCriticalException(nullptr), nullptr);
  NetloomWiresharkStreamIndexResultDestroy(nullptr);
  NetloomWiresharkFollowCandidateResultDestroy(nullptr);
  NetloomWiresharkExceptionReportDestroy(nullptr);
  NetloomWiresharkSummaryResultDestroy(nullptr);

  // With a valid session, a null context, secret buffer, identifier list or output pointer is
  // refused the same way.
  auto session = makeSession();
  EXPECT_FALSE(NetloomWiresharkSessionObservePacket(session.get(), nullptr));
  EXPECT_FALSE(NetloomWiresharkSessionAddDecryptionSecrets(session.get(), 1, nullptr, 1));
  EXPECT_FALSE(NetloomWiresharkSessionCanFollowObservedPackets(session.get(), nullptr, 1));
  EXPECT_FALSE(NetloomWiresharkSessionStreamIdentifier(session.get(), 1, nullptr));
  EXPECT_EQ(summarize(session.get(), nullptr).error, "Wireshark session is not available.");
}

TEST(FirstPass, StreamUpdatesArriveOnceAndCandidatesRespectTheLimit) {
  auto session = makeSession();
  const auto& packets = httpPackets();
  std::size_t updates = 0;
  // Two rounds over the same identifiers 10 and up; the second round only repeats packets that
  // were already observed.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < packets.size(); ++i) {
      ASSERT_TRUE(observe(session.get(), packets[i], 10 + i));
      auto* result = NetloomWiresharkSessionCopyPendingStreamIndexUpdates(session.get());
      // Every packet of http.pcap belongs to one conversation, numbered stream 0.
      for (std::size_t u = 0; u < result->count; ++u)
        EXPECT_EQ(result->updates[u].streamIdentifier, 0u);
      updates += result->count;
      NetloomWiresharkStreamIndexResultDestroy(result);
    }
  }
  // One update per packet from the first round and none from the second make the total equal the
  // packet count.
  EXPECT_EQ(updates, packets.size()) << "observing a packet again neither dissects nor reports";
  std::vector<std::uint64_t> all;
  for (std::size_t i = 0; i < packets.size(); ++i) all.push_back(10 + i);
  // True only when every listed identifier was observed: the unknown 999 makes it false, and so
  // does an empty list.
  EXPECT_TRUE(
      NetloomWiresharkSessionCanFollowObservedPackets(session.get(), all.data(), all.size()));
  all.push_back(999);
  EXPECT_FALSE(
      NetloomWiresharkSessionCanFollowObservedPackets(session.get(), all.data(), all.size()));
  EXPECT_FALSE(NetloomWiresharkSessionCanFollowObservedPackets(session.get(), all.data(), 0));

  // The limit is inclusive: asking from packet 12 with a limit equal to the packet count returns
  // all identifiers in order, from 10 to 10 plus count minus 1, while one less fails with the
  // safety-limit error.
  auto* fits = NetloomWiresharkSessionCopyFollowStreamCandidates(session.get(), 12, packets.size());
  ASSERT_TRUE(fits->ok);
  ASSERT_EQ(fits->count, packets.size());
  EXPECT_EQ(fits->packetIdentifiers[0], 10u);
  EXPECT_EQ(fits->packetIdentifiers[packets.size() - 1], 10 + packets.size() - 1);
  NetloomWiresharkFollowCandidateResultDestroy(fits);
  auto* tooMany =
      NetloomWiresharkSessionCopyFollowStreamCandidates(session.get(), 12, packets.size() - 1);
  EXPECT_FALSE(tooMany->ok);
  EXPECT_STREQ(tooMany->error, "This stream exceeds the packet candidate safety limit.");
  NetloomWiresharkFollowCandidateResultDestroy(tooMany);
  // Identifier 5 was never observed, so no stream is known for it.
  auto* unknown = NetloomWiresharkSessionCopyFollowStreamCandidates(session.get(), 5, 100);
  EXPECT_STREQ(unknown->error, "Select a TCP or UDP packet to follow its stream.");
  NetloomWiresharkFollowCandidateResultDestroy(unknown);

  // Updates dropped unread leave the streams in the session and are not reported later.
  auto quiet = makeSession();
  // Observing while keeping streams queues no updates, yet each packet's stream identifier is
  // still recorded.
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const auto context = contextFor(packets[i], 10 + i);
    ASSERT_TRUE(NetloomWiresharkSessionObservePacketKeepingStreams(quiet.get(), &context));
  }
  auto* none = NetloomWiresharkSessionCopyPendingStreamIndexUpdates(quiet.get());
  EXPECT_EQ(none->count, 0u);
  NetloomWiresharkStreamIndexResultDestroy(none);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    // The sentinel 7 proves the identifier was written as 0, not left untouched.
    std::uint64_t stream = 7;
    EXPECT_TRUE(NetloomWiresharkSessionStreamIdentifier(quiet.get(), 10 + i, &stream)) << i;
    EXPECT_EQ(stream, 0u);
  }
}

// The expected count only sizes the session's tables: too few, too many, none, one too large
// to hold, or one given once the pass has begun, the first pass numbers the same streams.
TEST(FirstPass, AnExpectedPacketCountOnlySizesTheTables) {
  const auto& packets = httpPackets();
  for (const std::uint64_t expected :
       {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{packets.size()},
        std::uint64_t{10 * packets.size()}, std::uint64_t{1} << 40}) {
    SCOPED_TRACE(expected);
    // When midway is true, the expected count is passed after the first packet has been observed.
    for (const bool midway : {false, true}) {
      auto session = makeSession();
      if (!midway) NetloomWiresharkSessionExpectPackets(session.get(), expected);
      for (std::size_t i = 0; i < packets.size(); ++i) {
        const auto context = contextFor(packets[i], 10 + i);
        ASSERT_TRUE(NetloomWiresharkSessionObservePacketKeepingStreams(session.get(), &context));
        if (midway && i == 0) NetloomWiresharkSessionExpectPackets(session.get(), expected);
      }
      // After finishing, every packet still maps to stream 0 and summarises, whatever count was
      // given.
      ASSERT_TRUE(NetloomWiresharkSessionFinishFirstPass(session.get()));
      for (std::size_t i = 0; i < packets.size(); ++i) {
        std::uint64_t stream = 7;
        EXPECT_TRUE(NetloomWiresharkSessionStreamIdentifier(session.get(), 10 + i, &stream)) << i;
        EXPECT_EQ(stream, 0u);
        const auto context = contextFor(packets[i], 10 + i);
        EXPECT_TRUE(summarize(session.get(), &context).ok) << i;
      }
    }
  }
}

// Observing in runs gives every packet the stream that observing it alone gives; a run ends at
// a packet libwireshark refuses, or when its gate says so.
TEST(FirstPass, ARunObservesAsSinglePacketsDo) {
  // Emptying the raw bytes of the fifth packet (identifier 5) makes libwireshark refuse it.
  auto packets = readFixture("tls.pcap");
  ASSERT_GE(packets.size(), 8u);
  packets[4].rawBytes = {};
  std::vector<NetloomWiresharkPacketContext> contexts;
  for (std::size_t i = 0; i < packets.size(); ++i) contexts.push_back(contextFor(packets[i], i + 1));
  // Collects each identifier's stream, or nullopt when the session has none for it.
  auto streamsOf = [&](NetloomWiresharkSession* session) {
    std::vector<std::optional<std::uint64_t>> streams;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      std::uint64_t stream = 0;
      streams.push_back(NetloomWiresharkSessionStreamIdentifier(session, i + 1, &stream)
                            ? std::optional(stream)
                            : std::nullopt);
    }
    return streams;
  };
  // Reference pass, one packet at a time; only identifier 5 is refused.
  auto alone = makeSession();
  for (std::size_t i = 0; i < packets.size(); ++i)
    EXPECT_EQ(NetloomWiresharkSessionObservePacketKeepingStreams(alone.get(), &contexts[i]), i != 4);
  const auto expected = streamsOf(alone.get());
  alone.reset();

  auto session = makeSession();
  std::vector<std::size_t> runEnds;
  // The returned count includes a refused packet, so the loop moves past it and never stalls: runs
  // end at 0 + 3 = 3, then 3 + 2 = 5, because index 4 is refused, and the next run starts at 5.
  for (std::size_t at = 0; at < contexts.size();) {
    at += NetloomWiresharkSessionObservePacketsKeepingStreams(
        session.get(), contexts.data() + at, std::min<std::size_t>(3, contexts.size() - at),
        [](void*, size_t) { return true; }, nullptr);
    runEnds.push_back(at);
  }
  EXPECT_EQ(runEnds[0], 3u);
  EXPECT_EQ(runEnds[1], 5u) << "the refused packet ends its run";
  // The refusal inside a run leaves the same reason a single observation would.
  EXPECT_EQ(reasonOf(session.get()),
            "Packet raw bytes are missing or have invalid lengths for Wireshark dissection.");
  EXPECT_EQ(streamsOf(session.get()), expected);
  EXPECT_FALSE(expected[4].has_value());

  // The gate increments asked and returns true only while asked is below 2: true on its first
  // call, false on its second, so the run stops with 2 packets observed.
  auto gated = makeSession();
  std::size_t asked = 0;
  EXPECT_EQ(NetloomWiresharkSessionObservePacketsKeepingStreams(
                gated.get(), contexts.data(), 4,
                [](void* data, size_t) { return ++*static_cast<std::size_t*>(data) < 2; },
                &asked),
            2u);
  EXPECT_EQ(asked, 2u);
  // A null gate never stops a run, so both remaining packets are observed.
  EXPECT_EQ(NetloomWiresharkSessionObservePacketsKeepingStreams(gated.get(), contexts.data() + 2,
                                                                2, nullptr, nullptr),
            2u);
  // An empty run and a null session both observe nothing and return 0.
  EXPECT_EQ(NetloomWiresharkSessionObservePacketsKeepingStreams(gated.get(), contexts.data(), 0,
                                                                nullptr, nullptr),
            0u);
  EXPECT_EQ(NetloomWiresharkSessionObservePacketsKeepingStreams(nullptr, contexts.data(), 2,
                                                                nullptr, nullptr),
            0u);
}

// Finishing the first pass refuses new packets until libwireshark is reacquired.
TEST(FirstPass, FinishingClosesObservationUntilReacquired) {
  auto session = makeSession();
  ASSERT_TRUE(observe(session.get(), httpPackets()[0], 1));
  EXPECT_TRUE(NetloomWiresharkSessionFinishFirstPass(session.get()));
  // Finishing an already finished pass still succeeds.
  EXPECT_TRUE(NetloomWiresharkSessionFinishFirstPass(session.get()));
  EXPECT_FALSE(observe(session.get(), httpPackets()[1], 2));
  EXPECT_EQ(reasonOf(session.get()),
            "Wireshark first-pass state is already finalized for this packet set.");
  // Identifier 1 was already observed, so it is only looked up and succeeds despite the finished
  // pass.
  EXPECT_TRUE(observe(session.get(), httpPackets()[0], 1)) << "an observed packet only checks";

  auto other = makeSession();  // pre-empts
  EXPECT_FALSE(observe(session.get(), httpPackets()[1], 2)) << "observing alone never re-acquires";
  const auto context = contextFor(httpPackets()[1], 2);
  // Summarising reacquires libwireshark and observes packet 2; afterwards observing a new packet 3
  // succeeds, so reacquisition reopens observation.
  EXPECT_TRUE(summarize(session.get(), &context).ok) << "re-acquires and observes on the spot";
  EXPECT_TRUE(observe(session.get(), httpPackets()[2], 3));
}

// A new epan session numbers streams from 0 again: identifiers from before a hand-over would
// name other conversations, so they go.
TEST(FirstPass, StreamIdentifiersAreDroppedWhenStreamsAreNumberedAfresh) {
  auto session = makeSession();
  ASSERT_TRUE(observe(session.get(), httpPackets()[0], 1));
  std::uint64_t stream = 5;
  ASSERT_TRUE(NetloomWiresharkSessionStreamIdentifier(session.get(), 1, &stream));
  EXPECT_EQ(stream, 0u);
  auto other = makeSession();
  // Identifiers survive mere pre-emption; they go only once a new epan session starts numbering.
  EXPECT_TRUE(NetloomWiresharkSessionStreamIdentifier(session.get(), 1, &stream))
      << "kept while released";
  // Following packet 1's stream still works while released.
  auto* candidates = NetloomWiresharkSessionCopyFollowStreamCandidates(session.get(), 1, 10);
  EXPECT_TRUE(candidates->ok);
  NetloomWiresharkFollowCandidateResultDestroy(candidates);
  // Observing reacquires with a new epan session, so packet 1's identifier is dropped and only the
  // DNS packet's new one remains.
  ASSERT_TRUE(observe(session.get(), readFixture("dns-udp.pcap")[0], 7));
  EXPECT_FALSE(NetloomWiresharkSessionStreamIdentifier(session.get(), 1, &stream));
  ASSERT_TRUE(NetloomWiresharkSessionStreamIdentifier(session.get(), 7, &stream));
  EXPECT_EQ(stream, std::uint64_t{1} << 32);
}

TEST(Summary, RefusesUnusablePackets) {
  auto session = makeSession();
  // Each case copies the shared fixture packet, so the cached vector stays intact.
  FixturePacket empty = httpPackets()[0];
  empty.rawBytes = {};
  auto context = contextFor(empty, 1);
  auto row = summarize(session.get(), &context);
  EXPECT_FALSE(row.ok);
  EXPECT_EQ(row.error,
            "Packet raw bytes are missing or have invalid lengths for Wireshark dissection.");
  const auto lent = visitSummary(session.get(), &context);
  EXPECT_EQ(lent.visits, 1);
  EXPECT_FALSE(lent.row.ok);
  EXPECT_EQ(lent.row.error, row.error);

  FixturePacket huge = httpPackets()[0];
  // An original length of 0x100000000 is refused with the same text as missing bytes.
  huge.originalLength = 0x100000000ll;
  context = contextFor(huge, 2);
  EXPECT_EQ(summarize(session.get(), &context).error,
            "Packet raw bytes are missing or have invalid lengths for Wireshark dissection.");

  FixturePacket alien = httpPackets()[0];
  // A link type the dissector table does not know fails with its own message.
  alien.linkLayerType = 60000;
  context = contextFor(alien, 3);
  EXPECT_EQ(summarize(session.get(), &context).error,
            "Wireshark does not support this packet link type.");

  // A packet the first pass never saw is observed on the spot.
  context = contextFor(httpPackets()[0], 4);
  row = summarize(session.get(), &context);
  EXPECT_TRUE(row.ok) << row.error;
  EXPECT_EQ(row.protocol, "TCP");
}

// A run of summaries ends at a packet that cannot be summarised, or when its visitor says so;
// the packets around stay as they are summarised alone.
TEST(Summary, ARunEndsAtAFailureOrWhenItsVisitorStops) {
  // A copy of the fixture, with the third packet's bytes emptied so its summary fails.
  auto session = makeSession();
  auto packets = httpPackets();
  ASSERT_GE(packets.size(), 6u);
  packets[2].rawBytes = {};
  std::vector<NetloomWiresharkPacketContext> contexts;
  for (std::size_t i = 0; i < packets.size(); ++i) contexts.push_back(contextFor(packets[i], i + 1));
  // Summarised in runs of 4, compared below against each packet summarised alone.
  const auto inRuns = visitSummaryRuns(session.get(), contexts, 4);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE("packet " + std::to_string(i + 1));
    const auto alone = visitSummary(session.get(), &contexts[i]);
    // The failing packet still gets exactly one visit; the packets after it in the same run are
    // summarised as if alone.
    EXPECT_EQ(inRuns[i].visits, 1);
    EXPECT_EQ(inRuns[i].row.ok, i != 2);
    EXPECT_EQ(inRuns[i].row.error, alone.row.error);
    EXPECT_EQ(inRuns[i].row.info, alone.row.info);
    EXPECT_EQ(inRuns[i].stream, alone.stream);
  }
  // Three packets, a visitor that stops after the second: two visited.
  std::size_t seen = 0;
  EXPECT_EQ(NetloomWiresharkSessionVisitPacketSummaries(
                session.get(), contexts.data() + 3, 3,
                [](void* data, size_t, const NetloomWiresharkSummaryView*) {
                  return ++*static_cast<std::size_t*>(data) < 2;
                },
                &seen),
            2u);
  EXPECT_EQ(seen, 2u);
  // An empty run visits nothing, even with a visitor that always continues.
  EXPECT_EQ(NetloomWiresharkSessionVisitPacketSummaries(session.get(), contexts.data(), 0,
                                                        [](void*, size_t,
                                                           const NetloomWiresharkSummaryView*) {
                                                          return true;
                                                        },
                                                        nullptr),
            0u);
}

// Secrets per session are capped in total bytes; empty secrets are refused outright.
TEST(Secrets, SixteenMebibytesPerSessionAtMost) {
  auto session = makeSession();
  // 8u << 20 is 8,388,608 bytes; two such buffers fill the 16,777,216-byte cap exactly, so one
  // more byte fails.
  const std::vector<std::uint8_t> half(8u << 20, 'x');
  const std::uint8_t one = 'x';
  constexpr std::uint32_t kTLSKeyLog = 0x544c534b;
  EXPECT_FALSE(NetloomWiresharkSessionAddDecryptionSecrets(session.get(), kTLSKeyLog, &one, 0));
  EXPECT_TRUE(NetloomWiresharkSessionAddDecryptionSecrets(session.get(), kTLSKeyLog, half.data(),
                                                          half.size()));
  EXPECT_TRUE(NetloomWiresharkSessionAddDecryptionSecrets(session.get(), kTLSKeyLog, half.data(),
                                                          half.size()));
  EXPECT_FALSE(NetloomWiresharkSessionAddDecryptionSecrets(session.get(), kTLSKeyLog, &one, 1));
}

// A FIFO as the key log would hang libwireshark's blocking open on every capture.
TEST(Secrets, KeyLogThatIsNotARegularFileIsNotHandedOver) {
  const std::string fifo = configurationDirectory() + "/keylog.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The key-log path is process-wide, so it is cleared and the FIFO removed before any assertion
  // can end the test early.
  NetloomWiresharkSetTLSKeyLogFile(fifo.c_str());
  auto session = makeSession();
  const auto outcome = runTwoPasses(session.get(), readFixture("tls.pcap"));
  NetloomWiresharkSetTLSKeyLogFile(nullptr);
  unlink(fifo.c_str());
  // The run completes and the TLS record dissects as TLSv1.2 with no HTTP row, so nothing was
  // decrypted through the FIFO.
  EXPECT_EQ(outcome.summaries[3].protocol, "TLSv1.2");
  for (const auto& row : outcome.summaries) EXPECT_NE(row.protocol, "HTTP");
}

}  // namespace
}  // namespace netloom::test

namespace netloom::test {
namespace {

// libwireshark 4.0 asks for an interface name by identifier alone; the section of the packet
// being dissected completes the key, so equal identifiers in two sections keep their names.
TEST(PacketProvider, InterfaceNamesPerSection) {
  using namespace vantler::wireshark;
  // Interface names and descriptions are keyed by section and interface identifier; lookups use
  // the section of the most recently merged context.
  packet_provider_data provider;
  NetloomWiresharkPacketContext context{};
  context.interfaceID = 0;
  context.sectionNumber = 0;
  context.interfaceName = "en0";
  MergeInterfaceMetadata(provider, ContextViewFromC(context));
  context.sectionNumber = 1;
  context.interfaceName = "";
  context.interfaceDescription = "second";
  MergeInterfaceMetadata(provider, ContextViewFromC(context));
  // The lookup uses section 1, the last merged; its empty name stored nothing, so the name falls
  // back to "unknown" while the description is found.
  EXPECT_STREQ(kPacketProviderFuncs.get_interface_name(&provider, 0), "unknown")
      << "an empty name creates no entry";
  EXPECT_STREQ(kPacketProviderFuncs.get_interface_description(&provider, 0), "second");
  context.sectionNumber = 0;
  context.interfaceName = nullptr;
  context.interfaceDescription = nullptr;
  // Merging section 0 again with null strings switches the lookup section without overwriting
  // "en0"; section 0 has no description, hence null.
  MergeInterfaceMetadata(provider, ContextViewFromC(context));
  EXPECT_STREQ(kPacketProviderFuncs.get_interface_name(&provider, 0), "en0");
  EXPECT_EQ(kPacketProviderFuncs.get_interface_description(&provider, 0), nullptr);
  // An unknown identifier and a null provider both answer "unknown".
  EXPECT_STREQ(kPacketProviderFuncs.get_interface_name(&provider, 3), "unknown");
  EXPECT_STREQ(kPacketProviderFuncs.get_interface_name(nullptr, 0), "unknown");
  EXPECT_EQ(kPacketProviderFuncs.get_modified_block(&provider, nullptr), nullptr);
}

// Without hasTimestampPrecision, the given precision is ignored and 9 is used.
TEST(PacketProvider, ContextViewPrecision) {
  using namespace vantler::wireshark;
  NetloomWiresharkPacketContext context{};
  context.timestampPrecision = 3;
  EXPECT_EQ(ContextViewFromC(context).timestampPrecision, 9u) << "not meaningful";
  context.hasTimestampPrecision = true;
  EXPECT_EQ(ContextViewFromC(context).timestampPrecision, 3u);
  context.timestampPrecision = 10;
  // A flagged value of 10 is out of range and falls back to 9.
  EXPECT_EQ(ContextViewFromC(context).timestampPrecision, 9u);
  // 4.0 aborts on precisions other than 0-3, 6 and 9.
  for (auto [given, used] :
       {std::pair{0u, 0}, {3u, 3}, {4u, 6}, {5u, 6}, {6u, 6}, {7u, 9}, {9u, 9}})
    EXPECT_EQ(SupportedTimestampPrecision(given), used);
}

}  // namespace
}  // namespace netloom::test

namespace netloom::test {
namespace {

// Two offline sessions on two threads keep pre-empting each other while a third thread reads
// through the session-mutex-only calls: every call returns, and each session still works alone.
TEST(Concurrency, SessionsOnSeveralThreadsTakeTurns) {
  const auto& packets = httpPackets();
  auto first = makeSession();
  auto second = makeSession();
  std::atomic<bool> done{false};
  // Five rounds per thread; the results are ignored because pre-emption by the other thread can
  // make any call fail.
  auto work = [&packets](NetloomWiresharkSession* session) {
    for (int round = 0; round < 5; ++round)
      for (std::size_t i = 0; i < packets.size(); ++i) {
        const auto context = contextFor(packets[i], i + 1);
        NetloomWiresharkSessionObservePacket(session, &context);
        NetloomWiresharkStreamIndexResultDestroy(
            NetloomWiresharkSessionCopyPendingStreamIndexUpdates(session));
        summarize(session, &context);
      }
  };
  // Runs until both workers are joined.
  std::thread reader([&] {
    std::uint64_t stream = 0;
    while (!done) {
      NetloomWiresharkSessionStreamIdentifier(first.get(), 1, &stream);
      // The reason string is allocated for the caller, who releases it with free.
      free(NetloomWiresharkSessionUnavailableReason(second.get()));
      NetloomWiresharkExceptionReportDestroy(
          NetloomWiresharkSessionCopyNextCriticalException(first.get()));
    }
  });
  std::thread a(work, first.get());
  std::thread b(work, second.get());
  a.join();
  b.join();
  // Set only after both workers finish, so the reader overlaps all of their calls.
  done = true;
  reader.join();
  // The second session takes over, so the first one starts afresh below whichever thread ended
  // last: state left by the interleaving could show the request as a retransmission (a segment
  // observed after later ones of its stream), which is dissected as plain TCP.
  ASSERT_TRUE(observe(second.get(), packets[0], 1));
  // The second session's observation takes libwireshark, so the first no longer owns it.
  ASSERT_FALSE(owns(first.get()));
  const auto context = contextFor(packets[3], 4);
  // Summarising reacquires for the first session and dissects packet 4 as HTTP.
  const auto row = summarize(first.get(), &context);
  EXPECT_TRUE(row.ok) << row.error;
  EXPECT_EQ(row.protocol, "HTTP");
}

}  // namespace
}  // namespace netloom::test
