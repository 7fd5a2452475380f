// The live packet road under load: the reader stores what it reads while the rows wait behind a
// packet handler that is held back, and clears, stops and storage failures meet a backlog.
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "Vantler/Engine/Live/VNTLNativeLiveSession.hpp"
#include "tests/Engine/LiveCaptureTestSupport.hpp"
#include "tests/Engine/PrivateMountSupport.hpp"

using namespace vantler;
using namespace netloom::test;
using Phase = VNTLNativeLiveSessionPhase;

namespace {

constexpr const char* kMain = ScriptedLiveCapture::kMainInterface;

// Holds the session's packet handler, and with it every row after the first, until released.
class HeldRows {
 public:
  explicit HeldRows(VNTLNativeLiveSession& session) {
    session.packetHandler = [this, inner = session.packetHandler](auto rows, std::uint64_t epoch) {
      {
        std::unique_lock guard(lock_);
        ++entered_;
        changed_.notify_all();
        changed_.wait(guard, [&] { return released_; });
      }
      inner(std::move(rows), epoch);
    };
  }

  std::size_t deliveries() {
    std::lock_guard guard(lock_);
    return entered_;
  }
  bool waitUntilHeld() {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, kPatience, [&] { return entered_ > 0; });
  }
  void release() {
    std::lock_guard guard(lock_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::size_t entered_ = 0;
  bool released_ = false;
};

// Polls a condition that no report announces; false when it did not come true in time.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A running capture whose rows are held back.
struct HeldCapture : ScriptedLiveCapture {
  HeldRows held{*session};
  std::shared_ptr<ScriptedCaptureHandle> device = backend->plan(kMain);

  explicit HeldCapture(bool disablesWireshark = true)
      : ScriptedLiveCapture(liveOptions(), {}, disablesWireshark) {}
  // The loops call the handler until the tear-down has waited for them.
  ~HeldCapture() {
    held.release();
    session->tearDown();
  }

  // Starts the capture and sends `count` frames labelled `prefix` and their index; true once
  // the first row is held, alone, and every frame is stored.
  bool storeWhileHeld(std::size_t count, const std::string& prefix = "") {
    if (!session->start()) return false;
    const auto send = [&](std::size_t i) { device->pushPacket(udpFrame(1000, 2000, prefix + std::to_string(i))); };
    send(0);
    if (!held.waitUntilHeld()) return false;
    for (std::size_t i = 1; i < count; ++i) send(i);
    return eventually([&] { return storedCount() == count; });
  }
};

std::vector<std::pair<std::uint64_t, std::uint64_t>> rowsWithEpochs(const std::vector<RecordedRow>& rows) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> list;
  for (const auto& row : rows) list.emplace_back(row.identifier, row.epoch);
  return list;
}

TEST(LivePacketRoad, ABurstIsStoredInFullWhileItsRowsWaitThenEveryRowArrivesInOrder) {
  HeldCapture h;
  constexpr std::size_t kBurst = 3000;
  ASSERT_TRUE(h.storeWhileHeld(kBurst));
  EXPECT_EQ(h.read(&VNTLNativeLiveSessionState::packetsReceived), kBurst);
  EXPECT_EQ(h.read(&VNTLNativeLiveSessionState::packetNumber), kBurst + 1);
  EXPECT_TRUE(h.recorder.rows().empty());

  h.held.release();
  ASSERT_TRUE(h.recorder.waitForRows(kBurst));
  const auto rows = h.recorder.rows();
  for (std::size_t i = 0; i < kBurst; ++i) ASSERT_EQ(rows[i].identifier, i + 1);
  EXPECT_EQ(h.stored(kBurst)->rawBytes.toVector(), udpFrame(1000, 2000, std::to_string(kBurst - 1)));
  // Health still follows every 128th row.
  std::size_t seenRows = 0;
  std::vector<std::size_t> healthAfterRow;
  for (const auto& kind : h.recorder.kinds()) {
    if (kind == "row") ++seenRows;
    if (kind == "health") healthAfterRow.push_back(seenRows);
  }
  ASSERT_EQ(healthAfterRow.size(), kBurst / 128);
  for (std::size_t i = 0; i < healthAfterRow.size(); ++i) EXPECT_EQ(healthAfterRow[i], (i + 1) * 128);
  // The backlog goes out in deliveries that end at those reports, not a row at a time.
  EXPECT_LE(h.held.deliveries(), kBurst / 128 + 2);
}

TEST(LivePacketRoad, AClearDropsThePacketsStillQueuedUnderTheOldNumbering) {
  HeldCapture h;
  ASSERT_TRUE(h.storeWhileHeld(5, "before "));
  const auto epoch = h.read(&VNTLNativeLiveSessionState::packetEpoch);

  h.session->clearPackets();
  for (int i = 0; i < 2; ++i) h.device->pushPacket(udpFrame(1000, 2000, "after " + std::to_string(i)));
  ASSERT_TRUE(eventually([&] { return h.storedCount() == 2; }));
  h.held.release();
  h.session->stop();

  // Packet 1 was in the handler when the clear came; 2 to 5 never come out.
  EXPECT_EQ(rowsWithEpochs(h.recorder.rows()),
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, epoch}, {1, epoch + 1}, {2, epoch + 1}}));
  EXPECT_EQ(h.stored(1)->rawBytes.toVector(), udpFrame(1000, 2000, "after 0"));
}

TEST(LivePacketRoad, AStopWithABacklogReturnsOnceEveryPacketReadHasItsRow) {
  HeldCapture h;
  constexpr std::size_t kBacklog = 50;
  ASSERT_TRUE(h.storeWhileHeld(kBacklog));

  std::thread stopper([&] { h.session->stop(); });
  ASSERT_TRUE(h.recorder.waitForPhase(Phase::stopping));
  h.held.release();
  stopper.join();

  std::vector<std::string> expected = {"phase", "phase", "phase"};
  expected.insert(expected.end(), kBacklog, "row");
  expected.insert(expected.end(), {"health", "phase"});
  EXPECT_EQ(h.recorder.kinds(), expected);
  const auto rows = h.recorder.rows();
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].identifier, i + 1);
  EXPECT_EQ(h.recorder.phases().back().phase, Phase::stopped);
  // The held first row, then the backlog the stop waits for in one delivery.
  EXPECT_LE(h.held.deliveries(), 2u);
}

// The owner goes away with 2,000 packets waiting for their rows: none of them is dissected for
// nobody, libwireshark is free for the next capture before the loop has even ended, and the store
// is gone.
TEST(LivePacketRoad, ATearDownDropsTheBacklogAndGivesLibwiresharkBackAtOnce) {
  HeldCapture first(false);
  constexpr std::size_t kBacklog = 2000;
  ASSERT_TRUE(first.storeWhileHeld(kBacklog));
  ASSERT_TRUE(first.read(&VNTLNativeLiveSessionState::dissectionSession));

  std::thread tearing([&] { first.session->tearDown(); });
  ASSERT_TRUE(eventually([&] { return !first.read(&VNTLNativeLiveSessionState::dissectionSession); }));
  ScriptedLiveCapture second(liveOptions(), {}, false);
  auto device = second.backend->plan(kMain);
  ASSERT_TRUE(second.session->start());
  for (int i = 0; i < 3; ++i) device->pushPacket(udpFrame(1000, 2000, "next " + std::to_string(i)));
  ASSERT_TRUE(second.recorder.waitForRows(3));
  EXPECT_TRUE(second.read(&VNTLNativeLiveSessionState::dissectionSession))
      << second.read(&VNTLNativeLiveSessionState::statusMessage).value_or("");

  first.held.release();
  tearing.join();
  // Only the row that was in the handler when the tear-down came.
  EXPECT_LE(first.recorder.rows().size(), 1u);
  EXPECT_EQ(first.storedCount(), 0u);
  EXPECT_EQ(first.device->closes(), 1u);
  EXPECT_EQ(first.device->closesDuringRead(), 0u);
}

// The owner's last reference goes in the loop's own row handler, on the capture thread, while
// the reader may be inside a read: the handle is closed after that read, by the loop.
TEST(LivePacketRoad, ATearDownFromTheLoopsOwnThreadClosesTheHandleAfterTheRead) {
  for (int round = 0; round < 50; ++round) {
    ScriptedLiveCapture h(liveOptions());
    auto device = h.backend->plan(kMain);
    std::atomic<std::size_t> rows = 0;
    std::atomic<std::size_t> rowsAfterTearDown = 0;
    std::atomic<bool> tornDown = false;
    h.session->packetHandler = [&, session = h.session.get()](auto batch, std::uint64_t) {
      if (tornDown) rowsAfterTearDown += batch.size();
      if ((rows += batch.size()) >= 5 && !tornDown.exchange(true)) session->tearDown();
    };
    ASSERT_TRUE(h.session->start());
    std::atomic<bool> feeding = true;
    // A few packets ahead of the reader, so that it is often inside a read. A flood would hold
    // the first delivery back until 256 rows were made, which a busy machine under
    // ThreadSanitizer took longer than the patience for.
    std::thread feeder([&] {
      for (int i = 0; feeding;) {
        if (device->pending() < 4)
          device->pushPacket(udpFrame(1000, 2000, std::to_string(i++)));
        else
          std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
    const bool closed = eventually([&] { return device->closes() == 1; });
    feeding = false;
    feeder.join();
    ASSERT_TRUE(closed) << "round " << round;
    EXPECT_EQ(device->closesDuringRead(), 0u) << "round " << round;
    EXPECT_EQ(rowsAfterTearDown, 0u) << "round " << round;
  }
}

// A 64 KiB tmpfs fills up: the capture fails with the store's message, and every packet stored
// before it still has its row, ahead of the failure.
TEST(LivePacketRoad, AStoreThatFillsUpFailsTheCaptureAfterTheRowsOfWhatItHolds) {
  std::string pattern = (std::filesystem::temp_directory_path() / "netloom-road-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path directory = pattern;
  std::vector<std::string> failures;
  const auto check = [&](bool ok, const std::string& what) {
    if (!ok) failures.push_back(what);
  };
  const auto skipReason = withPrivateTmpfs(directory, "size=64k,mode=0700", [&] {
    VNTLNativeLiveSessionEnvironment environment;
    environment.packetStoreDirectory = directory;
    ScriptedLiveCapture h(liveOptions(), environment);
    auto device = h.backend->plan(kMain);
    if (!h.session->start()) return check(false, "start");
    for (int i = 0; i < 200; ++i) device->pushPacket(udpFrame(1, 2, std::string(1000, 'x')));
    if (!h.recorder.waitForPhase(Phase::failed)) return check(false, "the capture never failed");

    const auto received = h.read(&VNTLNativeLiveSessionState::packetsReceived);
    // Fewer than 128, so no health report comes between the rows.
    check(received > 0 && received < 128, "packets stored: " + std::to_string(received));
    const auto errors = h.recorder.errors();
    const std::string message = "Live packet storage failed: The live packet backing store could not write packet " +
                                std::to_string(received + 1) + ": No space left on device";
    check(errors.size() == 1 && errors[0].localizedDescription == message,
          errors.empty() ? "no error" : "message: " + errors[0].localizedDescription);
    const auto kinds = h.recorder.kinds();
    const auto rows = h.recorder.rows();
    check(rows.size() == received, "rows: " + std::to_string(rows.size()));
    for (std::size_t i = 0; i < rows.size(); ++i) check(rows[i].identifier == i + 1, "row order");
    std::vector<std::string> expected = {"phase", "phase"};
    expected.insert(expected.end(), received, "row");
    expected.insert(expected.end(), {"error", "phase"});
    check(kinds == expected, "reports in order");
    check(device->closes() == 1, "the handle is closed");
  });
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
  if (skipReason) GTEST_SKIP() << *skipReason;
  for (const auto& failure : failures) ADD_FAILURE() << failure;
}

}  // namespace
