// The native live session over scripted capture devices: phases, numbering, health, failures,
// clearing, and the loops' handling of their sources.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "Vantler/Engine/Live/VNTLNativeLiveSession.hpp"
#include "tests/Engine/LiveCaptureTestSupport.hpp"

using namespace vantler;
using namespace netloom::test;
using Phase = VNTLNativeLiveSessionPhase;

namespace {

// The interface every test plans by default; the expected phase messages name eth9, so these tests
// rely on this being that interface.
constexpr const char* kMain = ScriptedLiveCapture::kMainInterface;

// Defaults to Wireshark disabled, so most tests see the built-in dissector and the "details are
// disabled" status; passing false for the third argument makes the session consult the
// environment's dissection session factory.
struct Harness : ScriptedLiveCapture {
  explicit Harness(VNTLNativeCaptureOptionsDescriptor options = liveOptions(),
                   VNTLNativeLiveSessionEnvironment environment = {}, bool disablesWireshark = true)
      : ScriptedLiveCapture(std::move(options), std::move(environment), disablesWireshark) {}
};

// Keeps delivery order, so comparing with counting() checks both that numbering has no gaps and
// that rows arrive in order.
std::vector<std::uint64_t> rowIdentifiers(const std::vector<RecordedRow>& rows) {
  std::vector<std::uint64_t> ids;
  for (const auto& row : rows) ids.push_back(row.identifier);
  return ids;
}

// Inclusive at both ends: counting(1, 3) gives {1, 2, 3}, and counting(3, 1) gives an empty list.
std::vector<std::uint64_t> counting(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> ids;
  for (auto id = from; id <= to; ++id) ids.push_back(id);
  return ids;
}

// Keeps only phase and message, so these comparisons ignore other fields of a recorded phase, such
// as its generation.
std::vector<std::pair<Phase, std::string>> phaseList(const std::vector<RecordedPhase>& phases) {
  std::vector<std::pair<Phase, std::string>> list;
  for (const auto& phase : phases) list.emplace_back(phase.phase, phase.message);
  return list;
}

TEST(LiveSession, NumbersStoresAndReportsEveryPacketWithHealthEvery128) {
  Harness h;
  auto device = h.backend->plan(kMain);
  ASSERT_TRUE(h.session->start());
  for (int i = 0; i < 256; ++i) device->pushPacket(udpFrame(1000, 2000, "packet " + std::to_string(i)));
  ASSERT_TRUE(h.recorder.waitForRows(256));
  // Health is waited for separately because the last health report may be recorded after the 256th
  // row that ended the previous wait.
  ASSERT_TRUE(h.recorder.waitFor([](const LiveSessionRecorder& r) { return r.healthLocked().size() >= 2; }));

  const auto rows = h.recorder.rows();
  // Identifiers start at 1, not 0, and run without a gap.
  EXPECT_EQ(rowIdentifiers(rows), counting(1, 256));
  EXPECT_EQ(rows[0].interfaceIdentifier, kMain);
  EXPECT_EQ(rows[0].interfaceName, kMain);
  EXPECT_EQ(rows[0].row->packetNumber, 1u);
  EXPECT_EQ(phaseList(h.recorder.phases()),
            (std::vector<std::pair<Phase, std::string>>{{Phase::starting, "Starting capture on eth9..."},
                                                        {Phase::running, "Capture running on eth9."}}));
  // Health right after the 128th and the 256th row.
  const auto kinds = h.recorder.kinds();
  // Counts the rows recorded before each health event; with health after every 128 rows, 256
  // packets give {128, 256}.
  std::vector<std::size_t> healthAfterRow;
  std::size_t seenRows = 0;
  for (const auto& kind : kinds) {
    if (kind == "row") ++seenRows;
    if (kind == "health") healthAfterRow.push_back(seenRows);
  }
  EXPECT_EQ(healthAfterRow, (std::vector<std::size_t>{128, 256}));
  // The second report counts every packet taken so far.
  EXPECT_EQ(h.recorder.health()[1]->packetsReceived, 256u);
  EXPECT_EQ(h.recorder.health()[1]->statusMessage,
            "Wireshark details are disabled; capture continues with the built-in dissector.");

  // Packet number 200 holds the payload "packet 199", because the push loop counts from 0 while
  // numbering starts at 1.
  const auto record = h.stored(200);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->rawBytes.toVector(), udpFrame(1000, 2000, "packet 199"));
  EXPECT_EQ(record->timestamp, (Date{1'700'000'000.25}));
  EXPECT_EQ(record->interfaceName, kMain);
  EXPECT_FALSE(record->isClassicPCAP);
  // The state holds the next number to assign, so after 256 packets it reads 257.
  EXPECT_EQ(h.read(&VNTLNativeLiveSessionState::packetNumber), 257u);

  // A second start while running changes nothing and reports nothing.
  h.recorder.clear();
  // A start on a running session still returns success.
  ASSERT_TRUE(h.session->start());
  EXPECT_TRUE(h.recorder.kinds().empty());
  // One opened device shows that the second start did not open the interface again.
  EXPECT_EQ(h.backend->openedDevices().size(), 1u);
}

TEST(LiveSession, AFailedOpenReportsOnlyStartingAndLeavesTheSessionFailed) {
  Harness h;
  // Makes the next open of kMain fail with this error instead of returning a scripted device.
  h.backend->planFailure(kMain, makeNativeBridgeError(3, "The device eth9 cannot be used."));
  auto started = h.session->start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().localizedDescription, "The device eth9 cannot be used.");
  EXPECT_EQ(phaseList(h.recorder.phases()),
            (std::vector<std::pair<Phase, std::string>>{{Phase::starting, "Starting capture on eth9..."}}));
  // The session ends in failed even though only the starting phase was reported; the error comes
  // back from start() instead of through the error callback.
  EXPECT_EQ(h.read(&VNTLNativeLiveSessionState::phase), Phase::failed);
  EXPECT_FALSE(h.read(&VNTLNativeLiveSessionState::running));
  EXPECT_TRUE(h.recorder.errors().empty());

  // Planning a working device afterwards lets a later start succeed, and numbering begins again at
  // 1.
  auto device = h.backend->plan(kMain);
  ASSERT_TRUE(h.session->start());
  device->pushPacket(udpFrame(1, 2, "x"));
  ASSERT_TRUE(h.recorder.waitForRows(1));
  EXPECT_EQ(h.recorder.rows()[0].identifier, 1u);
}

TEST(LiveSession, WithoutAWiresharkSessionTheStatusSaysWhy) {
  VNTLNativeLiveSessionEnvironment failing;
  int made = 0;
  // Counts calls and always fails, so the test can check how often the session asks for a
  // dissection session.
  failing.dissectionSessionFactory = [&made]() -> std::expected<std::shared_ptr<WiresharkEpanSession>, NativeBridgeError> {
    ++made;
    return std::unexpected(makeNativeBridgeError(12, "no"));
  };
  // Wireshark is enabled here, so start() asks this factory.
  Harness h(liveOptions(), failing, false);
  ASSERT_TRUE(h.session->start());
  // A failing factory is asked once per start, and the capture still runs.
  EXPECT_EQ(made, 1);
  EXPECT_EQ(h.read(&VNTLNativeLiveSessionState::statusMessage),
            "Wireshark details are unavailable; capture continues with the built-in dissector.");
  EXPECT_FALSE(h.read(&VNTLNativeLiveSessionState::hadWorkingDissectionSession));

  // A clear of a stopped capture makes no session nobody would finish.
  h.session->stop();
  // With the capture stopped, clearing asks the factory for no new session: the count stays at 1
  // and no session is held.
  h.session->clearPackets();
  EXPECT_EQ(made, 1);
  EXPECT_EQ(h.read(&VNTLNativeLiveSessionState::dissectionSession), nullptr);
}

TEST(LiveSession, PauseStopsReadingAndResumeGoesOn) {
  Harness h;
  auto device = h.backend->plan(kMain);
  ASSERT_TRUE(h.session->start());
  // Waiting until idle puts the loop inside a blocking read before pausing, so the one packet
  // taken after the pause is certain.
  ASSERT_TRUE(device->waitUntilIdle());
  h.recorder.clear();

  h.session->pause();
  // Pausing reports its phase and a health snapshot at once, in that order.
  EXPECT_EQ(h.recorder.kinds(), (std::vector<std::string>{"phase", "health"}));
  EXPECT_EQ(phaseList(h.recorder.phases()),
            (std::vector<std::pair<Phase, std::string>>{{Phase::paused, "Capture paused."}}));
  // The read already waiting takes one packet; after it nothing is read while paused.
  for (int i = 0; i < 3; ++i) device->pushPacket(udpFrame(1, 2, std::to_string(i)));
  ASSERT_TRUE(h.recorder.waitForRows(1));
  // Taking the read count and checking it again after 200 ms shows that the loop does not call
  // read at all while paused.
  const auto readsWhilePaused = device->reads();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(device->reads(), readsWhilePaused);
  EXPECT_EQ(h.recorder.rows().size(), 1u);
  // The received counter counts only packets the loop actually took.
  EXPECT_EQ(h.read(&VNTLNativeLiveSessionState::packetsReceived), 1u);

  // Repeated pauses change nothing and report nothing.
  h.recorder.clear();
  h.session->pause();
  EXPECT_TRUE(h.recorder.kinds().empty());

  // Resuming takes the two queued packets with numbers 2 and 3, so a pause does not restart
  // numbering.
  h.session->resume();
  EXPECT_EQ(phaseList(h.recorder.phases()),
            (std::vector<std::pair<Phase, std::string>>{{Phase::running, "Capture resumed."}}));
  ASSERT_TRUE(h.recorder.waitForRows(2));
  EXPECT_EQ(rowIdentifiers(h.recorder.rows()), (std::vector<std::uint64_t>{2, 3}));
  h.recorder.clear();
  // Resuming a running capture reports nothing.
  h.session->resume();
  EXPECT_TRUE(h.recorder.kinds().empty());
}

TEST(LiveSession, StopReportsCollectsStatisticsAndKeepsThePackets) {
  Harness h;
  auto device = h.backend->plan(kMain);
  // From the assertions below, the three values are received, dropped and dropped by the
  // interface.
  device->setStatistics(LiveCaptureStatistics{1000, 7, 3});
  ASSERT_TRUE(h.session->start());
  for (int i = 0; i < 5; ++i) device->pushPacket(udpFrame(1, 2, std::to_string(i)));
  ASSERT_TRUE(h.recorder.waitForRows(5));
  h.recorder.clear();

  h.session->stop();
  // Stop reports the stopping phase, a final health snapshot carrying the device statistics, then
  // the stopped phase.
  EXPECT_EQ(h.recorder.kinds(), (std::vector<std::string>{"phase", "health", "phase"}));
  EXPECT_EQ(phaseList(h.recorder.phases()),
            (std::vector<std::pair<Phase, std::string>>{{Phase::stopping, "Stopping capture..."},
                                                        {Phase::stopped, "Capture stopped."}}));
  const auto health = h.recorder.health().at(0);
  EXPECT_EQ(health->packetsReceived, 1000u);
  EXPECT_EQ(health->packetsDropped, 7u);
  EXPECT_EQ(health->packetsDroppedByInterface, 3u);
  // Observed is received plus dropped, 1000 + 7 = 1007; the 3 interface drops are not added.
  EXPECT_EQ(health->packetsObserved, 1007u);
  EXPECT_EQ(device->closes(), 1u);
  // Stopping keeps every stored packet readable.
  EXPECT_EQ(h.storedCount(), 5u);
  ASSERT_TRUE(h.stored(5));

  // libpcap counting fewer than the loop took keeps the loop's count.
  Harness fewer;
  auto quiet = fewer.backend->plan(kMain);
  quiet->setStatistics(LiveCaptureStatistics{1, 0, 0});
  ASSERT_TRUE(fewer.session->start());
  for (int i = 0; i < 3; ++i) quiet->pushPacket(udpFrame(1, 2, std::to_string(i)));
  ASSERT_TRUE(fewer.recorder.waitForRows(3));
  fewer.session->stop();
  EXPECT_EQ(fewer.read(&VNTLNativeLiveSessionState::packetsReceived), 3u);

  h.recorder.clear();
  // A second stop repeats health and the stopped phase, but reports no stopping phase and does not
  // close the device again.
  h.session->stop();
  EXPECT_EQ(h.recorder.kinds(), (std::vector<std::string>{"health", "phase"}));
  EXPECT_EQ(device->closes(), 1u);

  Harness never;
  // Stopping a session that never started still reports health and ends in the stopped phase.
  never.session->stop();
  EXPECT_EQ(never.recorder.kinds(), (std::vector<std::string>{"health", "phase"}));
  EXPECT_EQ(never.read(&VNTLNativeLiveSessionState::phase), Phase::stopped);
}

TEST(LiveSession, TheMainLoopFailsTheCaptureWhenItsSourceEnds) {
  struct Case {
    const char* what;
    std::function<void(ScriptedCaptureHandle&)> end;
    std::string message;
  };
  // One case for each way the source can end: a plain stop, or a failure whose text goes into the
  // message.
  const std::vector<Case> cases = {
      {"stopped", [](ScriptedCaptureHandle& d) { d.pushStopped(); }, "libpcap ended capture unexpectedly."},
      {"failure", [](ScriptedCaptureHandle& d) { d.pushFailure("The interface went down."); },
       "libpcap stopped reading packets: The interface went down."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    auto device = h.backend->plan(kMain);
    ASSERT_TRUE(h.session->start());
    device->pushPacket(udpFrame(1, 2, "a"));
    // A timeout before the end shows that timeouts alone do not end the loop.
    device->pushTimeout();
    c.end(*device);
    ASSERT_TRUE(h.recorder.waitForPhase(Phase::failed));
    // Exactly one captureFailed error is reported, and its message also becomes the last phase
    // message and the status; the handle is dropped and the device closed once.
    ASSERT_EQ(h.recorder.errors().size(), 1u);
    EXPECT_TRUE(isNativeBridgeError(h.recorder.errors()[0], NativeBridgeErrorKind::captureFailed));
    EXPECT_EQ(h.recorder.errors()[0].localizedDescription, c.message);
    EXPECT_EQ(h.recorder.phases().back().message, c.message);
    EXPECT_EQ(h.recorder.kinds().back(), "phase");
    EXPECT_EQ(h.recorder.rows().size(), 1u);
    EXPECT_EQ(h.read(&VNTLNativeLiveSessionState::statusMessage), c.message);
    EXPECT_EQ(h.read(&VNTLNativeLiveSessionState::handle), nullptr);
    EXPECT_EQ(device->closes(), 1u);
  }
}

TEST(LiveSession, AStoreThatCannotBeWrittenFailsTheCapture) {
  VNTLNativeLiveSessionEnvironment environment;
  // No directory here can be created, so the backing store fails when the first packet is stored.
  environment.packetStoreDirectory = "/nonexistent/netloom-live-store";
  Harness h(liveOptions(), environment);
  auto device = h.backend->plan(kMain);
  ASSERT_TRUE(h.session->start());
  device->pushPacket(udpFrame(1, 2, "lost"));
  ASSERT_TRUE(h.recorder.waitForPhase(Phase::failed));
  const std::string message =
      "Live packet storage failed: The live packet backing store could not be created.";
  ASSERT_EQ(h.recorder.errors().size(), 1u);
  EXPECT_EQ(h.recorder.errors()[0].localizedDescription, message);
  // The failed packet gives no row and is not counted, so storing happens before the row is
  // reported and the counter is raised.
  EXPECT_TRUE(h.recorder.rows().empty());
  EXPECT_EQ(h.read(&VNTLNativeLiveSessionState::packetsReceived), 0u);
  EXPECT_EQ(device->closes(), 1u);
}

TEST(LiveSession, ClearRenumbersARunningCapture) {
  Harness h;
  auto device = h.backend->plan(kMain);
  ASSERT_TRUE(h.session->start());
  for (int i = 0; i < 3; ++i) device->pushPacket(udpFrame(1, 2, std::to_string(i)));
  ASSERT_TRUE(h.recorder.waitForRows(3));
  // The epoch is read before the clear so the rows after it can be checked against epoch + 1.
  const auto epoch = h.read(&VNTLNativeLiveSessionState::packetEpoch);
  h.recorder.clear();

  h.session->clearPackets();
  // Clearing a running capture reports nothing, keeps it running and empties the store.
  EXPECT_TRUE(h.recorder.kinds().empty());
  EXPECT_EQ(h.read(&VNTLNativeLiveSessionState::phase), Phase::running);
  EXPECT_EQ(h.storedCount(), 0u);
  for (int i = 0; i < 2; ++i) device->pushPacket(udpFrame(1, 2, "after " + std::to_string(i)));
  ASSERT_TRUE(h.recorder.waitForRows(2));
  const auto rows = h.recorder.rows();
  EXPECT_EQ(rowIdentifiers(rows), (std::vector<std::uint64_t>{1, 2}));
  // After the clear, numbering starts again at 1 under the next epoch.
  EXPECT_EQ(rows[0].epoch, epoch + 1);
  EXPECT_EQ(h.stored(2)->rawBytes.toVector(), udpFrame(1, 2, "after 1"));
}

// Clears racing a busy capture: within one epoch the rows count 1, 2, 3, ... without a gap, so
// no packet numbered before a clear reaches the numbering after it.
TEST(LiveSession, ClearsDuringABusyCaptureNeverMixTheNumberings) {
  Harness h;
  auto device = h.backend->plan(kMain);
  ASSERT_TRUE(h.session->start());
  std::atomic<bool> done = false;
  // Every 64th push waits until the device is drained, so the loop keeps pace while the main
  // thread clears.
  std::thread feeder([&] {
    for (int i = 0; i < 3000 && !done; ++i) {
      device->pushPacket(udpFrame(1, 2, std::to_string(i)));
      if (i % 64 == 0) device->waitUntilDrained();
    }
  });
  // Thirty clears with yields between them, so they fall between packets the loop is numbering.
  for (int i = 0; i < 30; ++i) {
    h.session->clearPackets();
    std::this_thread::yield();
  }
  feeder.join();
  // Draining before stop means every pushed packet has been handled before the rows are checked.
  ASSERT_TRUE(device->waitUntilDrained());
  h.session->stop();

  // The map default-inserts 0 for a new epoch, so each epoch's first row must be 1 and each later
  // row must be one more than the row before.
  std::map<std::uint64_t, std::uint64_t> lastByEpoch;
  for (const auto& row : h.recorder.rows()) {
    auto& last = lastByEpoch[row.epoch];
    EXPECT_EQ(row.identifier, last + 1) << "epoch " << row.epoch;
    last = row.identifier;
  }
  const auto finalEpoch = h.read(&VNTLNativeLiveSessionState::packetEpoch);
  const auto stored = h.storedCount();
  // The store holds only packets since the last clear, so the final epoch's last identifier equals
  // the stored count, or the count is 0 if that epoch got no rows.
  EXPECT_EQ(lastByEpoch.contains(finalEpoch) ? lastByEpoch[finalEpoch] : 0u, stored);
}

TEST(LiveSession, AStartAfterAFailureClosesTheOldHandleAndReadsTheNewOne) {
  Harness h;
  // Two plans for kMain are consumed in order: the first start opens first, and the restart opens
  // second.
  auto first = h.backend->plan(kMain);
  auto second = h.backend->plan(kMain);
  auto attached = h.backend->plan("eth7");
  ASSERT_TRUE(h.session->start());
  ASSERT_TRUE(h.session->attachInterface("eth7"));
  first->pushPacket(udpFrame(1, 2, "old"));
  ASSERT_TRUE(h.recorder.waitForRows(1));
  first->pushFailure("gone");
  ASSERT_TRUE(h.recorder.waitForPhase(Phase::failed));
  // The generation of the failed phase is kept so the restart can be shown to report a later one.
  const auto oldGeneration = h.recorder.phases().back().generation;
  // The failure broke the attached loop too, which then let its capture go.
  ASSERT_TRUE(h.recorder.waitFor([](const LiveSessionRecorder& r) {
    return !r.healthLocked().empty() && r.healthLocked().back()->attachedInterfaces.empty();
  }));
  EXPECT_EQ(attached->closes(), 1u);
  EXPECT_EQ(h.read(&VNTLNativeLiveSessionState::statusMessage), "libpcap stopped reading packets: gone");
  h.recorder.clear();

  ASSERT_TRUE(h.session->start());
  // The restart closes the failed handle exactly once before reading from the new one.
  EXPECT_EQ(first->closes(), 1u);
  second->pushPacket(udpFrame(1, 2, "new"));
  ASSERT_TRUE(h.recorder.waitForRows(1));
  // The new start numbers from 1 again.
  EXPECT_EQ(h.recorder.rows()[0].identifier, 1u);
  EXPECT_EQ(h.stored(1)->rawBytes.toVector(), udpFrame(1, 2, "new"));
  EXPECT_GT(h.recorder.phases().back().generation, oldGeneration);
  EXPECT_EQ(h.read(&VNTLNativeLiveSessionState::handle), second);
}

TEST(LiveSession, AStartFromPausedClosesThePausedHandle) {
  Harness h;
  auto first = h.backend->plan(kMain);
  auto second = h.backend->plan(kMain);
  ASSERT_TRUE(h.session->start());
  first->pushPacket(udpFrame(1, 2, "a"));
  ASSERT_TRUE(h.recorder.waitForRows(1));
  // Starting from paused closes the paused handle and runs on the new one.
  h.session->pause();
  ASSERT_TRUE(h.session->start());
  EXPECT_EQ(first->closes(), 1u);
  EXPECT_EQ(h.read(&VNTLNativeLiveSessionState::phase), Phase::running);
  second->pushPacket(udpFrame(1, 2, "b"));
  ASSERT_TRUE(h.recorder.waitForRows(2));
  // The new start resets numbering and the store, leaving only the one new packet stored.
  EXPECT_EQ(h.recorder.rows()[1].identifier, 1u);
  EXPECT_EQ(h.storedCount(), 1u);
}

// Per-process header frames are filtered after unwrapping, with the inner link type.
TEST(LiveSession, PerProcessHeaderFramesAreFilteredInUserSpace) {
  struct Frame {
    std::uint32_t innerLinkType;
    std::uint16_t port;
    std::uint32_t flags;
    std::string device;
  };
  // Builds a 108-byte header with its length at offset 0, the inner link type at 8, the device
  // name from 12 and the flags at 36, followed by the inner UDP frame.
  const auto wrap = [](const Frame& f) {
    std::vector<std::uint8_t> bytes(108, 0);
    const auto put = [&](std::size_t at, std::uint32_t v) {
      // Writes the value least significant byte first.
      for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    put(0, 108);
    put(8, f.innerLinkType);
    std::copy(f.device.begin(), f.device.end(), bytes.begin() + 12);
    put(36, f.flags);
    const auto inner = udpFrame(5000, f.port, "x");
    bytes.insert(bytes.end(), inner.begin(), inner.end());
    return bytes;
  };
  Harness h(liveOptions("udp port 53"));
  // The session reads this handle instead of a default scripted device.
  auto device = h.backend->plan(kMain, std::make_shared<ScriptedCaptureHandle>(258, false));
  ASSERT_TRUE(h.session->start());
  // Of these five frames, port 80 fails the filter and inner link type 147 is dropped, so three
  // rows result.
  for (const auto& f : {Frame{1, 53, 0x2, "en0"}, Frame{1, 80, 0, ""}, Frame{147, 53, 0, ""},
                        Frame{1, 53, 0x3, ""}, Frame{1, 53, 0, ""}}) {
    device->pushPacket(wrap(f));
  }
  ASSERT_TRUE(device->waitUntilDrained());
  // After draining, exactly three rows exist; the sixth frame then becomes number 4, so dropped
  // frames use up no numbers.
  ASSERT_TRUE(h.recorder.waitForRows(3));
  device->pushPacket(wrap(Frame{1, 53, 0, "last"}));
  ASSERT_TRUE(h.recorder.waitForRows(4));
  EXPECT_EQ(rowIdentifiers(h.recorder.rows()), (std::vector<std::uint64_t>{1, 2, 3, 4}));

  struct Expected {
    std::uint64_t id;
    std::optional<std::string> description;
    std::optional<std::uint32_t> flags;
  };
  // A description appears only when the header names a device, and flags are absent when the
  // header flags are 0; each record stores the inner frame with link type 1 and that frame's
  // length as its original length.
  for (const auto& e : {Expected{1, "iOS device en0", 2}, Expected{2, std::nullopt, 1},
                        Expected{3, std::nullopt, std::nullopt}, Expected{4, "iOS device last", std::nullopt}}) {
    const auto record = h.stored(e.id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->interfaceDescription, e.description) << e.id;
    EXPECT_EQ(record->packetFlags, e.flags) << e.id;
    EXPECT_EQ(record->linkLayerType, 1) << e.id;
    EXPECT_EQ(record->rawBytes.toVector(), udpFrame(5000, 53, "x")) << e.id;
    EXPECT_EQ(record->originalLength, static_cast<std::int64_t>(udpFrame(5000, 53, "x").size())) << e.id;
  }
}

}  // namespace

namespace {

// A frame with no captured bytes is one libwireshark refuses: the session is given up there and
// the capture goes on with built-in rows.
TEST(LiveSession, ALibwiresharkFailureGivesTheSessionUpAndKeepsThePacket) {
  // The default environment with Wireshark enabled gives the session a working dissection session.
  Harness h(liveOptions(), {}, false);
  auto device = h.backend->plan(kMain);
  ASSERT_TRUE(h.session->start());
  ASSERT_NE(h.read(&VNTLNativeLiveSessionState::dissectionSession), nullptr);
  for (int i = 0; i < 4; ++i) device->pushPacket(udpFrame(1000, 2000, std::to_string(i)));
  // An empty captured frame, which the session keeps even though dissection fails on it.
  device->pushPacket({}, 60);
  for (int i = 0; i < 2; ++i) device->pushPacket(udpFrame(1000, 2000, "late"));
  ASSERT_TRUE(h.recorder.waitForRows(7));

  const auto rows = h.recorder.rows();
  EXPECT_EQ(rowIdentifiers(rows), counting(1, 7));
  // The first four rows get UDP follow stream 0 from dissection; from the failing frame on, rows
  // carry no stream.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(rows[i].row->protocolSummary, "UDP") << i;
    EXPECT_EQ(rows[i].row->followStreamIdentifier, (FollowStreamID{FollowStreamProtocol::udp, 0})) << i;
  }
  for (int i = 4; i < 7; ++i) EXPECT_EQ(rows[i].row->followStreamIdentifier, std::nullopt) << i;
  // One health report is sent between the fourth and fifth rows, when the session is given up.
  EXPECT_EQ(h.recorder.kinds(),
            (std::vector<std::string>{"phase", "phase", "row", "row", "row", "row", "health", "row", "row", "row"}));
  const auto status = h.recorder.health().at(0)->statusMessage;
  ASSERT_TRUE(status);
  // The status begins with the unavailable message, and further text follows it.
  EXPECT_TRUE(status->starts_with("Wireshark details are unavailable; capture continues with the built-in dissector. "))
      << *status;
  EXPECT_EQ(h.read(&VNTLNativeLiveSessionState::dissectionSession), nullptr);
  EXPECT_FALSE(h.read(&VNTLNativeLiveSessionState::hadWorkingDissectionSession));
  // Reads the store inside the session state; entry 3 was stored before the failure and keeps its
  // UDP stream.
  const auto* entry = h.session->withState([](VNTLNativeLiveSessionState& state) {
    return storedEntry(*state.packetStore, 3);
  });
  EXPECT_EQ(entry->streamIdentifier(), (FollowStreamID{FollowStreamProtocol::udp, 0}));
  // Packet 5 was still stored, with its empty bytes.
  EXPECT_TRUE(h.stored(5)->rawBytes.empty());
}

}  // namespace
