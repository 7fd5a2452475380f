// libwireshark 4.0 keeps about 11 MB of every epan session until the process ends, so each
// operation may make only the sessions it cannot do without. Counted in a fresh process (a
// re-run of this binary for this test alone), where no other test's work is still running.

#include <gtest/gtest.h>

#include "Vantler/Dissection/WiresharkEpanSession.hpp"
#include "Vantler/Engine/NativeNetloomCore.hpp"
#include "tests/Engine/LiveCaptureTestSupport.hpp"
#include "tests/Engine/OfflineDocumentTestSupport.hpp"

using namespace vantler;

namespace netloom::test {
namespace {

// Runs each step and compares the sessions it made with what it may make; prints the table of
// what differs and exits with 1, or exits with 0.
class SessionLedger {
 public:
  // Counts by the difference of a process-wide counter, so sessions made on any thread while the
  // body runs are charged to this step. A step allowed 1 that makes 2 adds "name: made 2, needs
  // 1".
  void step(const std::string& name, std::uint64_t allowed, const std::function<void()>& body) {
    const auto before = WiresharkEpanSession::createdEpanSessionCount();
    body();
    const auto made = WiresharkEpanSession::createdEpanSessionCount() - before;
    if (made != allowed)
      differences_ += name + ": made " + std::to_string(made) + ", needs " +
                      std::to_string(allowed) + "\n";
  }
  // _Exit skips static destructors and atexit handlers, so the exit code alone carries the
  // verdict. The table is flushed first so it shows in the death test's output.
  [[noreturn]] void finish() {
    std::fputs(differences_.c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(differences_.empty() ? 0 : 1);
  }

 private:
  std::string differences_;
};

// Turns a completion-style call into a blocking one. T, the completion's argument type, must be
// given explicitly.
template <class T, class Call>
T await(Call call) {
  Answer<T> answer;
  call(answer.callback());
  return answer.get();
}

void countDocumentSessions() {
  SessionLedger ledger;
  auto core = NativeNetloomCore::create();
  const auto url = fixtureURL("applayers/http.pcap");
  std::shared_ptr<OfflineCaptureDocumentProviding> document;
  std::shared_ptr<OfflineCaptureDocumentProviding> other;
  const auto open = [&](const FileURL& at) {
    auto opened = await<CoreResult<std::shared_ptr<OfflineCaptureDocumentProviding>>>(
        [&](auto done) { core->openOfflineCaptureDocument(at, std::move(done)); });
    EXPECT_TRUE(opened);
    return opened ? *opened : nullptr;
  };
  const auto load = [](const std::shared_ptr<OfflineCaptureDocumentProviding>& d) {
    EXPECT_TRUE(await<CoreResult<PacketSummaryArray>>(
        [&](auto done) { d->open(std::move(done)); }));
  };
  const auto inspect = [](const std::shared_ptr<OfflineCaptureDocumentProviding>& d) {
    EXPECT_TRUE(await<CoreResult<PacketInspection>>(
        [&](auto done) { d->inspectPacket(1, std::move(done)); }));
  };

  // Of the first six steps, only opening, redissecting and reopening may make a session; loading,
  // inspecting and filtering reuse one.
  ledger.step("open a document", 1, [&] { document = open(url); });
  ledger.step("load it", 0, [&] { load(document); });
  ledger.step("inspect a packet", 0, [&] { inspect(document); });
  ledger.step("activate a filter", 0, [&] {
    EXPECT_EQ(await<DisplayFilterValidation>([&](auto done) {
                document->activateDisplayFilter("tcp", 1, std::move(done));
              }).status,
              DisplayFilterValidationStatus::valid);
  });
  ledger.step("redissect", 1, [&] {
    EXPECT_TRUE(await<CoreResult<void>>([&](auto done) {
      document->redissectPackets([](std::vector<PacketSummaryUpdate>) {}, std::move(done));
    }));
  });
  ledger.step("reopen", 1, [&] {
    EXPECT_TRUE(await<CoreResult<PacketSummaryArray>>(
        [&](auto done) { document->reopen(std::move(done)); }));
  });
  // Two documents take libwireshark from each other: one session each time one comes back.
  ledger.step("open and load a second document", 1, [&] {
    other = open(fixtureURL("applayers/dns.pcap"));
    load(other);
  });
  ledger.step("inspect the first again", 1, [&] { inspect(document); });
  ledger.step("inspect the second again", 1, [&] { inspect(other); });
  ledger.step("release both", 0, [&] {
    document.reset();
    other.reset();
  });
  // A filter typed while the file loads: in the first pass (at its first progress report) and in
  // the second (at the first batch).
  for (const std::string trigger : {"progress loading 0", "batch append 128"}) {
    ledger.step("activate a filter at \"" + trigger + "\" of a load", 1, [&] {
      auto during = open(fixtureURL("applayers/dns.pcap"));
      // The handler keeps only a weak pointer, so it does not own the document. It acts on the
      // first event whose text matches the trigger, and the activated flag later proves that such
      // an event came.
      std::weak_ptr<OfflineCaptureDocumentProviding> weak = during;
      auto activated = std::make_shared<bool>(false);
      during->setEventHandler([weak, activated, trigger](PacketIngestEventResult event) {
        if (*activated || eventText(event) != trigger) return;
        *activated = true;
        if (auto locked = weak.lock())
          (void)await<DisplayFilterValidation>(
              [&](auto done) { locked->activateDisplayFilter("dns", 1, std::move(done)); });
      });
      load(during);
      EXPECT_TRUE(*activated);
    });
  }
  // Loading summaries straight from the core, without a document, is allowed one session.
  ledger.step("load packet summaries", 1, [&] {
    EXPECT_TRUE(await<CoreResult<PacketSummaryArray>>(
        [&](auto done) { core->loadPacketSummaries(url, std::move(done)); }));
  });
  ledger.finish();
}

void countLiveSessions() {
  SessionLedger ledger;
  ScriptedLiveCapture h(liveOptions(), {}, false);
  auto device = h.backend->plan(ScriptedLiveCapture::kMainInterface);
  // Waits until count more rows have been recorded, so the packets are handled before the step's
  // count is taken.
  const auto push = [&](std::size_t count) {
    const auto before = h.recorder.rows().size();
    for (std::size_t i = 0; i < count; ++i) device->pushPacket(udpFrame(1000, 2000, "p" + std::to_string(i)));
    EXPECT_TRUE(h.recorder.waitForRows(before + count));
  };
  // Starting and clearing may each make one session, and inspecting during capture none. After the
  // stop, only the first inspection may make one.
  ledger.step("start a capture", 1, [&] {
    EXPECT_TRUE(h.session->start());
    push(10);
  });
  ledger.step("inspect while capturing", 0, [&] { EXPECT_TRUE(h.session->inspectPacket(3)); });
  ledger.step("clear while capturing", 1, [&] {
    h.session->clearPackets();
    push(10);
  });
  ledger.step("stop", 0, [&] { h.session->stop(); });
  ledger.step("inspect after the stop", 1, [&] { EXPECT_TRUE(h.session->inspectPacket(3)); });
  ledger.step("inspect after the stop again", 0, [&] { EXPECT_TRUE(h.session->inspectPacket(4)); });
  ledger.step("tear down", 0, [&] { h.session->tearDown(); });
  // The filter must be refused after the tear-down without making a session.
  ledger.step("activate a filter after the tear-down", 0,
              [&] { EXPECT_FALSE(h.session->activateDisplayFilter("udp", 1)); });
  ledger.finish();
}

class SessionCount : public ::testing::Test {
 protected:
  // Threadsafe death tests run the body in a re-executed copy of the binary, so the counts start
  // in a fresh process.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SessionCount, DocumentOperationsMakeOnlyTheSessionsTheyNeed) {
  // Passes only if the child exits with 0, meaning every step matched; any stderr text is
  // accepted.
  EXPECT_EXIT(countDocumentSessions(), ::testing::ExitedWithCode(0), "");
}

TEST_F(SessionCount, LiveOperationsMakeOnlyTheSessionsTheyNeed) {
  EXPECT_EXIT(countLiveSessions(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace netloom::test
