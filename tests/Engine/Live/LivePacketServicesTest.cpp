// Inspection, display filters, following, re-analysis and redissection of a live capture's
// stored packets, running and stopped, with libwireshark.
#include <gtest/gtest.h>

#include "Vantler/Engine/Live/VNTLNativeLiveSession.hpp"
#include "tests/Engine/LiveCaptureTestSupport.hpp"

using namespace vantler;
using namespace netloom::test;
using Phase = VNTLNativeLiveSessionPhase;

namespace {

constexpr const char* kMain = ScriptedLiveCapture::kMainInterface;

// Packets 1 and 3 go to port 2000, 2 and 4 to port 3000: two UDP streams.
struct Capture : ScriptedLiveCapture {
  std::shared_ptr<ScriptedCaptureHandle> device = backend->plan(kMain);

  explicit Capture(bool disablesWireshark = false)
      : ScriptedLiveCapture(liveOptions(), {}, disablesWireshark) {
    EXPECT_TRUE(session->start());
    for (int i = 0; i < 4; ++i) {
      device->pushPacket(udpFrame(1000, i % 2 == 0 ? 2000 : 3000, "payload " + std::to_string(i)));
    }
    EXPECT_TRUE(recorder.waitForRows(4));
  }
};

// Packet 3 is the third frame pushed (index 2): port 2000, payload "payload 2".
TEST(LivePacketServices, InspectionUsesTheLiveSessionAndRebuildsOneAfterAStop) {
  Capture c;
  auto inspection = c.session->inspectPacket(3);
  ASSERT_TRUE(inspection) << inspection.error().localizedDescription;
  EXPECT_EQ((*inspection)->packetIdentifier, 3u);
  EXPECT_FALSE((*inspection)->detailNodes.empty());
  EXPECT_EQ((*inspection)->rawBytes.toVector(), udpFrame(1000, 2000, "payload 2"));

  // Only identifiers 1 to 4 are stored, so 99 is refused with the store's message rather than an
  // empty inspection.
  auto missing = c.session->inspectPacket(99);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().localizedDescription, "Packet 99 is not available in the live backing store.");

  // The stop releases the dissection session; the next inspection builds one over the stored
  // packets, and the pointer comparison below shows a second inspection reuses it.
  c.session->stop();
  EXPECT_EQ(c.read(&VNTLNativeLiveSessionState::dissectionSession), nullptr);
  auto afterStop = c.session->inspectPacket(2);
  ASSERT_TRUE(afterStop);
  EXPECT_FALSE((*afterStop)->detailNodes.empty());
  const auto rebuilt = c.read(&VNTLNativeLiveSessionState::dissectionSession);
  ASSERT_NE(rebuilt, nullptr);
  ASSERT_TRUE(c.session->inspectPacket(4));
  EXPECT_EQ(c.read(&VNTLNativeLiveSessionState::dissectionSession), rebuilt) << "rebuilt once";
}

TEST(LivePacketServices, DisplayFiltersEvaluateStoredPackets) {
  Capture c;
  // 129 identifiers is one past the 128 limit; the batch is refused on its size alone, whatever
  // the identifiers are.
  std::vector<std::uint64_t> tooMany(129, 1);
  auto refused = c.session->evaluateDisplayFilter(tooMany, 1);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(isNativeBridgeError(refused.error(), NativeBridgeErrorKind::unavailable));
  EXPECT_EQ(refused.error().localizedDescription, "Display-filter batches are limited to 128 packets.");

  // Generation 7 ties the evaluation below to this activation.
  auto validation = c.session->activateDisplayFilter("udp.dstport == 2000", 7);
  ASSERT_TRUE(validation);
  EXPECT_EQ(validation->status, DisplayFilterValidationStatus::valid);
  // 42 is not stored and drops out of the evaluated list, which otherwise keeps the order asked
  // for; only 3 and 1 went to port 2000.
  auto batch = c.session->evaluateDisplayFilter({4, 3, 42, 2, 1}, 7);
  ASSERT_TRUE(batch) << batch.error().localizedDescription;
  EXPECT_EQ(batch->generation, 7u);
  EXPECT_EQ(batch->evaluatedPacketIDs, (std::vector<std::uint64_t>{4, 3, 2, 1}));
  EXPECT_EQ(batch->matchingPacketIDs, (std::vector<std::uint64_t>{3, 1}));

  // After a stop the filter is activated on a session rebuilt over the stored packets.
  c.session->stop();
  // After the stop a new generation is activated; port 3000 holds packets 2 and 4.
  ASSERT_TRUE(c.session->activateDisplayFilter("udp.dstport == 3000", 8));
  batch = c.session->evaluateDisplayFilter({1, 2, 3, 4}, 8);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->matchingPacketIDs, (std::vector<std::uint64_t>{2, 4}));
}

TEST(LivePacketServices, WithoutWiresharkEvaluationIsUnavailableAndActivationRebuilds) {
  // With libwireshark disabled, evaluation has no session to run on and summary updates have
  // nothing to replace.
  Capture c(true);
  auto unavailable = c.session->evaluateDisplayFilter({1}, 1);
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().localizedDescription,
            "Wireshark display-filter evaluation is unavailable for this capture.");
  auto updates = c.session->makeSummaryUpdates({1, 2});
  ASSERT_TRUE(updates);
  EXPECT_TRUE(updates->empty()) << "built-in rows never replace rows";

  // While the capture runs the rebuilt session stays open for the loop's next packets.
  ASSERT_TRUE(c.session->activateDisplayFilter("udp", 1));
  // Packet 5 arrives after the activation; both 1 and 5 matching "udp" shows the rebuilt session
  // also dissected the loop's new packet.
  c.device->pushPacket(udpFrame(1000, 2000, "after"));
  ASSERT_TRUE(c.recorder.waitForRows(5));
  auto batch = c.session->evaluateDisplayFilter({1, 5}, 1);
  ASSERT_TRUE(batch) << batch.error().localizedDescription;
  EXPECT_EQ(batch->matchingPacketIDs, (std::vector<std::uint64_t>{1, 5}));
  EXPECT_EQ(c.recorder.rows().back().row->protocolSummary, "UDP");
}

TEST(LivePacketServices, ReanalysisAndRedissection) {
  Capture c;
  // 77 is not stored and is skipped; the updates follow the order asked for, so packet 2 comes
  // first.
  auto updates = c.session->makeSummaryUpdates({2, 1, 77});
  ASSERT_TRUE(updates);
  ASSERT_EQ(updates->size(), 2u);
  EXPECT_EQ((*updates)[0]->packetIdentifier, 2u);
  EXPECT_EQ((*updates)[0]->protocolSummary, "UDP");

  std::vector<std::size_t> batches;
  const auto collect = [&](auto rows) { batches.push_back(rows.size()); };
  // While the capture runs the call succeeds with false and hands the collector nothing.
  auto running = c.session->redissect(3, {}, collect);
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);
  c.session->stop();
  // Once stopped, the four stored packets reach the collector as batches of 3 and then 1, and the
  // result is true.
  auto redissected = c.session->redissect(3, {}, collect);
  ASSERT_TRUE(redissected) << redissected.error().localizedDescription;
  EXPECT_TRUE(*redissected);
  EXPECT_EQ(batches, (std::vector<std::size_t>{3, 1}));

  // A cancel check that always answers true ends redissection with a cancelled error.
  auto cancelled = c.session->redissect(3, [] { return true; }, collect);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(isNativeBridgeError(cancelled.error(), NativeBridgeErrorKind::cancelled));
  EXPECT_EQ(cancelled.error().localizedDescription, "Decrypting the capture was cancelled.");
}

TEST(LivePacketServices, FollowingRunningAndStopped) {
  Capture c;
  // 42 is not a stored packet, so there is no stream to follow.
  auto unfollowable = c.session->followStream(42, std::nullopt, FollowStreamLimits::defaultLimits());
  ASSERT_FALSE(unfollowable);

  // Packet 3 belongs to the port-2000 stream, which holds packets 1 and 3; capturedThroughPacketID
  // is 4, the last packet stored.
  auto followed = c.session->followStream(3, FollowStreamProtocol::udp, FollowStreamLimits::defaultLimits());
  ASSERT_TRUE(followed) << followed.error().localizedDescription;
  EXPECT_EQ(followed->capturedThroughPacketID, 4u);
  ASSERT_EQ(followed->records.size(), 2u);
  EXPECT_EQ(followed->records[0].packetID, 1u);
  EXPECT_EQ(followed->records[1].packetID, 3u);
  EXPECT_EQ(std::string(followed->records[1].data.begin(), followed->records[1].data.end()), "payload 2");

  c.session->stop();
  std::vector<FollowStreamProgress> progress;
  // Packet 2 belongs to the port-3000 stream; progress starts at one of four packets and ends with
  // the total of 4.
  auto stopped = c.session->followStream(2, FollowStreamProtocol::udp, FollowStreamLimits::defaultLimits(),
                                         [&](const FollowStreamProgress& p) { progress.push_back(p); });
  ASSERT_TRUE(stopped) << stopped.error().localizedDescription;
  ASSERT_EQ(stopped->records.size(), 2u);
  EXPECT_EQ(stopped->records[0].packetID, 2u);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), (FollowStreamProgress{1, 4}));
  EXPECT_EQ(progress.back().totalPacketCount, 4);

  // A cancel check that always answers true stops the follow with a cancelled error.
  auto cancelled = c.session->followStream(2, std::nullopt, FollowStreamLimits::defaultLimits(), {},
                                           [] { return true; });
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(isNativeBridgeError(cancelled.error(), NativeBridgeErrorKind::cancelled));

  // A capture without libwireshark cannot follow streams even after it has stopped.
  Capture disabled(true);
  disabled.session->stop();
  auto unavailable = disabled.session->followStream(1, std::nullopt, FollowStreamLimits::defaultLimits());
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().localizedDescription, "Wireshark Stream following is unavailable for this capture.");
}

}  // namespace
