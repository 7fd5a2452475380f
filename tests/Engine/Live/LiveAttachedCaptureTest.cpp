// Captures attached beside the main one: scripted interfaces and pcap byte streams over pipes.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "Platform/UniqueFd.hpp"
#include "Vantler/Engine/Live/VNTLNativeLiveSession.hpp"
#include "tests/Engine/LiveCaptureTestSupport.hpp"

using namespace vantler;
using namespace netloom::test;
using netloom::platform::UniqueFd;
using Phase = VNTLNativeLiveSessionPhase;

namespace {

constexpr const char* kMain = ScriptedLiveCapture::kMainInterface;

// A scripted live session whose main interface is planned before anything starts, so start() opens
// it. Tests plan any extra devices themselves.
struct Harness : ScriptedLiveCapture {
  std::shared_ptr<ScriptedCaptureHandle> main = backend->plan(kMain);

  // An hour's read time-out: a stream must be broken, never waited out.
  Harness() : ScriptedLiveCapture(liveOptions(std::nullopt, 3'600'000)) {}

  // The session's current status message, read from its state.
  std::optional<std::string> status() { return read(&VNTLNativeLiveSessionState::statusMessage); }
};

TEST(LiveAttachedCapture, NothingAttachesBeforeTheCaptureStarts) {
  Harness h;
  auto interface = h.session->attachInterface("eth7");
  // Before start, both kinds of attach are refused with an unusableSource error naming the source.
  // No device is opened and no event is emitted.
  ASSERT_FALSE(interface);
  EXPECT_TRUE(isNativeBridgeError(interface.error(), NativeBridgeErrorKind::unusableSource));
  EXPECT_EQ(interface.error().localizedDescription, "Start a capture before adding eth7.");

  Pipe pipe;
  auto stream = h.session->attachStream("stream1", std::move(pipe.readEnd));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().localizedDescription, "Start a capture before adding stream1.");
  // The descriptor is consumed even on refusal: the pipe's read end ends up closed.
  EXPECT_TRUE(pipe.readerClosed());
  EXPECT_TRUE(h.backend->openedDevices().empty());
  EXPECT_TRUE(h.recorder.kinds().empty());
}

TEST(LiveAttachedCapture, AttachedInterfacesShareTheNumberingAndCarryTheirNames) {
  Harness h;
  ASSERT_TRUE(h.session->start());
  auto seventh = h.backend->plan("eth7");
  auto eighth = h.backend->plan("eth8");

  ASSERT_TRUE(h.session->attachInterface(kMain));  // the main interface: nothing
  // The second argument becomes the rows' interface identifier, while the interface name stays the
  // device's own.
  ASSERT_TRUE(h.session->attachInterface("eth7", "recorded7"));
  ASSERT_TRUE(h.session->attachInterface("eth7"));  // already attached: nothing
  ASSERT_TRUE(h.session->attachInterface("eth8"));
  EXPECT_EQ(h.backend->openedDevices(), (std::vector<std::string>{kMain, "eth7", "eth8"}));
  EXPECT_EQ(h.attached(), (std::vector<std::string>{"eth7", "eth8"}));
  EXPECT_EQ(h.recorder.health().back()->attachedInterfaces, (std::vector<std::string>{"eth7", "eth8"}));

  h.main->pushPacket(udpFrame(1, 2, "main"));
  ASSERT_TRUE(h.recorder.waitForRows(1));
  seventh->pushPacket(udpFrame(1, 2, "seventh"));
  ASSERT_TRUE(h.recorder.waitForRows(2));
  eighth->pushPacket(udpFrame(1, 2, "eighth"));
  ASSERT_TRUE(h.recorder.waitForRows(3));
  const auto rows = h.recorder.rows();
  // Row numbering is shared across devices. Main's packet is 1, so eth7's is 2 and eth8's is 3.
  EXPECT_EQ(rows[1].identifier, 2u);
  EXPECT_EQ(rows[1].interfaceIdentifier, "recorded7");
  EXPECT_EQ(rows[1].interfaceName, "eth7");
  EXPECT_EQ(rows[2].identifier, 3u);
  EXPECT_EQ(rows[2].interfaceIdentifier, "eth8");

  h.recorder.clear();
  // Detaching a name that was never attached emits nothing. Detaching eth7 closes its device once
  // and sends one health event listing what is left.
  h.session->detachCapture("eth5");
  EXPECT_TRUE(h.recorder.kinds().empty());
  h.session->detachCapture("eth7");
  EXPECT_EQ(seventh->closes(), 1u);
  EXPECT_EQ(h.recorder.kinds(), (std::vector<std::string>{"health"}));
  EXPECT_EQ(h.recorder.health().back()->attachedInterfaces, (std::vector<std::string>{"eth8"}));

  ASSERT_TRUE(h.session->attachInterface("eth7"));
  auto again = h.attached();
  EXPECT_EQ(again, (std::vector<std::string>{"eth7", "eth8"}));
  h.recorder.clear();
  // Stopping also closes and forgets every attached device, and the last health event lists none.
  h.session->stop();
  EXPECT_TRUE(h.attached().empty());
  EXPECT_EQ(eighth->closes(), 1u);
  EXPECT_EQ(h.recorder.health().back()->attachedInterfaces, std::vector<std::string>{});
}

TEST(LiveAttachedCapture, AnAttachedDeviceThatCannotOpenRegistersNothing) {
  Harness h;
  ASSERT_TRUE(h.session->start());
  // The planned failure comes back from attachInterface as a filterRejected error, and nothing is
  // added to the attached list.
  h.backend->planFailure("eth7", makeNativeBridgeError(10, "The capture filter is rejected."));
  auto attached = h.session->attachInterface("eth7");
  ASSERT_FALSE(attached);
  EXPECT_TRUE(isNativeBridgeError(attached.error(), NativeBridgeErrorKind::filterRejected));
  EXPECT_TRUE(h.attached().empty());
}

TEST(LiveAttachedCapture, AStreamOverAPipeIsReadAndDetachedWithoutWaitingForItsTimeOut) {
  Harness h;
  ASSERT_TRUE(h.session->start());
  Pipe pipe;
  ASSERT_TRUE(h.session->attachStream("stream1", std::move(pipe.readEnd)));
  auto bytes = pcapHeader();
  for (std::uint32_t i = 0; i < 3; ++i) {
    // Three records stamped 1000, 1001 and 1002. With no main packets, they get identifiers 1 to
    // 3.
    const auto record = pcapRecord(udpFrame(7, 8, "stream " + std::to_string(i)), 1000 + i);
    bytes.insert(bytes.end(), record.begin(), record.end());
  }
  pipe.write(bytes);
  ASSERT_TRUE(h.recorder.waitForRows(3));
  const auto rows = h.recorder.rows();
  EXPECT_EQ(rows[2].identifier, 3u);
  EXPECT_EQ(rows[2].interfaceIdentifier, "stream1");
  EXPECT_EQ(rows[2].interfaceName, "stream1");
  const auto stored = h.session->withState([](VNTLNativeLiveSessionState& state) {
    // Identifier 2 is the second stream record, "stream 1", so the store returns its bytes with
    // timestamp 1001.
    return state.packetStore->record(2);
  });
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->rawBytes.toVector(), udpFrame(7, 8, "stream 1"));
  EXPECT_EQ(stored->timestamp, Date{1001});

  // The stream is idle now; detaching breaks its poll instead of waiting an hour.
  h.session->detachCapture("stream1");
  EXPECT_TRUE(h.attached().empty());
  EXPECT_TRUE(pipe.readerClosed());
  EXPECT_EQ(h.recorder.health().back()->attachedInterfaces, std::vector<std::string>{});
}

TEST(LiveAttachedCapture, AStreamThatEndsOrIsNotPcapEndsItsCaptureWithAStatus) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::string statusStart;
  };
  auto whole = pcapHeader();
  const auto record = pcapRecord(udpFrame(7, 8, "only"), 5);
  whole.insert(whole.end(), record.begin(), record.end());
  // A stream that ends cleanly gives a bare status. One that is not pcap gives the same prefix
  // followed by a reason.
  const std::vector<Case> cases = {
      {"ends at a packet boundary", whole, "stream1 stopped capturing."},
      {"not pcap", std::vector<std::uint8_t>(64, 0x41), "stream1 stopped capturing: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    ASSERT_TRUE(h.session->start());
    Pipe pipe;
    ASSERT_TRUE(h.session->attachStream("stream1", std::move(pipe.readEnd)));
    pipe.write(c.bytes);
    // Closing the write end gives the reader end of file after the written bytes.
    pipe.writeEnd.reset();
    ASSERT_TRUE(h.waitForAttached({}));
    const auto status = h.status();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->starts_with(c.statusStart)) << *status;
    if (c.statusStart.ends_with(": ")) {
      EXPECT_GT(status->size(), c.statusStart.size()) << *status;
    }
    // Only the stream's capture ends: the session keeps running and no error event is sent.
    EXPECT_EQ(h.session->withState([](VNTLNativeLiveSessionState& s) { return s.phase; }), Phase::running);
    EXPECT_TRUE(h.recorder.errors().empty());
  }
}

TEST(LiveAttachedCapture, AMainFailureEndsAnIdleStreamAtOnce) {
  Harness h;
  ASSERT_TRUE(h.session->start());
  Pipe pipe;
  ASSERT_TRUE(h.session->attachStream("stream1", std::move(pipe.readEnd)));
  // Only the header is written, so the stream sits idle waiting for a record when the main device
  // fails.
  pipe.write(pcapHeader());
  h.main->pushFailure("gone");
  ASSERT_TRUE(h.recorder.waitForPhase(Phase::failed));
  ASSERT_TRUE(h.waitForAttached({}));
  EXPECT_TRUE(pipe.readerClosed());
  // The status reports the main device's failure, not the stream's own ending.
  EXPECT_EQ(h.status(), "libpcap stopped reading packets: gone");
}

}  // namespace
