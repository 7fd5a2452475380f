// Live capture of real traffic on a veth pair made by the test, with dumpcap on the same
// interface as the oracle; skipped with the reason where the process may not make one.
#include <algorithm>
#include <future>

#include <gtest/gtest.h>

#include "Vantler/Engine/Live/VNTLNativeLiveSession.hpp"
#include "tests/Engine/LiveCaptureTestSupport.hpp"
#include "tests/Engine/LiveNetworkSupport.hpp"

using namespace vantler;
using namespace netloom::test;
using Phase = VNTLNativeLiveSessionPhase;

namespace {

constexpr std::uint16_t kPort = 40000;


#define MAKE_NAMESPACE_OR_SKIP(name)                                   \
  std::string why;                                                    \
  auto name = VethNamespace::make(why);                               \
  if (!name) GTEST_SKIP() << "no veth pair in a namespace: " << why;

// A session whose loops end with the test, whatever way it ends.
struct Capture {
  LiveSessionRecorder recorder;
  std::shared_ptr<VNTLNativeLiveSession> session;
  Capture(const std::string& interface, VNTLNativeCaptureOptionsDescriptor options, bool disablesWireshark)
      : session(VNTLNativeLiveSession::make(interface, std::move(options), disablesWireshark)) {
    recorder.install(*session);
  }
  ~Capture() { session->tearDown(); }
};

// The capture's stop must not wait for a read time-out: an hour would hang the test.
void stopPromptly(VNTLNativeLiveSession& session) {
  auto stopped = std::async(std::launch::async, [&] { session.stop(); });
  ASSERT_EQ(stopped.wait_for(kPatience), std::future_status::ready) << "stop did not return";
}

TEST(LiveNetworkCapture, StoresExactlyWhatDumpcapSeesOnTheSameInterface) {
  MAKE_NAMESPACE_OR_SKIP(veth);
  const std::string filter = "udp and dst port " + std::to_string(kPort);
  constexpr std::size_t kCount = 500;

  // dumpcap writes classic pcap to a pipe and takes probes on a second port until it is seen
  // to capture: its "Capturing on" comes before it does.
  auto dumpcap = ChildProcess::spawn({"dumpcap", "-i", veth->hostInterface(), "-f",
                                      filter + " or dst port " + std::to_string(kPort + 1), "-P",
                                      "-w", "-"});
  ASSERT_TRUE(dumpcap);
  PcapPipeReader oracle(dumpcap->standardOutput());
  ASSERT_TRUE(oracle.readUntil([&](const auto& frames) {
    if (!frames.empty()) return true;
    veth->sendDatagrams(kPort + 1, 1);
    return false;
  })) << dumpcap->output();

  Capture capture(veth->hostInterface(), liveOptions(filter), false);
  auto& session = capture.session;
  auto& recorder = capture.recorder;
  ASSERT_TRUE(session->start());
  ASSERT_TRUE(veth->sendDatagrams(kPort, kCount, 200));
  ASSERT_TRUE(recorder.waitForRows(kCount)) << recorder.rows().size() << " rows";
  const auto toPort = [](const std::vector<std::uint8_t>& frame) {
    return frame.size() >= 38 && (frame[36] << 8 | frame[37]) == kPort;
  };
  ASSERT_TRUE(oracle.readUntil([&](const auto& frames) {
    return static_cast<std::size_t>(std::count_if(frames.begin(), frames.end(), toPort)) >= kCount;
  })) << dumpcap->output();
  dumpcap->terminate();
  stopPromptly(*session);

  std::vector<std::vector<std::uint8_t>> expected;
  std::copy_if(oracle.frames().begin(), oracle.frames().end(), std::back_inserter(expected), toPort);
  const auto stored = session->withState([](VNTLNativeLiveSessionState& state) {
    return state.packetStore->records();
  });
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), kCount);
  ASSERT_EQ(expected.size(), kCount);
  for (std::size_t i = 0; i < kCount; ++i) {
    SCOPED_TRACE("packet " + std::to_string(i + 1));
    EXPECT_EQ((*stored)[i].rawBytes.toVector(), expected[i]);
    EXPECT_EQ((*stored)[i].originalLength, static_cast<std::int64_t>(expected[i].size()));
    EXPECT_EQ((*stored)[i].identifier, i + 1);
    EXPECT_EQ((*stored)[i].linkLayerType, 1);
  }

  const auto rows = recorder.rows();
  EXPECT_EQ(rows.front().row->protocolSummary, "UDP");
  EXPECT_EQ(rows.front().row->followStreamIdentifier, (FollowStreamID{FollowStreamProtocol::udp, 0}));
  const auto* entry = session->withState([](VNTLNativeLiveSessionState& state) {
    return storedEntry(*state.packetStore, kCount);
  });
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->streamIdentifier(), (FollowStreamID{FollowStreamProtocol::udp, 0}));
  const auto health = recorder.health().back();
  EXPECT_GE(health->packetsReceived, kCount);
  EXPECT_EQ(health->statusMessage, std::nullopt);
  EXPECT_EQ(recorder.phases().back().phase, Phase::stopped);
}

TEST(LiveNetworkCapture, StopsPromptlyOnAnIdleInterface) {
  MAKE_NAMESPACE_OR_SKIP(veth);
  // An hour's read time-out: on an idle interface only breaking the read ends it.
  Capture capture(veth->hostInterface(), liveOptions(std::nullopt, 3'600'000), true);
  auto& session = capture.session;
  auto& recorder = capture.recorder;
  ASSERT_TRUE(session->start());
  ASSERT_TRUE(session->attachInterface("lo"));
  stopPromptly(*session);
  EXPECT_EQ(recorder.phases().back().phase, Phase::stopped);
  EXPECT_TRUE(session->withState([](VNTLNativeLiveSessionState& state) { return state.attachedCaptures.empty(); }));

  // A paused capture stops as promptly, and a start after it captures again.
  ASSERT_TRUE(session->start());
  session->pause();
  stopPromptly(*session);
  ASSERT_TRUE(session->start());
  // Enough to fill a kernel block, which an hour's time-out would not retire otherwise.
  ASSERT_TRUE(veth->sendDatagrams(kPort, 3000, 1400));
  ASSERT_TRUE(recorder.waitFor([](const LiveSessionRecorder& r) {
    for (const auto& row : r.rowsLocked()) {
      if (row.row->destinationEndpoint->port == kPort) return true;
    }
    return false;
  }));
  stopPromptly(*session);
}

TEST(LiveNetworkCapture, ARejectedFilterOrAMissingDeviceFailsTheStart) {
  MAKE_NAMESPACE_OR_SKIP(veth);
  Capture rejected(veth->hostInterface(), liveOptions("udp port nonsense"), true);
  auto filter = rejected.session->start();
  ASSERT_FALSE(filter);
  EXPECT_TRUE(isNativeBridgeError(filter.error(), NativeBridgeErrorKind::filterRejected))
      << filter.error().localizedDescription;

  Capture missing("nlmissing0", liveOptions(), true);
  auto device = missing.session->start();
  ASSERT_FALSE(device);
  EXPECT_TRUE(isNativeBridgeError(device.error(), NativeBridgeErrorKind::unusableSource))
      << device.error().localizedDescription;
}

}  // namespace
