/*
 * Forces a libwireshark exception with a tap listener that throws on a chosen frame, and checks
 * how it surfaces: as a criticalException bridge error with a fixed reason, as exactly one log
 * entry, as last and queued reports on the C bridge, and as the end of an observation run. After
 * the failure, the session has lost ownership and a later summary reacquires and dissects.
 * Exception names, report copying and the guard helper are checked directly.
 */
#include <gtest/gtest.h>

#include <epan/exceptions.h>
#include <epan/tap.h>

#include <fstream>
#include <sstream>

#include "Vantler/Dissection/WiresharkEpanSession.hpp"
#include "Vantler/Dissection/WiresharkInternal.hpp"
#include "tests/Dissection/DissectionTestSupport.hpp"

namespace netloom::test {
namespace {

// Reason shared by the bridge error, the log entry and the queued report for a first-pass failure.
constexpr const char* kFirstPassReason =
    "Wireshark raised a critical exception while running Wireshark first-pass dissection. "
    "Netloom stopped this operation to keep the app running.";

// A tap listener of the test's own that raises a bounds error on one frame, the way a faulty
// dissector would outside libwireshark's own exception handling.
struct ThrowingTap {
  // Matched against pinfo->num, the frame number in the session's observation order:
  // ThrowingTap(2) fires on identifier 42, the second packet observed.
  std::uint32_t frame = 0;
  static tap_packet_status onPacket(void* data, packet_info* pinfo, epan_dissect_t*, const void*,
                                    tap_flags_t) {
    if (pinfo->num == static_cast<ThrowingTap*>(data)->frame) THROW(BoundsError);
    return TAP_PACKET_DONT_REDRAW;
  }
  // Registers on "tcp" under the shared API mutex; any registration error string is freed and
  // ignored.
  explicit ThrowingTap(std::uint32_t onFrame) : frame(onFrame) {
    std::lock_guard lock(vantler::wireshark::WiresharkAPIMutex());
    GString* error =
        register_tap_listener("tcp", this, nullptr, 0, nullptr, onPacket, nullptr, nullptr);
    if (error) g_string_free(error, TRUE);
  }
  // Removing the listener on destruction limits the throwing to the enclosing block.
  ~ThrowingTap() {
    std::lock_guard lock(vantler::wireshark::WiresharkAPIMutex());
    remove_tap_listener(this);
  }
};

std::string readText(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(CriticalException, ForcedBoundsErrorIsReportedOnceAndLogged) {
  const std::filesystem::path base = configurationDirectory() + "/forced";
  std::filesystem::remove_all(base);  // a repeated run starts from an empty log
  auto logger = std::make_shared<vantler::WiresharkCriticalExceptionLogger>(
      base, vantler::BundleInfo{}, "6.1", "x86_64", [] { return vantler::Date{0}; });
  auto session = vantler::WiresharkEpanSession::create(
      false, vantler::WiresharkEpanSessionKind::ordinary, logger, {base});
  ASSERT_TRUE(session.has_value()) << session.error().localizedDescription;
  const auto packets = readFixture("http.pcap");
  ASSERT_TRUE((*session)->observePacket(recordFor(packets[0], 41)).has_value());
  {
    // The first packet was observed without the tap; only the second throws.
    ThrowingTap tap(2);
    const auto failed = (*session)->observePacket(recordFor(packets[1], 42));
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(vantler::isNativeBridgeError(failed.error(),
                                             vantler::NativeBridgeErrorKind::criticalException));
    EXPECT_EQ(failed.error().localizedDescription, kFirstPassReason);
  }
  // Exactly one entry, with group 1 and code 1 for BoundsError and packet identifier 42.
  const std::string log = readText(base / "Netloom" / "Logs" / "wireshark-critical-exceptions.log");
  EXPECT_EQ(log,
            "---\nTimestamp: 1970-01-01T00:00:00Z\nApp Name: Netloom\nApp Version: Unknown\n"
            "Build Version: Unknown\nBundle Identifier: Unknown\nLinux: 6.1\n"
            "Architecture: x86_64\nOperation: running Wireshark first-pass dissection\n"
            "Exception: BoundsError\nException Group: 1\nException Code: 1\n"
            "Packet Identifier: 42\nReason: " +
                std::string(kFirstPassReason) + "\n");

  // The process goes on: the next summary acquires libwireshark afresh and dissects.
  const auto summary = (*session)->summarizePacket(recordFor(packets[2], 43));
  ASSERT_TRUE(summary.has_value()) << summary.error().localizedDescription;
  EXPECT_EQ(summary->protocol, "TCP");
  // The successful summary adds nothing to the log.
  EXPECT_EQ(readText(base / "Netloom" / "Logs" / "wireshark-critical-exceptions.log"), log)
      << "nothing further is logged";
}

TEST(CriticalException, BridgeQueueHoldsWhatTheFailedCallRaised) {
  auto session = makeSession();
  const auto packets = readFixture("http.pcap");
  auto context = contextFor(packets[0], 1);
  ASSERT_TRUE(NetloomWiresharkSessionObservePacket(session.get(), &context));
  {
    ThrowingTap tap(2);
    context = contextFor(packets[1], 2);
    EXPECT_FALSE(NetloomWiresharkSessionObservePacket(session.get(), &context));
  }
  EXPECT_EQ(reasonOf(session.get()), kFirstPassReason);
  // After the exception, the session no longer owns libwireshark.
  EXPECT_FALSE(NetloomWiresharkSessionOwnsWireshark(session.get(), nullptr));
  // Copying the last exception does not consume it; the queue below still holds the report.
  NetloomWiresharkExceptionReport* last =
      NetloomWiresharkSessionCopyLastCriticalException(session.get());
  ASSERT_NE(last, nullptr);
  EXPECT_STREQ(last->exceptionName, "BoundsError");
  NetloomWiresharkExceptionReportDestroy(last);
  NetloomWiresharkExceptionReport* report =
      NetloomWiresharkSessionCopyNextCriticalException(session.get());
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->exceptionGroup, 1u);
  EXPECT_EQ(report->exceptionCode, 1u);
  EXPECT_TRUE(report->hasPacketIdentifier);
  EXPECT_EQ(report->packetIdentifier, 2u);
  EXPECT_STREQ(report->operation, "running Wireshark first-pass dissection");
  EXPECT_STREQ(report->reason, kFirstPassReason);
  NetloomWiresharkExceptionReportDestroy(report);
  // The queue held one report and is now drained.
  EXPECT_EQ(NetloomWiresharkSessionCopyNextCriticalException(session.get()), nullptr);
}

// A critical exception ends a run of observations at its packet: the packets before it are
// observed, and the caller gets the exception as after a single observation.
TEST(CriticalException, EndsAnObservationRunAtItsPacket) {
  // No logger is given; the run still reports the failure.
  auto session = vantler::WiresharkEpanSession::create(
      false, vantler::WiresharkEpanSessionKind::ordinary, nullptr);
  ASSERT_TRUE(session.has_value()) << session.error().localizedDescription;
  const auto packets = readFixture("http.pcap");
  ASSERT_GE(packets.size(), 5u);
  std::vector<vantler::NativePacketRecord> records;
  for (std::size_t i = 0; i < 5; ++i) records.push_back(recordFor(packets[i], i + 1));
  std::vector<std::size_t> asked;
  vantler::WiresharkEpanSession::ObservationRun run;
  {
    ThrowingTap tap(3);
    // The gate records each index it is asked about.
    run = (*session)->observePacketsKeepingStreams(records, [&](std::size_t index) {
      asked.push_back(index);
      return true;
    });
  }
  // The third record throws, so two are observed and the gate is asked only for indexes 0 and 1.
  EXPECT_EQ(run.observed, 2u);
  EXPECT_EQ(asked, (std::vector<std::size_t>{0, 1}));
  ASSERT_TRUE(run.failure.has_value());
  EXPECT_TRUE(vantler::isNativeBridgeError(*run.failure,
                                           vantler::NativeBridgeErrorKind::criticalException));
  EXPECT_EQ(run.failure->localizedDescription, kFirstPassReason);
}

TEST(CriticalException, NamesAndSentences) {
  using vantler::wireshark::MakeCriticalException;
  struct Case {
    std::uint64_t code;
    const char* name;
  };
  // Codes 1, 2 and 9 have names; codes 0 and 10 fall back to Unknown.
  for (const Case& c : {Case{1, "BoundsError"}, Case{2, "ContainedBoundsError"},
                        Case{9, "ReassemblyError"}, Case{0, "Unknown"}, Case{10, "Unknown"}})
    EXPECT_EQ(MakeCriticalException("x", 1, c.code, std::nullopt).exceptionName, c.name);
  // An empty operation becomes "running Wireshark", which also shapes the reason sentence.
  const auto unnamed = MakeCriticalException("", 1, 1, std::nullopt);
  EXPECT_EQ(unnamed.operation, "running Wireshark");
  EXPECT_EQ(unnamed.reason,
            "Wireshark raised a critical exception while running Wireshark. Netloom stopped this "
            "operation to keep the app running.");
  EXPECT_FALSE(unnamed.hasPacketIdentifier);
  // Empty operation and name strings become null pointers in the C report, while the reason is
  // copied.
  NetloomWiresharkExceptionReport* report = vantler::wireshark::CopyExceptionReport(
      vantler::wireshark::WiresharkCriticalException{1, 1, 0, false, "", "", "why"});
  EXPECT_EQ(report->operation, nullptr);
  EXPECT_EQ(report->exceptionName, nullptr);
  EXPECT_STREQ(report->reason, "why");
  NetloomWiresharkExceptionReportDestroy(report);
}

TEST(CriticalException, GuardWithoutExceptionLeavesNothing) {
  int ran = 0;
  auto body = [&ran] { ++ran; };
  // Without an exception the guard returns nothing and just runs the body.
  EXPECT_FALSE(vantler::wireshark::CatchWiresharkException("op", 1, body).has_value());
  auto throwing = [] { THROW(DissectorError); };
  const auto caught = vantler::wireshark::CatchWiresharkException("op", 7, throwing);
  ASSERT_TRUE(caught.has_value());
  EXPECT_EQ(caught->exceptionName, "DissectorError");
  // The guard stamps the packet identifier it was given onto the caught exception.
  EXPECT_EQ(caught->packetIdentifier, 7u);
  // The guard works normally after a caught exception; the body has now run twice.
  EXPECT_FALSE(vantler::wireshark::CatchWiresharkException("op", 1, body).has_value());
  EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace netloom::test
