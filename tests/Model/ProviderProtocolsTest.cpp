/*
 * Checks what the provider interfaces supply for conformers that implement only the required
 * members. The small conformers below answer each required call at once with a fixed result and
 * record every export they receive. The tests then check that each default either answers by
 * itself with a fixed error or success, or forwards to the conformer's own method, passing the
 * caller's callbacks through or leaving them empty. AnswerRecorder collects the completions each
 * call delivers.
 */
#include "Vantler/Model/ProviderProtocols.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "AnswerRecorder.hpp"

namespace vantler {
namespace {

using testing::AnswerRecorder;
using Code = NetloomCoreError::Code;

// One recorded call to the conformer's full export; it has no metadata field, so metadata given to
// the defaulted export is not kept.
struct ExportCall {
  std::vector<std::uint64_t> packetIDs;
  FileURL url;
  CaptureFileFormat format;
  ExportProgressHandler progress;
  CancellationCheck shouldCancel;
};

// A conformer that brings only the requirements without a default.
template <class Protocol>
class MinimalConformer : public Protocol {
 public:
  PacketIngestEventHandler eventHandler() const override { return handler_; }
  void setEventHandler(PacketIngestEventHandler handler) override { handler_ = std::move(handler); }
  void inspectPacket(std::uint64_t, Completion<PacketInspection> completion) override {
    completion(std::unexpected(NetloomCoreError{Code::malformedCapture, "none"}));
  }
  // Records the call and then completes successfully, so a test can inspect the forwarded
  // arguments once the completion has run.
  void exportPackets(std::vector<std::uint64_t> packetIDs, FileURL url, CaptureFileFormat format,
                     ExportProgressHandler progress, CancellationCheck shouldCancel,
                     Completion<void> completion) override {
    exports.push_back({std::move(packetIDs), std::move(url), format, std::move(progress),
                       std::move(shouldCancel)});
    completion({});
  }
  using Protocol::exportPackets;

  std::vector<ExportCall> exports;

 private:
  PacketIngestEventHandler handler_;
};

// Every control call succeeds at once and health reports the empty snapshot, so only the interface
// defaults under test behave otherwise.
class MinimalSession final : public MinimalConformer<LiveCaptureSessionProviding> {
 public:
  void start(Completion<void> c) override { c({}); }
  void pause(Completion<void> c) override { c({}); }
  void resume(Completion<void> c) override { c({}); }
  void stop(Completion<void> c) override { c({}); }
  void clearCapturedPackets(Completion<void> c) override { c({}); }
  void healthSnapshot(ValueCompletion<CaptureHealthSnapshot> c) override {
    c(CaptureHealthSnapshot::empty());
  }
};

class MinimalDocument final : public MinimalConformer<OfflineCaptureDocumentProviding> {
 public:
  void open(Completion<PacketSummaryArray> c) override { c(PacketSummaryArray{}); }
  void reopen(Completion<PacketSummaryArray> c) override { c(PacketSummaryArray{}); }
  // The continuation may be empty, so it is called only when set.
  void cancelLoading(std::move_only_function<void()> c) override {
    if (c) c();
  }
  void save(Completion<void> c) override { c({}); }
  void save(FileURL, CaptureFileFormat, Completion<void> c) override { c({}); }
  FileURL currentURL() const override { return *FileURL::fromPath("/tmp/x.pcapng"); }
  CaptureDocumentMetadata currentMetadata() const override {
    return {CaptureFileFormat::pcapng, {}, {}, {}, {}};
  }
  PacketSummaryArray packetSummaries() const override { return {}; }
  PacketLoadProgress loadProgress() const override { return PacketLoadProgress::idle(); }
};

// Implements only its own validation; activation must come back to it.
class ValidatingOnly final : public DisplayFilterEvaluating {
 public:
  void validateDisplayFilter(std::string expression,
                             ValueCompletion<DisplayFilterValidation> completion) override {
    // Appending "!" and reporting invalid makes this answer unlike any default, so an equal
    // activation answer proves activation reached this method.
    completion(DisplayFilterValidation{expression + "!", DisplayFilterValidationStatus::invalid,
                                       {}});
  }
};

// Overrides nothing, so every call lands in the interface's defaults.
class DefaultsOnly final : public DisplayFilterEvaluating {};

TEST(ProviderDefaults, ValidateDisplayFilter) {
  DefaultsOnly conformer;
  struct Case {
    std::string expression;
    DisplayFilterValidation expected;
  };
  // Default validation trims surrounding whitespace. Blank or empty input is valid with no
  // diagnostics; any other expression is unavailable with one error diagnostic and no location.
  const Case cases[] = {
      {"  \n", {"", DisplayFilterValidationStatus::valid, {}}},
      {"", {"", DisplayFilterValidationStatus::valid, {}}},
      {" tcp.port == 80 ",
       {"tcp.port == 80",
        DisplayFilterValidationStatus::unavailable,
        {{DisplayFilterDiagnosticSeverity::error,
          "Wireshark display-filter validation is unavailable.", std::nullopt}}}},
  };
  for (const auto& c : cases) {
    AnswerRecorder<DisplayFilterValidation> answer;
    conformer.validateDisplayFilter(c.expression, answer.callback());
    EXPECT_EQ(answer.only(), c.expected) << c.expression;
  }
}

TEST(ProviderDefaults, ActivationIsTheConformersOwnValidation) {
  ValidatingOnly conformer;
  // Zero, a middle value and the largest value all take the same path, so this argument does not
  // change the answer.
  for (const std::uint64_t generation : {std::uint64_t{0}, std::uint64_t{7}, UINT64_MAX}) {
    AnswerRecorder<DisplayFilterValidation> validated;
    AnswerRecorder<DisplayFilterValidation> activated;
    conformer.validateDisplayFilter("ip", validated.callback());
    conformer.activateDisplayFilter("ip", generation, activated.callback());
    EXPECT_EQ(activated.only(), validated.only());
  }
}

TEST(ProviderDefaults, AnsweringDefaultsAnswerOnceBeforeReturning) {
  MinimalSession session;
  const auto unavailable = [](std::string message) {
    return NetloomCoreError{Code::unavailableFeature, std::move(message)};
  };

  AnswerRecorder<CoreResult<DisplayFilterMatchBatch>> evaluated;
  session.evaluateDisplayFilter({1, 2}, 3, evaluated.callback());
  EXPECT_EQ(evaluated.only().error(),
            unavailable("Wireshark display-filter evaluation is unavailable."));

  AnswerRecorder<CoreResult<void>> cleared;
  session.clearDisplayFilter(cleared.callback());
  EXPECT_TRUE(cleared.only().has_value());

  // Staying at zero shows the failing default never reports an update before it fails.
  int updates = 0;
  AnswerRecorder<CoreResult<void>> redissected;
  session.redissectPackets([&](std::vector<PacketSummaryUpdate>) { ++updates; },
                           redissected.callback());
  EXPECT_EQ(redissected.only().error(), unavailable("This capture cannot be dissected again."));
  EXPECT_EQ(updates, 0);

  int callbacks = 0;
  AnswerRecorder<CoreResult<FollowStream>> followed;
  // The cancel check bumps the same counter as progress, so a final count of zero shows neither
  // callback was ever invoked.
  session.followStream(
      9, FollowStreamProtocol::tcp, FollowStreamLimits::defaultLimits(),
      [&](FollowStreamProgress) { ++callbacks; }, [&] { return ++callbacks > 0; },
      followed.callback());
  AnswerRecorder<CoreResult<FollowStream>> followedShort;
  // The short overload fails with the same message as the full one.
  session.followStream(9, std::nullopt, followedShort.callback());
  const auto followFailure = unavailable("Follow Stream is unavailable for this capture source.");
  EXPECT_EQ(followed.only().error(), followFailure);
  EXPECT_EQ(followedShort.only().error(), followFailure);
  EXPECT_EQ(callbacks, 0);

  AnswerRecorder<CoreResult<void>> detached;
  session.detachInterface("en5", detached.callback());
  EXPECT_TRUE(detached.only().has_value());
}

// The short overload reaches a conformer's own implementation.
class FollowingSession final : public StreamFollowing {
 public:
  // These checks pin what the short overload fills in: ID and protocol as given, default limits,
  // and empty progress and cancel callbacks. The "own" message tells this answer apart from the
  // default's.
  void followStream(std::uint64_t packetID, std::optional<FollowStreamProtocol> protocol,
                    FollowStreamLimits limits, FollowProgressHandler progress,
                    CancellationCheck shouldCancel, Completion<FollowStream> completion) override {
    EXPECT_EQ(packetID, 4u);
    EXPECT_EQ(protocol, FollowStreamProtocol::udp);
    EXPECT_EQ(limits, FollowStreamLimits::defaultLimits());
    EXPECT_FALSE(progress);
    EXPECT_FALSE(shouldCancel);
    completion(std::unexpected(NetloomCoreError{Code::operationCancelled, "own"}));
  }
  using StreamFollowing::followStream;
};

TEST(ProviderDefaults, ShortFollowCallsTheConformersImplementation) {
  FollowingSession session;
  AnswerRecorder<CoreResult<FollowStream>> answer;
  session.followStream(4, FollowStreamProtocol::udp, answer.callback());
  EXPECT_EQ(answer.only().error().message, "own");
}

// Works for any conformer that records exports. The metadata overload must reach the conformer's
// export with IDs, URL and format unchanged and with the caller's own callbacks, which is shown by
// calling each once and seeing its counter rise by one. The plain overload must pass empty
// callbacks.
template <class Conformer>
void expectExportForwarding() {
  Conformer conformer;
  const auto url = *FileURL::fromPath("/tmp/out.pcap");
  int progressCalls = 0;
  int cancelChecks = 0;
  PacketExportMetadata metadata;
  metadata.commentsByPacketID[1] = "dropped";
  AnswerRecorder<CoreResult<void>> withMetadata;
  conformer.exportPackets({1, 3}, url, CaptureFileFormat::pcap, metadata,
                          [&](PacketExportProgress) { ++progressCalls; },
                          [&] { return ++cancelChecks > 5; }, withMetadata.callback());
  EXPECT_TRUE(withMetadata.only().has_value());
  ASSERT_EQ(conformer.exports.size(), 1u);
  auto& call = conformer.exports[0];
  EXPECT_EQ(call.packetIDs, (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(call.url, url);
  EXPECT_EQ(call.format, CaptureFileFormat::pcap);
  ASSERT_TRUE(call.progress && call.shouldCancel);
  call.progress(PacketExportProgress{1, 2});
  call.shouldCancel();
  EXPECT_EQ(progressCalls, 1);
  EXPECT_EQ(cancelChecks, 1);

  AnswerRecorder<CoreResult<void>> plain;
  conformer.exportPackets({2}, url, CaptureFileFormat::pcapng, plain.callback());
  EXPECT_TRUE(plain.only().has_value());
  ASSERT_EQ(conformer.exports.size(), 2u);
  EXPECT_FALSE(conformer.exports[1].progress);
  EXPECT_FALSE(conformer.exports[1].shouldCancel);
}

TEST(ProviderDefaults, ExportsForwardToTheConformersExport) {
  expectExportForwarding<MinimalSession>();
  expectExportForwarding<MinimalDocument>();
}

// Both attach defaults fail with liveSessionControlFailed and a message naming what was to be
// added.
TEST(ProviderDefaults, AttachingFailsAndTheStreamHandleIsClosed) {
  MinimalSession session;
  AnswerRecorder<CoreResult<void>> attached;
  session.attachInterface("en5", "Recorded", attached.callback());
  EXPECT_EQ(attached.only().error(),
            (NetloomCoreError{Code::liveSessionControlFailed, "This capture can't add en5."}));

  // A pipe makes closing observable: once every write end is closed, a read on the other end
  // returns end of file instead of blocking.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  // The read end is kept here; the write end is handed over to the call.
  FileHandle readEnd(ends[0]);
  AnswerRecorder<CoreResult<void>> stream;
  session.attachPacketStream("stream-1", FileHandle(ends[1]), stream.callback());
  EXPECT_EQ(stream.only().error(),
            (NetloomCoreError{Code::liveSessionControlFailed, "This capture can't add stream-1."}));
  char byte;
  EXPECT_EQ(::read(readEnd.get(), &byte, 1), 0);  // end of file: the write end was closed
}

TEST(PacketExportProgress, FractionCompleted) {
  struct Case {
    std::int64_t exported;
    std::int64_t total;
    double fraction;
  };
  // A total of zero or below gives 0, a negative count gives 0, 3 of 4 gives 0.75, and 10 of 4 is
  // capped at 1.
  for (const Case& c : {Case{5, 0, 0}, Case{5, -3, 0}, Case{3, 4, 0.75}, Case{10, 4, 1},
                        Case{-1, 4, 0}}) {
    EXPECT_DOUBLE_EQ((PacketExportProgress{c.exported, c.total}.fractionCompleted()), c.fraction);
  }
  EXPECT_EQ((PacketExportProgress{1, 2}), (PacketExportProgress{1, 2}));
}

}  // namespace
}  // namespace vantler
