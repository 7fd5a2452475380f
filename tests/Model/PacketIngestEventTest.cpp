/*
 * Tests the packet ingest event variant and its handler type. Equality first compares which case
 * is held, then its payload. Messages compare with canonical Unicode equivalence, and packet lists
 * compare in order. The handler accepts either an event or a core error.
 */
#include "Vantler/Model/PacketIngestEvent.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vantler {
namespace {

using Event = PacketIngestEvent;

// Summaries built here differ only in packet number, so the batches of a and b below differ only
// by order.
PacketSummary summary(std::uint64_t number) {
  return PacketSummary({
      .packetNumber = number,
      .timestamp = Date{1},
      .source = CaptureSource::live,
      .transportHint = TransportProtocolHint::udp,
      .endpoints = PacketEndpoints{},
      .originalLength = 60,
      .capturedLength = 60,
      .infoSummary = "",
      .layers = {},
      .decodeStatus = PacketDecodeStatus{PacketDecodeStatus::Kind::complete, std::nullopt},
      .captureMetadata = PacketCaptureMetadata{CaptureLinkType::ethernet, false, {}, {}},
  });
}

// Starts from the empty snapshot and changes only the drop count, so two snapshots differ in that
// field alone.
CaptureHealthSnapshot health(std::uint64_t dropped) {
  auto snapshot = CaptureHealthSnapshot::empty();
  snapshot.packetsDropped = dropped;
  return snapshot;
}

TEST(PacketIngestEvent, EqualityIsByCaseAndPayload) {
  using Phase = LiveCaptureSessionPhase;
  const auto append = PacketBatchDisposition::append;
  const auto a = summary(1);
  const auto b = summary(2);
  struct Case {
    Event left;
    Event right;
    bool equal;
  };
  // Failed live and failed document states with the same text are unequal because the case
  // differs. Equal packets with a different disposition are unequal, and two empty batches are
  // equal.
  const Case cases[] = {
      {Event::liveStateChanged(Phase::running, "A"), Event::liveStateChanged(Phase::running, "A"),
       true},
      {Event::liveStateChanged(Phase::running, "A"), Event::liveStateChanged(Phase::running, "B"),
       false},
      {Event::liveStateChanged(Phase::running, "Caf\u00e9"),
       Event::liveStateChanged(Phase::running, "Cafe\u0301"), true},
      {Event::liveStateChanged(Phase::failed, "A"),
       Event::documentStateChanged(OfflineCaptureDocumentPhase::failed, "A"), false},
      {Event::packetBatch({a, b}, append),
       Event::packetBatch({a, b}, PacketBatchDisposition::replace), false},
      {Event::packetBatch({a, b}, append), Event::packetBatch({b, a}, append),
       false},
      {Event::packetBatch({}, append), Event::packetBatch({}, append), true},
      {Event::packetSummaryUpdates({{1, "DNS", "q", std::nullopt}}),
       Event::packetSummaryUpdates({{1, "DNS", "q", std::nullopt}}), true},
      {Event::healthChanged(health(1)), Event::healthChanged(health(2)), false},
      {Event::healthChanged(health(1)), Event::healthChanged(health(1)), true},
      {Event::loadProgressChanged(PacketLoadProgress::idle()),
       Event::loadProgressChanged(PacketLoadProgress::idle()), true},
      {Event::documentMetadataChanged({CaptureFileFormat::pcap, {}, {}, {}, {}}),
       Event::documentMetadataChanged({CaptureFileFormat::pcapng, {}, {}, {}, {}}), false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Both operand orders are checked, so equality must be symmetric for every case.
    EXPECT_EQ(cases[i].left == cases[i].right, cases[i].equal) << "case " << i;
    EXPECT_EQ(cases[i].right == cases[i].left, cases[i].equal) << "case " << i;
  }
}

TEST(PacketIngestEvent, HandlerTakesSuccessOrFailure) {
  std::vector<PacketIngestEventResult> received;
  // received is captured by reference, so the handler must not be called after it goes out of
  // scope.
  PacketIngestEventHandler handler = [&](PacketIngestEventResult r) { received.push_back(r); };
  const auto failed = Event::liveStateChanged(LiveCaptureSessionPhase::failed, "S.");
  // An event converts implicitly to the success side of the result.
  handler(failed);
  handler(std::unexpected(NetloomCoreError{NetloomCoreError::Code::liveSessionStartFailed, "S."}));
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], failed);
  EXPECT_EQ(received[1].error().message, "S.");
  // A default-constructed handler holds no callable and converts to false.
  EXPECT_FALSE(PacketIngestEventHandler{});  // empty: no handler
}

}  // namespace
}  // namespace vantler
