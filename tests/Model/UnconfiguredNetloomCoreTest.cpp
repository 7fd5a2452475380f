/*
 * Exercises the unconfigured core, live session and offline document, which answer requests
 * without any capture backend. The run helper wraps one asynchronous operation in an
 * AnswerRecorder and reports how many times its completion fired before the call returned, plus
 * the error when a single failing answer came. The table then requires exactly one synchronous
 * answer per operation, with its exact code and sentence or with success. Later cases check
 * whitespace trimming in filter validation, option validation matching CaptureOptions::validated,
 * the document's idle defaults, and event handlers that are stored and handed back but never
 * invoked by the operations.
 */
#include "Vantler/Model/UnconfiguredNetloomCore.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "AnswerRecorder.hpp"

namespace vantler {
namespace {

using testing::AnswerRecorder;
using Code = NetloomCoreError::Code;

// calls counts completions delivered by the time the operation returned, so 0 means the answer
// never came synchronously and 2 means it came twice; error is filled only when exactly one
// failing answer arrived.
struct Outcome {
  std::size_t calls;
  std::optional<NetloomCoreError> error;  // absent: success
};

// Runs one operation and reports how often its completion ran before the call returned.
template <class T>
Outcome run(const std::function<void(Completion<T>)>& operation) {
  // The recorder's callback goes straight into the operation, so the count read right after it
  // returns covers only answers given before return.
  AnswerRecorder<CoreResult<T>> answer;
  operation(answer.callback());
  Outcome outcome{answer.count(), std::nullopt};
  // The error is read only for a single answer, so a missing or doubled completion leaves error
  // empty and the caller's check on calls reports it.
  if (answer.count() == 1 && !answer.only().has_value()) outcome.error = answer.only().error();
  return outcome;
}

// Shorthand that unwraps FileURL::fromPath for the fixed absolute paths used below.
FileURL url(const char* path) { return *FileURL::fromPath(path); }

// Shared sentences: core.makeLiveCaptureSession with valid options and the session's start, pause,
// resume and stop all reuse kSessions, and both inspectPacket calls reuse kInspection.
const std::string kSessions = "Native live capture sessions are not wired into Vantler yet.";
const std::string kInspection = "Packet inspection is not wired into Vantler yet.";

// Each Outcome is computed while the cases array is initialised, so every operation has already
// run when the loop checks it; each must answer exactly once with its expected code and sentence,
// or with success where expected is empty.
TEST(UnconfiguredNetloomCore, EveryFailingOperationAnswersOnceWithItsSentence) {
  UnconfiguredNetloomCore core;
  UnconfiguredLiveCaptureSession session;
  UnconfiguredOfflineCaptureDocument document(url("/captures/a.pcap"));
  const auto target = url("/elsewhere/b.pcapng");
  // A snapshot length of zero makes these options invalid, so makeLiveCaptureSession answers
  // invalidCaptureOptions with its own sentence instead of the not-wired error that the valid
  // options reach.
  auto invalid = CaptureOptions::defaults(std::nullopt);
  invalid.snapshotLength = 0;
  const auto valid = CaptureOptions::defaults(std::nullopt);
  int callbacks = 0;
  // Both factories bump the shared counter if ever invoked, and the cancellation check also
  // returns true then, so any call would show in the final count.
  const auto counting = [&] { return ExportProgressHandler([&](PacketExportProgress) { ++callbacks; }); };
  const auto cancelling = [&] { return CancellationCheck([&] { return ++callbacks > 0; }); };

  using Summaries = PacketSummaryArray;
  struct Case {
    const char* operation;
    Outcome outcome;
    std::optional<NetloomCoreError> expected;
  };
  // Most failures share integrationMisconfigured and differ only in their message.
  const auto misconfigured = [](std::string message) {
    return NetloomCoreError{Code::integrationMisconfigured, std::move(message)};
  };
  // Offline document messages end with the last path component: /x/y/z.pcap yields z.pcap, and the
  // document built on /captures/a.pcap yields a.pcap for every document operation;
  // clearCapturedPackets, clearDisplayFilter and detachInterface succeed even without a backend.
  const Case cases[] = {
      {"core.listInterfaces",
       run<std::vector<CaptureInterfaceSummary>>([&](auto c) { core.listInterfaces(std::move(c)); }),
       misconfigured("Native interface discovery is not wired into Vantler yet.")},
      {"core.makeLiveCaptureSession invalid",
       run<std::shared_ptr<LiveCaptureSessionProviding>>(
           [&](auto c) { core.makeLiveCaptureSession("en0", invalid, std::move(c)); }),
       NetloomCoreError{Code::invalidCaptureOptions, "Snapshot length must be greater than zero."}},
      {"core.makeLiveCaptureSession valid",
       run<std::shared_ptr<LiveCaptureSessionProviding>>(
           [&](auto c) { core.makeLiveCaptureSession("en0", valid, std::move(c)); }),
       misconfigured(kSessions)},
      {"core.openOfflineCaptureDocument",
       run<std::shared_ptr<OfflineCaptureDocumentProviding>>(
           [&](auto c) { core.openOfflineCaptureDocument(url("/x/trace.pcapng"), std::move(c)); }),
       misconfigured("Native offline capture documents are not wired into Vantler yet for trace.pcapng.")},
      {"core.loadPacketSummaries",
       run<Summaries>([&](auto c) { core.loadPacketSummaries(url("/x/y/z.pcap"), std::move(c)); }),
       misconfigured("Native offline capture documents are not wired into Vantler yet for z.pcap.")},
      {"session.start", run<void>([&](auto c) { session.start(std::move(c)); }), misconfigured(kSessions)},
      {"session.pause", run<void>([&](auto c) { session.pause(std::move(c)); }), misconfigured(kSessions)},
      {"session.resume", run<void>([&](auto c) { session.resume(std::move(c)); }), misconfigured(kSessions)},
      {"session.stop", run<void>([&](auto c) { session.stop(std::move(c)); }), misconfigured(kSessions)},
      {"session.clearCapturedPackets",
       run<void>([&](auto c) { session.clearCapturedPackets(std::move(c)); }), std::nullopt},
      {"session.inspectPacket",
       run<PacketInspection>([&](auto c) { session.inspectPacket(1, std::move(c)); }),
       misconfigured(kInspection)},
      {"session.exportPackets",
       run<void>([&](auto c) {
         // Fresh progress and cancellation callbacks are passed, and export fails without touching
         // them.
         session.exportPackets({1}, target, CaptureFileFormat::pcap, counting(), cancelling(), std::move(c));
       }),
       misconfigured("Packet export is not wired into Vantler yet.")},
      {"session.exportPackets metadata",
       run<void>([&](auto c) {
         // The overload that also takes PacketExportMetadata::empty() fails with the same sentence
         // as the one without metadata.
         session.exportPackets({1}, target, CaptureFileFormat::pcap, PacketExportMetadata::empty(),
                               counting(), cancelling(), std::move(c));
       }),
       misconfigured("Packet export is not wired into Vantler yet.")},
      {"session.evaluateDisplayFilter",
       run<DisplayFilterMatchBatch>([&](auto c) { session.evaluateDisplayFilter({1}, 1, std::move(c)); }),
       misconfigured("Wireshark display-filter evaluation is unavailable in the unconfigured session.")},
      {"session.clearDisplayFilter", run<void>([&](auto c) { session.clearDisplayFilter(std::move(c)); }),
       std::nullopt},
      {"session.redissectPackets",
       run<void>([&](auto c) { session.redissectPackets([&](auto) { ++callbacks; }, std::move(c)); }),
       NetloomCoreError{Code::unavailableFeature, "This capture cannot be dissected again."}},
      {"session.followStream",
       run<FollowStream>([&](auto c) { session.followStream(1, std::nullopt, std::move(c)); }),
       NetloomCoreError{Code::unavailableFeature, "Follow Stream is unavailable for this capture source."}},
      {"session.attachInterface",
       run<void>([&](auto c) { session.attachInterface("en5", "en5", std::move(c)); }),
       NetloomCoreError{Code::liveSessionControlFailed, "This capture can't add en5."}},
      {"session.attachPacketStream",
       run<void>([&](auto c) { session.attachPacketStream("pipe", FileHandle(), std::move(c)); }),
       NetloomCoreError{Code::liveSessionControlFailed, "This capture can't add pipe."}},
      {"session.detachInterface", run<void>([&](auto c) { session.detachInterface("en5", std::move(c)); }),
       std::nullopt},
      {"document.open", run<Summaries>([&](auto c) { document.open(std::move(c)); }),
       misconfigured("Native offline capture documents are not wired into Vantler yet for a.pcap.")},
      {"document.reopen", run<Summaries>([&](auto c) { document.reopen(std::move(c)); }),
       misconfigured("Native offline capture documents are not wired into Vantler yet for a.pcap.")},
      {"document.save", run<void>([&](auto c) { document.save(std::move(c)); }),
       misconfigured("Native offline capture documents are not wired into Vantler yet for a.pcap.")},
      {"document.save to",
       run<void>([&](auto c) { document.save(target, CaptureFileFormat::pcapng, std::move(c)); }),
       misconfigured("Native offline capture documents are not wired into Vantler yet for a.pcap.")},
      {"document.inspectPacket",
       run<PacketInspection>([&](auto c) { document.inspectPacket(1, std::move(c)); }),
       misconfigured(kInspection)},
      {"document.exportPackets",
       run<void>([&](auto c) {
         // Unlike the session's, the document's export sentence names the file, and the shorter
         // overload without progress or cancellation callbacks gives the same error.
         document.exportPackets({1}, target, CaptureFileFormat::pcap, counting(), cancelling(), std::move(c));
       }),
       misconfigured("Packet export is not wired into Vantler yet for a.pcap.")},
      {"document.exportPackets short",
       run<void>([&](auto c) { document.exportPackets({1}, target, CaptureFileFormat::pcap, std::move(c)); }),
       misconfigured("Packet export is not wired into Vantler yet for a.pcap.")},
      {"document.evaluateDisplayFilter",
       run<DisplayFilterMatchBatch>([&](auto c) { document.evaluateDisplayFilter({}, 2, std::move(c)); }),
       misconfigured("Wireshark display-filter evaluation is unavailable in the unconfigured document.")},
      {"document.clearDisplayFilter", run<void>([&](auto c) { document.clearDisplayFilter(std::move(c)); }),
       std::nullopt},
      {"document.redissectPackets",
       run<void>([&](auto c) { document.redissectPackets(nullptr, std::move(c)); }),
       NetloomCoreError{Code::unavailableFeature, "This capture cannot be dissected again."}},
      {"document.followStream",
       run<FollowStream>([&](auto c) {
         // Null handlers are passed for both trailing callbacks; the call must still answer once
         // with unavailableFeature.
         document.followStream(1, FollowStreamProtocol::udp, FollowStreamLimits::defaultLimits(),
                               nullptr, nullptr, std::move(c));
       }),
       NetloomCoreError{Code::unavailableFeature, "Follow Stream is unavailable for this capture source."}},
  };
  // Outcomes were recorded while the table was built; the loop only compares.
  for (const auto& c : cases) {
    EXPECT_EQ(c.outcome.calls, 1u) << c.operation;
    EXPECT_EQ(c.outcome.error, c.expected) << c.operation;
  }
  // One counter serves the progress, cancellation and redissect update callbacks, so a single
  // total of zero covers all three.
  EXPECT_EQ(callbacks, 0);  // progress, cancellation and update callbacks never run
}

// Capture filters are trimmed before judging: empty and all-whitespace text is invalid with no
// normalised expression, while "  tcp port 80 " is reported unavailable but carries the trimmed
// "tcp port 80".
TEST(UnconfiguredNetloomCore, CaptureFilterValidation) {
  using Disposition = CaptureFilterValidation::Disposition;
  UnconfiguredNetloomCore core;
  struct Case {
    std::string expression;
    CaptureFilterValidation expected;
  };
  const Case cases[] = {
      {" \n\t ", {Disposition::invalid, std::nullopt, "Capture filters cannot be empty."}},
      {"", {Disposition::invalid, std::nullopt, "Capture filters cannot be empty."}},
      {"  tcp port 80 ",
       {Disposition::unavailable, "tcp port 80",
        "Native capture-filter validation is not available in the unconfigured core."}},
  };
  for (const auto& c : cases) {
    // A fresh recorder per case keeps answers from earlier expressions out of the comparison.
    AnswerRecorder<CaptureFilterValidation> answer;
    core.validateCaptureFilter(c.expression, answer.callback());
    EXPECT_EQ(answer.only(), c.expected) << c.expression;
  }
}

// Five entry points must give identical answers: an empty expression is valid with no diagnostics,
// and " dns\n" is trimmed to "dns" and marked unavailable with one error diagnostic and no
// location.
TEST(UnconfiguredNetloomCore, DisplayFilterValidationOnCoreSessionAndDocument) {
  UnconfiguredNetloomCore core;
  UnconfiguredLiveCaptureSession session;
  UnconfiguredOfflineCaptureDocument document(url("/a.pcapng"));
  // The diagnostic names the unconfigured core even when a session or document is asked, because
  // all five askers are compared against this one value.
  const DisplayFilterValidation unavailable{
      "dns", DisplayFilterValidationStatus::unavailable,
      {{DisplayFilterDiagnosticSeverity::error,
        "Wireshark display-filter validation is unavailable in the unconfigured core.",
        std::nullopt}}};
  const DisplayFilterValidation empty{"", DisplayFilterValidationStatus::valid, {}};
  // activateDisplayFilter takes an extra number, 5 for the session and 0 for the document, which
  // does not change the answers checked here.
  std::vector<std::function<void(std::string, ValueCompletion<DisplayFilterValidation>)>> askers = {
      [&](auto e, auto c) { core.validateDisplayFilter(std::move(e), std::move(c)); },
      [&](auto e, auto c) { session.validateDisplayFilter(std::move(e), std::move(c)); },
      [&](auto e, auto c) { session.activateDisplayFilter(std::move(e), 5, std::move(c)); },
      [&](auto e, auto c) { document.validateDisplayFilter(std::move(e), std::move(c)); },
      [&](auto e, auto c) { document.activateDisplayFilter(std::move(e), 0, std::move(c)); },
  };
  for (std::size_t i = 0; i < askers.size(); ++i) {
    AnswerRecorder<DisplayFilterValidation> blank;
    AnswerRecorder<DisplayFilterValidation> filter;
    askers[i]("", blank.callback());
    askers[i](" dns\n", filter.callback());
    EXPECT_EQ(blank.only(), empty) << i;
    EXPECT_EQ(filter.only(), unavailable) << i;
  }
}

TEST(UnconfiguredNetloomCore, ValuesAndOptions) {
  UnconfiguredNetloomCore core;
  EXPECT_EQ(core.supportedOfflineFormats(),
            (std::vector{CaptureFileFormat::pcap, CaptureFileFormat::pcapng}));
  auto options = CaptureOptions::defaults(std::nullopt);
  options.promiscuousMode = true;
  // validateCaptureOptions must return exactly what options.validated gives for the same nullopt
  // argument, including the error case that follows.
  EXPECT_EQ(core.validateCaptureOptions(options, std::nullopt), options.validated(std::nullopt));
  // A read timeout of -1 is refused with its own sentence, read through error().message.
  options.readTimeoutMilliseconds = -1;
  EXPECT_EQ(core.validateCaptureOptions(options, std::nullopt).error().message,
            "Read timeout cannot be negative.");

  UnconfiguredLiveCaptureSession session;
  AnswerRecorder<CaptureHealthSnapshot> health;
  session.healthSnapshot(health.callback());
  // With nothing captured, the session reports the empty health snapshot.
  EXPECT_EQ(health.only(), CaptureHealthSnapshot::empty());

  UnconfiguredOfflineCaptureDocument document(url("/captures/classic.pcap"));
  EXPECT_EQ(document.currentURL(), url("/captures/classic.pcap"));
  // The metadata reports pcapng even for a .pcap path, with every other field empty, while
  // currentURL keeps the path as given.
  EXPECT_EQ(document.currentMetadata(),
            (CaptureDocumentMetadata{CaptureFileFormat::pcapng, {}, {}, {}, {}}));
  EXPECT_TRUE(document.packetSummaries().empty());
  EXPECT_EQ(document.loadProgress(), PacketLoadProgress::idle());
  // cancelLoading accepts a null completion, and calls a real one exactly once before returning.
  document.cancelLoading(nullptr);
  int cancelled = 0;
  document.cancelLoading([&] { ++cancelled; });
  EXPECT_EQ(cancelled, 1);
}

// Both types start with no handler; setEventHandler stores one that eventHandler() returns, but
// start and open fail without emitting events, so calls stays 0 until the stored handlers are
// invoked directly.
TEST(UnconfiguredNetloomCore, EventHandlersAreKeptAndNeverCalled) {
  int calls = 0;
  const PacketIngestEventHandler handler = [&](PacketIngestEventResult) { ++calls; };
  std::shared_ptr<LiveCaptureSessionProviding> session =
      std::make_shared<UnconfiguredLiveCaptureSession>();
  std::shared_ptr<OfflineCaptureDocumentProviding> document =
      std::make_shared<UnconfiguredOfflineCaptureDocument>(url("/a.pcap"));
  EXPECT_FALSE(session->eventHandler());
  EXPECT_FALSE(document->eventHandler());
  session->setEventHandler(handler);
  document->setEventHandler(handler);
  session->start([](CoreResult<void>) {});
  document->open([](CoreResult<PacketSummaryArray>) {});
  EXPECT_EQ(calls, 0);
  // Calling through the getter shows it hands back the stored handler, since each call increments
  // the shared counter.
  session->eventHandler()(PacketIngestEvent::healthChanged(CaptureHealthSnapshot::empty()));
  document->eventHandler()(PacketIngestEvent::healthChanged(CaptureHealthSnapshot::empty()));
  EXPECT_EQ(calls, 2);  // the read handler is the one set
}

}  // namespace
}  // namespace vantler
