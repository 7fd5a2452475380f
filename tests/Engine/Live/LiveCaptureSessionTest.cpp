// The host's live capture over scripted devices: events, batching, re-analysis, stop
// conditions, follow coordination and export.
#include <atomic>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "Vantler/Analyzer/WiresharkFallbackSummary.hpp"
#include "Vantler/CaptureFiles/CaptureFileLoader.hpp"
#include "Vantler/Engine/Live/LiveCaptureSessionState.hpp"
#include "Vantler/Engine/Live/NativeLiveCaptureSession.hpp"
#include "Vantler/Engine/NativeNetloomCore.hpp"
#include "tests/Engine/LiveCaptureTestSupport.hpp"

using namespace vantler;
using namespace netloom::test;

namespace {

constexpr const char* kMain = ScriptedLiveCapture::kMainInterface;

// Sizes of the PacketBatch events in the order they were logged, skipping errors and every other
// payload.
std::vector<std::size_t> batchSizes(const std::vector<PacketIngestEventResult>& events) {
  std::vector<std::size_t> sizes;
  for (const auto& event : events) {
    if (!event) continue;
    if (const auto* batch = std::get_if<PacketIngestEvent::PacketBatch>(&event->payload)) sizes.push_back(batch->summaries.size());
  }
  return sizes;
}

// Each LiveStateChanged event as its phase and message, in logged order.
std::vector<std::pair<LiveCaptureSessionPhase, std::string>> phases(const std::vector<PacketIngestEventResult>& events) {
  std::vector<std::pair<LiveCaptureSessionPhase, std::string>> list;
  for (const auto& event : events) {
    if (!event) continue;
    if (const auto* state = std::get_if<PacketIngestEvent::LiveStateChanged>(&event->payload)) {
      list.emplace_back(state->phase, state->message);
    }
  }
  return list;
}

// Default capture options with only the stop condition replaced; it is manual unless a test asks
// otherwise.
CaptureOptions options(CaptureStopCondition stop = CaptureStopCondition::manual()) {
  auto made = CaptureOptions::defaults(std::nullopt);
  made.stopCondition = stop;
  return made;
}

// Blocks until the call's completion sets the promise. A call that never completes hangs the test,
// and one that completes twice throws from set_value.
template <class T>
CoreResult<T> wait(const std::function<void(Completion<T>)>& call) {
  std::promise<CoreResult<T>> promise;
  call([&](CoreResult<T> result) { promise.set_value(std::move(result)); });
  return promise.get_future().get();
}

// A live summary for packet number id, built from the fallback descriptor of a fixed UDP frame.
PacketSummary row(std::uint64_t id) {
  auto record = liveRecord(id, udpFrame(1, 2, "x"));
  auto descriptor = makeFallbackPacketDescriptors(record, true, std::nullopt, true, "", [](const std::string&) {}).summary;
  return packetSummaryFromDescriptor(*descriptor, CaptureSource::live);
}

// The range is inclusive: rows(1, 300) gives 300 rows.
std::vector<PacketSummary> rows(std::uint64_t from, std::uint64_t to) {
  std::vector<PacketSummary> made;
  for (auto id = from; id <= to; ++id) made.push_back(row(id));
  return made;
}

// Drives a LiveCaptureSessionState directly, with no capture started, and logs every event its box
// delivers.
struct StateHarness {
  std::shared_ptr<ScriptedCaptureBackend> backend = std::make_shared<ScriptedCaptureBackend>();
  std::shared_ptr<HostEventLog> log = std::make_shared<HostEventLog>();
  std::shared_ptr<LiveCaptureSessionState> state;
  explicit StateHarness(CaptureStopCondition stop = CaptureStopCondition::manual()) {
    VNTLNativeLiveSessionEnvironment environment;
    environment.captureBackend = backend;
    state = LiveCaptureSessionState::make(kMain, options(stop), true, environment);
    state->eventBox.setProtectedHandler(log->handler());
  }
  void onQueue(std::move_only_function<void(LiveCaptureSessionState&)> body) {
    // Runs body on the state's queue and waits for it, so fields are read and changed where the
    // state's own work runs.
    state->queue.sync([&] { body(*state); });
  }
};

TEST(LiveCaptureSession, RowsGoOutInBatches) {
  StateHarness h;
  h.onQueue([](LiveCaptureSessionState& s) {
    s.phase = LiveCaptureSessionPhase::running;
    // 300 rows in one call go out at once, as a single batch of 300.
    s.ingestPacketSummaries(rows(1, 300), 0);
  });
  EXPECT_EQ(batchSizes(h.log->all()), (std::vector<std::size_t>{300}));

  h.onQueue([](LiveCaptureSessionState& s) {
    // 256 single-row calls build up and go out as one batch of 256 before the sync returns.
    for (std::uint64_t id = 301; id <= 556; ++id) s.ingestPacketSummaries({row(id)}, 0);
  });
  EXPECT_EQ(batchSizes(h.log->all()), (std::vector<std::size_t>{300, 256}));

  // Ten rows while running wait for the planned flush.
  h.onQueue([](LiveCaptureSessionState& s) { s.ingestPacketSummaries(rows(557, 566), 0); });
  // Right after the sync, the ten rows are still held back.
  EXPECT_EQ(batchSizes(h.log->all()).size(), 2u);
  // The ten rows arrive later as a third batch, from the planned flush.
  ASSERT_TRUE(h.log->waitFor([](const auto& events) { return batchSizes(events).size() == 3; }));
  EXPECT_EQ(batchSizes(h.log->all()).back(), 10u);

  // While paused each delivery goes out at once; rows of an older numbering never.
  h.onQueue([](LiveCaptureSessionState& s) {
    s.phase = LiveCaptureSessionPhase::paused;
    s.packetEpoch = 3;
    s.ingestPacketSummaries(rows(567, 568), 3);
    // Epoch 2 is older than the current 3, so row 569 is dropped and the two calls around it give
    // batches of 2 and 1.
    s.ingestPacketSummaries(rows(569, 569), 2);
    s.ingestPacketSummaries(rows(570, 570), 3);
  });
  EXPECT_EQ(batchSizes(h.log->all()), (std::vector<std::size_t>{300, 256, 10, 2, 1}));
}

TEST(LiveCaptureSession, ReanalysisKeepsTheNewestRowsUpToItsLimit) {
  StateHarness h;
  h.onQueue([](LiveCaptureSessionState& s) {
    s.phase = LiveCaptureSessionPhase::paused;
    s.ingestPacketSummaries(rows(1, 5000), 0);
    // Only the newest 4096 of 5000 rows stay queued, so ids 1 to 904 are dropped (5000 − 4096 =
    // 904).
    EXPECT_EQ(s.packetReanalysisQueue.waitingCount(), 4096u);
    EXPECT_EQ(s.packetSummaryTextByID.size(), 4096u);
    EXPECT_FALSE(s.packetSummaryTextByID.contains(904));
    EXPECT_TRUE(s.packetSummaryTextByID.contains(905));
    // Without a dissection session nothing is re-summarised, so nothing is replaced.
    s.runReanalysisPass();
    // One pass takes 128 rows off the queue.
    EXPECT_EQ(s.packetReanalysisQueue.waitingCount(), 4096u - 128);
  });
  // So the log holds neither an error nor any PacketSummaryUpdates event.
  for (const auto& event : h.log->all()) {
    ASSERT_TRUE(event);
    EXPECT_FALSE(std::holds_alternative<PacketIngestEvent::PacketSummaryUpdates>(event->payload));
  }
}

TEST(LiveCaptureSession, ThePacketCountStopsTheRunOnceWithItsMessage) {
  auto backend = std::make_shared<ScriptedCaptureBackend>();
  auto device = backend->plan(kMain);
  VNTLNativeLiveSessionEnvironment environment;
  environment.captureBackend = backend;
  // The run stops after 5 packets; eight are pushed so that some arrive past the limit.
  auto session = NativeLiveCaptureSession::make(kMain, options(CaptureStopCondition{CaptureStopCondition::PacketCount{5}}),
                                                true, environment);
  auto log = std::make_shared<HostEventLog>();
  session->setEventHandler(log->handler());
  ASSERT_TRUE(wait<void>([&](auto done) { session->start(std::move(done)); }));
  for (int i = 0; i < 8; ++i) device->pushPacket(udpFrame(1, 2, std::to_string(i)));
  ASSERT_TRUE(log->waitFor([](const auto& events) {
    const auto list = phases(events);
    return !list.empty() && list.back().second == "Capture stopped.";
  }));
  const auto list = phases(log->all());
  const std::string message = "Capture stopped after reaching 5 packets.";
  // The limit's message appears exactly once, however many packets come after it, and the run
  // still closes with "Capture stopped.".
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [&](const auto& p) { return p.second == message; }), 1);
  EXPECT_EQ(list.front(), (std::pair{LiveCaptureSessionPhase::starting, std::string("Starting capture on eth9...")}));
  // Numbering ends at the limit: the three packets read after it get no row.
  std::size_t delivered = 0;
  for (const auto size : batchSizes(log->all())) delivered += size;
  EXPECT_EQ(delivered, 5u);
}

TEST(LiveCaptureSession, TheDurationStopsTheCaptureAndAPauseKeepsWhatIsLeft) {
  StateHarness timer(CaptureStopCondition{CaptureStopCondition::DurationMilliseconds{10'000}});
  timer.onQueue([](LiveCaptureSessionState& s) {
    // Arming sets a deadline. Pausing moves the time left, between 1 and 10 000 ms, into
    // pausedRemainingMilliseconds and drops the work item.
    s.scheduleDurationStop();
    ASSERT_TRUE(s.durationStopTimer->deadline);
    EXPECT_TRUE(s.pauseDurationStop());
    EXPECT_FALSE(s.pauseDurationStop()) << "a second pause finds no deadline";
    const auto left = *s.durationStopTimer->pausedRemainingMilliseconds;
    EXPECT_GE(left, 1u);
    EXPECT_LE(left, 10'000u);
    EXPECT_FALSE(s.durationStopWorkItem);
    // A resume of a running capture does not re-arm: only a paused timer goes on.
    s.scheduleDurationStop();
    // Scheduling again turns the paused time back into a deadline.
    EXPECT_FALSE(s.durationStopTimer->pausedRemainingMilliseconds);
    EXPECT_TRUE(s.durationStopTimer->deadline);
    // Resuming is what arms the work item that will fire the stop.
    ASSERT_TRUE(s.performResume());
    EXPECT_TRUE(s.durationStopWorkItem);
    // Cancelling clears the deadline too.
    s.cancelDurationStop(true);
    EXPECT_FALSE(s.durationStopTimer->deadline);
  });

  auto backend = std::make_shared<ScriptedCaptureBackend>();
  VNTLNativeLiveSessionEnvironment environment;
  environment.captureBackend = backend;
  // A 50 ms limit on a real session: its stopped event names the limit, and the run then ends with
  // "Capture stopped.".
  auto session = NativeLiveCaptureSession::make(
      kMain, options(CaptureStopCondition{CaptureStopCondition::DurationMilliseconds{50}}), true, environment);
  auto log = std::make_shared<HostEventLog>();
  session->setEventHandler(log->handler());
  ASSERT_TRUE(wait<void>([&](auto done) { session->start(std::move(done)); }));
  ASSERT_TRUE(log->waitFor([](const auto& events) {
    const auto list = phases(events);
    return !list.empty() && list.back().second == "Capture stopped.";
  }));
  const auto list = phases(log->all());
  EXPECT_NE(std::find(list.begin(), list.end(), std::pair{LiveCaptureSessionPhase::stopped, std::string("Capture stopped after 50 ms.")}),
            list.end());
}

TEST(LiveCaptureSession, AFailedStartEndsWithTheFailedEvent) {
  auto backend = std::make_shared<ScriptedCaptureBackend>();
  // The backend's message for the planned failure becomes the failed phase's message.
  backend->planFailure(kMain, makeNativeBridgeError(3, "The device cannot be used."));
  VNTLNativeLiveSessionEnvironment environment;
  environment.captureBackend = backend;
  auto session = NativeLiveCaptureSession::make(kMain, options(), true, environment);
  auto log = std::make_shared<HostEventLog>();
  session->setEventHandler(log->handler());
  auto started = wait<void>([&](auto done) { session->start(std::move(done)); });
  ASSERT_FALSE(started);
  // start's completion reports liveSessionStartFailed. Exactly two phases are logged: starting,
  // then failed.
  EXPECT_EQ(started.error().code, NetloomCoreError::Code::liveSessionStartFailed);
  ASSERT_TRUE(log->waitFor([](const auto& events) { return phases(events).size() == 2; }));
  EXPECT_EQ(phases(log->all()),
            (std::vector<std::pair<LiveCaptureSessionPhase, std::string>>{
                {LiveCaptureSessionPhase::starting, "Starting capture on eth9..."},
                {LiveCaptureSessionPhase::failed, "The device cannot be used."}}));
}

TEST(LiveCaptureSession, FollowingIsRefusedDuringALifecycleChange) {
  LiveFollowStreamOperationCoordinator coordinator;
  // A follow operation is in progress when the lifecycle change begins on another thread.
  ASSERT_TRUE(coordinator.tryBeginOperation());
  auto change = std::async(std::launch::async, [&] { coordinator.beginLifecycleChange(); });
  while (!coordinator.isCancellationRequested()) std::this_thread::yield();
  // While the change waits, new operations are refused.
  EXPECT_FALSE(coordinator.tryBeginOperation());
  EXPECT_EQ(change.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << "waits for the follow";
  coordinator.endOperation();
  change.get();
  coordinator.endLifecycleChange();
  // Ending the change clears the flag and lets operations begin again.
  EXPECT_FALSE(coordinator.isCancellationRequested());
  EXPECT_TRUE(coordinator.tryBeginOperation());
  coordinator.endOperation();
  coordinator.endOperation();  // never below zero
  coordinator.beginLifecycleChange();
  coordinator.endLifecycleChange();
}

TEST(LiveCaptureSession, ExportWritesChosenPacketsInCaptureOrderWhileCapturing) {
  auto backend = std::make_shared<ScriptedCaptureBackend>();
  auto device = backend->plan(kMain);
  VNTLNativeLiveSessionEnvironment environment;
  environment.captureBackend = backend;
  auto session = NativeLiveCaptureSession::make(kMain, options(), true, environment);
  auto log = std::make_shared<HostEventLog>();
  session->setEventHandler(log->handler());
  ASSERT_TRUE(wait<void>([&](auto done) { session->start(std::move(done)); }));
  for (int i = 0; i < 4; ++i) device->pushPacket(udpFrame(1, 2, "export " + std::to_string(i)));
  ASSERT_TRUE(log->waitFor([](const auto& events) {
    std::size_t n = 0;
    for (const auto size : batchSizes(events)) n += size;
    return n == 4;
  }));

  const auto folder = std::filesystem::temp_directory_path() / ("netloom-live-export-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const FileURL url{folder / "chosen.pcapng"};
  std::vector<PacketExportProgress> progress;
  auto exported = wait<void>([&](auto done) {
    // The duplicate 2 and the unknown 99 are dropped, so two packets are written, in capture
    // order: 2, then 4.
    session->exportPackets({4, 2, 2, 99}, url, CaptureFileFormat::pcapng,
                           [&](PacketExportProgress p) { progress.push_back(p); }, {}, std::move(done));
  });
  ASSERT_TRUE(exported) << exported.error().message;
  // Progress comes as {0,2}, {1,2}, {2,2}: once before any packet and once after each.
  EXPECT_EQ(progress, (std::vector<PacketExportProgress>{{0, 2}, {1, 2}, {2, 2}}));
  auto file = loadCaptureFile(url);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->records.size(), 2u);
  // Identifier 2 is the second pushed frame, "export 1"; identifier 4 is "export 3".
  EXPECT_EQ(file->records[0].rawBytes.toVector(), udpFrame(1, 2, "export 1"));
  EXPECT_EQ(file->records[1].rawBytes.toVector(), udpFrame(1, 2, "export 3"));

  struct Refusal {
    std::vector<std::uint64_t> ids;
    bool cancels;
    NetloomCoreError expected;
  };
  // An empty list and a list of only unknown ids both leave nothing to write. A check that always
  // reports cancellation gives operationCancelled.
  for (const auto& r : {Refusal{{}, false, {NetloomCoreError::Code::offlineFileSaveFailed, "There are no packets to export."}},
                        Refusal{{77}, false, {NetloomCoreError::Code::offlineFileSaveFailed, "There are no packets to export."}},
                        Refusal{{1}, true, {NetloomCoreError::Code::operationCancelled, "Packet export was cancelled."}}}) {
    auto refused = wait<void>([&](auto done) {
      session->exportPackets(r.ids, FileURL{folder / "refused.pcap"}, CaptureFileFormat::pcap, {},
                             r.cancels ? CancellationCheck([] { return true; }) : CancellationCheck(), std::move(done));
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), r.expected);
  }
  // No refusal leaves a file behind.
  EXPECT_FALSE(std::filesystem::exists(folder / "refused.pcap"));
  std::filesystem::remove_all(folder);
}

// Files this process holds open in `folder`, named or not.
std::size_t openFilesIn(const std::filesystem::path& folder) {
  std::size_t count = 0;
  // Each /proc/self/fd entry links to the file its descriptor holds. Descriptors whose link cannot
  // be read are skipped.
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(fd.path(), error);
    if (!error && target.parent_path() == folder) ++count;
  }
  return count;
}

TEST(LiveCaptureSession, AnExportBeforeAnyPacketIsStoredFailsAndMakesNoBackingFile) {
  const auto folder = std::filesystem::temp_directory_path() / ("netloom-live-empty-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  auto backend = std::make_shared<ScriptedCaptureBackend>();
  auto device = backend->plan(kMain);
  VNTLNativeLiveSessionEnvironment environment;
  environment.captureBackend = backend;
  // The packet store's backing file goes in this folder, where openFilesIn can count it.
  environment.packetStoreDirectory = folder;
  auto session = NativeLiveCaptureSession::make(kMain, options(), true, environment);
  auto log = std::make_shared<HostEventLog>();
  session->setEventHandler(log->handler());
  const auto exportOne = [&] {
    return wait<void>([&](auto done) {
      session->exportPackets({1}, FileURL{folder / "none.pcap"}, CaptureFileFormat::pcap, {}, {}, std::move(done));
    });
  };
  for (const bool started : {false, true}) {
    SCOPED_TRACE(started ? "running" : "never started");
    if (started) {
      ASSERT_TRUE(wait<void>([&](auto done) { session->start(std::move(done)); }));
    }
    const auto refused = exportOne();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "There are no packets to export.");
    // No backing file is opened, either before start or while running with no packets yet.
    EXPECT_EQ(openFilesIn(folder), 0u);
  }
  // The first packet makes the file, which the check above would have seen.
  device->pushPacket(udpFrame(1, 2, "first"));
  ASSERT_TRUE(log->waitFor([](const auto& events) { return !batchSizes(events).empty(); }));
  // Exactly one file is open after the first packet, and export now succeeds.
  EXPECT_EQ(openFilesIn(folder), 1u);
  EXPECT_TRUE(exportOne());
  session.reset();
  std::filesystem::remove_all(folder);
}

}  // namespace

namespace {

TEST(LiveCaptureSession, TheCoreMakesSessionsOnlyForPresentInterfacesAndValidFilters) {
  auto core = NativeNetloomCore::create();
  const auto make = [&](const std::string& interface, CaptureOptions chosen) {
    return wait<std::shared_ptr<LiveCaptureSessionProviding>>(
        [&](auto done) { core->makeLiveCaptureSession(interface, chosen, std::move(done)); });
  };
  struct Case {
    std::string interface;
    std::optional<std::string> filter;
    std::optional<NetloomCoreError> failure;
  };
  // An unknown name and "LO" are both refused as not present, while "lo" is accepted, so names
  // must match exactly. A blank filter and a valid one are both accepted.
  for (const auto& c : {Case{"nlnowhere0", std::nullopt,
                             NetloomCoreError{NetloomCoreError::Code::unsupportedInterface,
                                              "The selected capture interface is no longer present."}},
                        Case{"LO", std::nullopt,
                             NetloomCoreError{NetloomCoreError::Code::unsupportedInterface,
                                              "The selected capture interface is no longer present."}},
                        Case{"lo", "   ", std::nullopt}, Case{"lo", "udp port 53", std::nullopt}}) {
    auto chosen = options();
    chosen.captureFilterExpression = c.filter;
    auto made = make(c.interface, chosen);
    EXPECT_EQ(made.has_value(), !c.failure) << c.interface;
    // The error is compared only when one was expected and one came back. A wrong success is
    // reported once, by the check above.
    if (c.failure && !made) {
      EXPECT_EQ(made.error(), *c.failure);
    }
    if (made) {
      EXPECT_NE(*made, nullptr);
    }
  }
  auto chosen = options();
  chosen.captureFilterExpression = "udp port nonsense";
  // An invalid filter expression is refused with invalidCaptureFilter.
  auto refused = make("lo", chosen);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, NetloomCoreError::Code::invalidCaptureFilter);
}

}  // namespace

namespace {

// Releases at random moments of a capture under a flood: the release stops the capture before
// it returns (the handle is closed, after the reader's read, and nothing more is read), and an
// operation queued before it finds a capture that no longer starts.
TEST(LiveCaptureSession, AReleaseDuringAFloodStopsTheCaptureBeforeItReturns) {
  // A fixed seed makes the release moments the same on every run.
  std::mt19937 random(7);
  for (int round = 0; round < 100; ++round) {
    auto backend = std::make_shared<ScriptedCaptureBackend>();
    auto device = backend->plan(kMain);
    VNTLNativeLiveSessionEnvironment environment;
    environment.captureBackend = backend;
    auto session = NativeLiveCaptureSession::make(kMain, options(), true, environment);
    auto log = std::make_shared<HostEventLog>();
    session->setEventHandler(log->handler());
    ASSERT_TRUE(wait<void>([&](auto done) { session->start(std::move(done)); }));
    std::atomic<bool> feeding = true;
    std::thread feeder([&] {
      for (int i = 0; feeding; ++i) device->pushPacket(udpFrame(1000, 2000, std::to_string(i)));
    });
    // Lets the flood run for 0 to 19 999 µs before the release.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    auto restart = std::make_shared<std::promise<CoreResult<void>>>();
    // The completion holds its own share of the promise, so the promise stays valid whenever the
    // session runs it.
    session->start([restart](CoreResult<void> result) { restart->set_value(std::move(result)); });
    session.reset();
    // Once reset returns, the device has been closed exactly once, never during a read, and its
    // read count no longer moves.
    const auto reads = device->reads();
    EXPECT_EQ(device->closes(), 1u) << "round " << round;
    EXPECT_EQ(device->closesDuringRead(), 0u) << "round " << round;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(device->reads(), reads) << "round " << round;
    feeding = false;
    feeder.join();
    // Before the release it was a start of a running capture; after it, a refusal.
    if (auto restarted = restart->get_future().get(); !restarted) {
      EXPECT_EQ(restarted.error().message, "This capture session was released.");
    }
    // Whether the queued start succeeded or was refused, the device was opened only once.
    EXPECT_EQ(backend->openedDevices().size(), 1u) << "round " << round;
  }
}

}  // namespace
