/*
 * Tests what a loaded offline capture document can do: save as and save in place, export a
 * selection of packets, follow a stream, and redissect with new TLS secrets. Each test loads a
 * fixture through loadedDocument and calls one asynchronous operation. It collects the completion
 * in an Answer and reads it with get(), then checks the written file with loadCaptureFile, tshark
 * or capinfos. To record events in order as short texts, an EventLog handler is installed before
 * the call. All scratch files share one directory and are reused across runs, so each test removes
 * or overwrites its own file before relying on whether it exists.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <limits>

#include "Vantler/CaptureFiles/CaptureFileLoader.hpp"
#include "Vantler/Dissection/TLSKeyLog.hpp"
#include "Vantler/Engine/NativeNetloomCore.hpp"
#include "tests/Dissection/FollowTestSupport.hpp"
#include "tests/Engine/OfflineDocumentTestSupport.hpp"

namespace netloom::test {
namespace {

using namespace vantler;

using Document = std::shared_ptr<OfflineCaptureDocumentProviding>;


// Returns a path in the operations directory of the engine data home. The directory is created
// first so a save into it can succeed; the named file itself is neither created nor removed.
std::string scratch(const std::string& name) {
  const std::string directory = engineDataHome() + "/operations";
  std::filesystem::create_directories(directory);
  return directory + "/" + name;
}

// Reads the whole file as binary into a string, so contents before and after an operation can be
// compared byte for byte.
std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Starts a save under a new URL and format, then blocks on the completion, so callers get the
// result synchronously. The path must form a valid file URL, because fromPath's result is
// dereferenced directly.
CoreResult<void> saveAs(OfflineCaptureDocumentProviding& document, const std::string& path,
                        CaptureFileFormat format) {
  Answer<CoreResult<void>> saved;
  document.save(*FileURL::fromPath(path), format, saved.callback());
  return saved.get();
}

// A save in place is refused as after a partial load, before anything is written or emitted.
void expectPartialLoadRefusal(OfflineCaptureDocumentProviding& document) {
  // The log is installed before the save, so any event the refusal emitted would make the final
  // emptiness check fail.
  EventLog log;
  document.setEventHandler(log.handler());
  Answer<CoreResult<void>> saved;
  document.save(saved.callback());
  const auto refusal = saved.get();
  ASSERT_FALSE(refusal.has_value());
  EXPECT_EQ(refusal.error(),
            (NetloomCoreError{NetloomCoreError::Code::offlineFileSaveFailed,
                              "Netloom cannot save a partially loaded capture. Reload the file to "
                              "finish loading first."}));
  EXPECT_TRUE(log.texts().empty());
}

// Save as, in both formats, reads back equal through our reader and through tshark: records,
// comments and decryption secrets (the saved TLS capture still decrypts).
TEST(OfflineDocumentOperations, SaveAsReadsBackEqual) {
  // Three fixtures cover comments, an embedded secrets block and a classic pcap, each saved in
  // both formats, six runs in all. Each run loads a fresh document, so the URL an earlier save as
  // moved to does not carry over.
  for (const std::string fixture : {"capturefiles/comments.pcapng", "dissection/tls-secrets.pcapng",
                                    "applayers/http.pcap"}) {
    for (const auto format : {CaptureFileFormat::pcapng, CaptureFileFormat::pcap}) {
      const bool pcapng = format == CaptureFileFormat::pcapng;
      SCOPED_TRACE(fixture + (pcapng ? " as pcapng" : " as pcap"));
      auto document = loadedDocument(fixtureFile(fixture));
      ASSERT_TRUE(document);
      EventLog log;
      document->setEventHandler(log.handler());
      // Both runs of a fixture write to saved.pcap or saved.pcapng, overwriting whatever the
      // previous fixture left there.
      const std::string path = scratch(std::string("saved.") + (pcapng ? "pcapng" : "pcap"));
      ASSERT_TRUE(saveAs(*document, path, format).has_value());
      // A successful save emits exactly three events: the saving state, metadata naming the new
      // format, then the saved state.
      EXPECT_EQ(log.texts(), (std::vector<std::string>{"state saving", std::string("metadata ") +
                                                                           (pcapng ? "pcapng" : "pcap"),
                                                       "state saved"}));
      // After a save as, the document points at the new file, which is where a later save in place
      // writes.
      EXPECT_EQ(document->currentURL(), *FileURL::fromPath(path));
      // Only the format is set; the other four metadata fields are expected empty, even for the
      // fixture that carries a file comment.
      EXPECT_EQ(document->currentMetadata(), (CaptureDocumentMetadata{format, {}, {}, {}, {}}));

      const auto original = loadCaptureFile(fixtureURL(fixture));
      const auto saved = loadCaptureFile(*FileURL::fromPath(path));
      ASSERT_TRUE(original && saved);
      ASSERT_EQ(saved->records.size(), original->records.size());
      for (std::size_t i = 0; i < saved->records.size(); ++i) {
        EXPECT_EQ(saved->records[i].rawBytes.toVector(), original->records[i].rawBytes.toVector());
        // Timestamps are floating-point seconds, so they are compared within 1e-6 rather than
        // exactly.
        EXPECT_NEAR(saved->records[i].timestamp.secondsSince1970,
                    original->records[i].timestamp.secondsSince1970, 1e-6);
        // Packet comments are compared only for pcapng, since the classic pcap format has no place
        // to hold them.
        if (pcapng) {
          EXPECT_EQ(saved->records[i].packetComment, original->records[i].packetComment);
        }
      }
      // Decryption secrets likewise survive only in pcapng, which is why the TLS capture decrypts
      // only when saved in that format.
      if (pcapng) {
        EXPECT_EQ(saved->decryptionSecrets, original->decryptionSecrets);
      }
      // tshark reads both files and must find the same number of rows. Its info columns are
      // compared only for pcapng, where the kept secrets let the TLS fixture decrypt into the same
      // rows.
      const auto oracleOriginal = tsharkFixtureRows(fixture);
      const auto oracleSaved = tsharkPathRows(path);
      ASSERT_EQ(oracleSaved.size(), oracleOriginal.size());
      if (pcapng) {
        for (std::size_t i = 0; i < oracleSaved.size(); ++i)
          EXPECT_EQ(oracleSaved[i].info, oracleOriginal[i].info) << i + 1;
      }
      // capinfos -c prints the packet count. Only the presence of that number anywhere in the
      // output is checked, and the path is single-quoted for the shell.
      EXPECT_NE(runCommand("capinfos -c '" + path + "'").find(
                    std::to_string(original->records.size())),
                std::string::npos);
    }
  }
}

TEST(OfflineDocumentOperations, SaveInPlaceAfterSaveAsWritesTheNewFile) {
  auto document = loadedDocument(fixtureFile("applayers/dns.pcap"));
  ASSERT_TRUE(document);
  const std::string path = scratch("moved.pcapng");
  ASSERT_TRUE(saveAs(*document, path, CaptureFileFormat::pcapng).has_value());
  // The new file is removed after the save as, so its reappearance shows the save in place wrote
  // to the new path and not to the fixture.
  std::filesystem::remove(path);
  EventLog log;
  document->setEventHandler(log.handler());
  Answer<CoreResult<void>> saved;
  // The save without a URL uses the document's current URL and format, both set by the save as
  // above.
  document->save(saved.callback());
  ASSERT_TRUE(saved.get().has_value());
  const auto events = log.events();
  // A save in place emits the same three events as a save as; the state messages name only the
  // last path component.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<PacketIngestEvent::DocumentStateChanged>(events[0]->payload).message,
            "Saving moved.pcapng...");
  EXPECT_EQ(std::get<PacketIngestEvent::DocumentStateChanged>(events[2]->payload).message,
            "Saved moved.pcapng.");
  const auto reread = loadCaptureFile(*FileURL::fromPath(path));
  ASSERT_TRUE(reread.has_value());
  // The rewritten file stays pcapng, as chosen by the save as, although the fixture it came from
  // was classic pcap.
  EXPECT_EQ(reread->format, CaptureFileFormat::pcapng);
  EXPECT_EQ(reread->records.size(), tsharkFixtureRows("applayers/dns.pcap").size());
}

TEST(OfflineDocumentOperations, FailedSavesLeaveEverythingAsItWas) {
  // The capture is copied to a scratch path, so the document's own file can be compared byte for
  // byte after the failed save.
  const std::string original = scratch("keep.pcap");
  std::filesystem::copy_file(fixtureFile("applayers/http.pcap"), original,
                             std::filesystem::copy_options::overwrite_existing);
  const std::string before = fileBytes(original);
  auto document = loadedDocument(original);
  ASSERT_TRUE(document);
  EventLog log;
  document->setEventHandler(log.handler());
  // The target's parent directory does not exist, so the write fails. The failure emits saving and
  // then failed, with no metadata event between them.
  const auto failed = saveAs(*document, scratch("no-such-directory/out.pcap"), CaptureFileFormat::pcap);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, NetloomCoreError::Code::offlineFileSaveFailed);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"state saving", "state failed"}));
  // After the failure the URL is unchanged, the original bytes are intact, and the missing
  // directory was not created as a side effect.
  EXPECT_EQ(document->currentURL(), *FileURL::fromPath(original));
  EXPECT_EQ(fileBytes(original), before);
  EXPECT_FALSE(std::filesystem::exists(scratch("no-such-directory")));

  // A partially loaded document is refused before anything is written or emitted.
  const std::string damaged = scratch("damaged.pcap");
  // The truncated fixture loads only partly, so its document counts as partially loaded and a save
  // in place must be refused.
  std::filesystem::copy_file(fixtureFile("capturefiles/truncated-record.pcap"), damaged,
                             std::filesystem::copy_options::overwrite_existing);
  const std::string damagedBefore = fileBytes(damaged);
  auto partial = loadedDocument(damaged);
  ASSERT_TRUE(partial);
  expectPartialLoadRefusal(*partial);
  EXPECT_EQ(fileBytes(damaged), damagedBefore);
}

// The file is replaced by something that is no capture, emptied or removed outside, and the
// reopen fails with no row shown: what the document still holds is not what is on disk, so a save
// is refused (as after a partial load) and the file on disk stays as it was.
TEST(OfflineDocumentOperations, SaveAfterAFailedReloadIsRefused) {
  // Three ways the file can change on disk after a good load. Each case gets its own scratch name,
  // numbered by the enum value.
  enum class Change { replaced, emptied, removed };
  for (const Change change : {Change::replaced, Change::emptied, Change::removed}) {
    SCOPED_TRACE(static_cast<int>(change));
    const std::string path = scratch("reload-" + std::to_string(static_cast<int>(change)) + ".pcap");
    std::filesystem::copy_file(fixtureFile("applayers/http.pcap"), path,
                               std::filesystem::copy_options::overwrite_existing);
    auto document = loadedDocument(path);
    ASSERT_TRUE(document);
    switch (change) {
      case Change::replaced:
        // Truncating and writing plain text leaves a file that no reader recognises as a capture.
        std::ofstream(path, std::ios::trunc) << "these are not packets\n";
        break;
      case Change::emptied:
        // Opening with trunc and closing at once leaves a zero-length file.
        std::ofstream(path, std::ios::trunc).close();
        break;
      case Change::removed:
        std::filesystem::remove(path);
        break;
    }
    // The disk state is recorded after the change, so the refusal must leave a removed file absent
    // and an emptied or replaced file byte for byte as it is now.
    const bool existed = std::filesystem::exists(path);
    const std::string before = fileBytes(path);
    Answer<CoreResult<PacketSummaryArray>> reopened;
    document->reopen(reopened.callback());
    // The failed reopen drops every row and leaves the progress in the failed phase; that state is
    // what makes the save below refuse.
    ASSERT_FALSE(reopened.get().has_value());
    EXPECT_TRUE(document->packetSummaries().empty());
    EXPECT_EQ(document->loadProgress().phase, PacketLoadProgress::Phase::failed);
    expectPartialLoadRefusal(*document);
    EXPECT_EQ(std::filesystem::exists(path), existed);
    EXPECT_EQ(fileBytes(path), before);
  }
}

TEST(OfflineDocumentOperations, ExportWritesTheSelectionInFileOrder) {
  auto document = loadedDocument(fixtureFile("applayers/http.pcap"));
  ASSERT_TRUE(document);
  const auto rows = document->packetSummaries();
  ASSERT_GE(rows.size(), 5u);
  // ids is the selection passed in, written lists the packet IDs expected in the file in order,
  // and progress holds the expected (exported, total) pairs.
  struct Case {
    std::vector<std::uint64_t> ids;
    std::vector<std::uint64_t> written;
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  };
  // These are the IDs of the second, fourth and fifth rows. The comparison below indexes records
  // with written[i] - 1, so it relies on each packet ID equalling its 1-based position in this
  // file.
  const std::uint64_t a = rows[1].id(), b = rows[3].id(), c = rows[4].id();
  // In the first case the two unknown IDs are dropped, leaving one packet, reported as 0/1 then
  // 1/1. In the second, c, a, b, a is put in file order and the duplicate a counts once. That
  // gives three packets and reports 0/3 through 3/3: one before the first packet and one after
  // each.
  const std::vector<Case> cases = {
      {{a, 999999, 888888}, {a}, {{0, 1}, {1, 1}}},
      {{c, a, b, a}, {a, b, c}, {{0, 3}, {1, 3}, {2, 3}, {3, 3}}},
  };
  for (const auto& c : cases) {
    for (const auto format : {CaptureFileFormat::pcap, CaptureFileFormat::pcapng}) {
      const std::string path = scratch(format == CaptureFileFormat::pcap ? "export.pcap" : "export.pcapng");
      std::vector<std::pair<std::int64_t, std::int64_t>> progress;
      PacketExportMetadata metadata;
      // The comment and style are keyed by the first written ID, so in both cases they must land
      // on the file's first record.
      metadata.commentsByPacketID[c.written.front()] = "exported comment";
      metadata.textStylesByPacketID[c.written.front()] = PacketTextStyle{PacketHighlightColor::green, true};
      Answer<CoreResult<void>> exported;
      // The empty argument in the cancellation position is followed by the completion; the export
      // runs to its end.
      document->exportPackets(
          c.ids, *FileURL::fromPath(path), format, metadata,
          [&](PacketExportProgress p) { progress.emplace_back(p.exportedPacketCount, p.totalPacketCount); },
          {}, exported.callback());
      ASSERT_TRUE(exported.get().has_value());
      EXPECT_EQ(progress, c.progress);
      const auto file = loadCaptureFile(*FileURL::fromPath(path));
      ASSERT_TRUE(file.has_value());
      ASSERT_EQ(file->records.size(), c.written.size());
      const auto original = loadCaptureFile(fixtureURL("applayers/http.pcap"));
      for (std::size_t i = 0; i < c.written.size(); ++i)
        EXPECT_EQ(file->records[i].rawBytes.toVector(),
                  original->records[c.written[i] - 1].rawBytes.toVector());
      EXPECT_EQ(file->records[0].packetComment, "exported comment");
      EXPECT_EQ(file->records[0].textStyle, (PacketTextStyle{PacketHighlightColor::green, true}));
      EXPECT_EQ(tsharkPathRows(path).size(), c.written.size());
      // An export leaves the document's URL on the fixture, unlike a save as.
      EXPECT_EQ(document->currentURL(), fixtureURL("applayers/http.pcap"));
    }
  }

  // never.pcap is removed first, so its absence at the end shows that neither the cancelled export
  // nor the empty ones created it.
  const std::string untouched = scratch("never.pcap");
  std::filesystem::remove(untouched);
  Answer<CoreResult<void>> cancelled;
  // The cancellation check answers true at once, so the export stops before any file is written.
  document->exportPackets({a, b}, *FileURL::fromPath(untouched), CaptureFileFormat::pcap, {},
                          [] { return true; }, cancelled.callback());
  EXPECT_EQ(cancelled.get().error(), (NetloomCoreError{NetloomCoreError::Code::operationCancelled,
                                                       "Packet export was cancelled."}));
  EXPECT_FALSE(std::filesystem::exists(untouched));
  // An empty selection and a selection holding only an unknown ID both leave nothing to export.
  // Each fails with the save-failed code instead of writing an empty file.
  for (const std::vector<std::uint64_t>& ids : {std::vector<std::uint64_t>{}, {424242}}) {
    Answer<CoreResult<void>> nothing;
    document->exportPackets(ids, *FileURL::fromPath(untouched), CaptureFileFormat::pcap,
                            nothing.callback());
    EXPECT_EQ(nothing.get().error(), (NetloomCoreError{NetloomCoreError::Code::offlineFileSaveFailed,
                                                       "There are no packets to export."}));
  }
  EXPECT_FALSE(std::filesystem::exists(untouched));
}

// Cancellation is asked before each packet's progress report; the file is written only when
// every check passed.
TEST(OfflineDocumentOperations, ExportCancellationAndProgressTable) {
  auto document = loadedDocument(fixtureFile("applayers/http.pcap"));
  ASSERT_TRUE(document);
  const auto rows = document->packetSummaries();
  ASSERT_GE(rows.size(), 5u);
  const std::vector<std::uint64_t> ids{rows[0].id(), rows[1].id(), rows[2].id(), rows[3].id(),
                                       rows[4].id()};
  // The check answers true once reports reaches cancelAfterReports; written says whether the
  // export should finish, and reports is the expected number of progress calls.
  struct Case {
    std::int64_t cancelAfterReports;
    bool written;
    std::int64_t reports;
  };
  // With five packets there are five checks, made when 0 to 4 reports have been counted, and the
  // final 5/5 report comes unchecked. A threshold of 0 cancels before any report, and 1 or 4
  // cancel right after that many reports. A threshold of 5 is never reached, so all six reports
  // arrive and the file is written.
  for (const Case c : {Case{0, false, 0}, Case{1, false, 1}, Case{4, false, 4}, Case{5, true, 6}}) {
    SCOPED_TRACE(c.cancelAfterReports);
    const std::string path = scratch("cancel-export.pcap");
    std::filesystem::remove(path);
    std::int64_t reports = 0;
    Answer<CoreResult<void>> exported;
    document->exportPackets(
        ids, *FileURL::fromPath(path), CaptureFileFormat::pcap, [&](PacketExportProgress) { ++reports; },
        [&] { return reports >= c.cancelAfterReports; }, exported.callback());
    const auto result = exported.get();
    EXPECT_EQ(result.has_value(), c.written);
    if (!c.written) {
      EXPECT_EQ(result.error().code, NetloomCoreError::Code::operationCancelled);
    }
    EXPECT_EQ(reports, c.reports);
    // A cancelled export leaves no file behind, not even a partial one.
    EXPECT_EQ(std::filesystem::exists(path), c.written);
  }
}

// Following the streams of the fixtures gives tshark's raw follow, byte for byte.
TEST(OfflineDocumentOperations, FollowMatchesTsharkRawFollow) {
  struct Case {
    std::string fixture;
    FollowStreamProtocol protocol;
    std::uint32_t stream;
  };
  // The dns-udp fixture is followed as TCP stream 0; if no row belongs to that stream, the find
  // below fails the case.
  const std::vector<Case> cases = {{"http.pcap", FollowStreamProtocol::tcp, 0},
                                   {"tls.pcap", FollowStreamProtocol::tcp, 0},
                                   {"udp-exchange.pcap", FollowStreamProtocol::udp, 0},
                                   {"dns-udp.pcap", FollowStreamProtocol::tcp, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    auto document = loadedDocument(fixtureFile("dissection/" + c.fixture));
    ASSERT_TRUE(document);
    const auto rows = document->packetSummaries();
    // The follow starts from the first row whose stream identifier matches the case's protocol and
    // index.
    const auto selected = std::find_if(rows.begin(), rows.end(), [&](const PacketSummary& row) {
      return row.followStreamID() == FollowStreamID{c.protocol, c.stream};
    });
    ASSERT_NE(selected, rows.end());
    std::vector<FollowStreamProgress> progress;
    Answer<CoreResult<FollowStream>> followed;
    document->followStream(selected->id(), c.protocol, FollowStreamLimits::defaultLimits(),
                           [&](FollowStreamProgress p) { progress.push_back(p); }, {},
                           followed.callback());
    auto stream = followed.get();
    ASSERT_TRUE(stream.has_value()) << stream.error().message;
    const auto oracle = tsharkFollow(c.fixture, c.protocol == FollowStreamProtocol::tcp ? "tcp" : "udp",
                                     c.stream);
    // tshark 4.0 drops empty datagrams; the bridge keeps them as empty records.
    std::erase_if(stream->records, [](const FollowStreamRecord& r) { return r.data.empty(); });
    ASSERT_EQ(stream->records.size(), oracle.records.size());
    for (std::size_t i = 0; i < oracle.records.size(); ++i) {
      // Direction is compared as a boolean against tshark's server flag, and the payload is
      // compared as hex text.
      EXPECT_EQ(stream->records[i].direction == FollowStreamDirection::serverToClient,
                oracle.records[i].isServer);
      EXPECT_EQ(hexOf(stream->records[i].data.data(), stream->records[i].data.size()),
                oracle.records[i].hex);
    }
    // capturedThroughPacketID equals the last row's ID, which shows the follow covered the whole
    // loaded capture.
    EXPECT_EQ(stream->capturedThroughPacketID, rows.back().id());
    EXPECT_FALSE(progress.empty());
  }

  auto document = loadedDocument(fixtureFile("dissection/http.pcap"));
  ASSERT_TRUE(document);
  Answer<CoreResult<FollowStream>> missing;
  // An unknown packet ID fails with the open-failed code and a message that names the ID.
  document->followStream(42424242, std::nullopt, missing.callback());
  EXPECT_EQ(missing.get().error(), (NetloomCoreError{NetloomCoreError::Code::offlineFileOpenFailed,
                                                     "Packet 42424242 is not available."}));
  Answer<CoreResult<FollowStream>> cancelled;
  // A check that answers true at once gets the same message as cancelling before the first report
  // in the next test.
  document->followStream(1, std::nullopt, FollowStreamLimits::defaultLimits(), {},
                         [] { return true; }, cancelled.callback());
  EXPECT_EQ(cancelled.get().error(), (NetloomCoreError{NetloomCoreError::Code::operationCancelled,
                                                       "TCP stream reassembly was cancelled."}));
}

// Cancellation is asked before each packet of a follow, progress is reported after the first
// packet, every 1024th and the last; a cancelled follow leaves the next one whole.
TEST(OfflineDocumentOperations, FollowCancellationAndProgressTable) {
  // Repeating the UDP exchange to 2500 packets gives one stream of more than 1024 packets, which
  // is needed to see the 1024th report.
  const std::string path = writeRepeatedCapture("dissection/udp-exchange.pcap", 2500, "follow-2500.pcap");
  ASSERT_FALSE(path.empty());
  auto document = loadedDocument(path);
  ASSERT_TRUE(document);
  const auto rows = document->packetSummaries();
  ASSERT_FALSE(rows.empty());
  ASSERT_TRUE(rows.front().followStreamID().has_value());
  // n counts the rows in the first row's stream, and it is the total in every report.
  const auto n = static_cast<std::int64_t>(std::count_if(rows.begin(), rows.end(), [&](const PacketSummary& row) {
    return row.followStreamID() == rows.front().followStreamID();
  }));
  ASSERT_GT(n, 1024);
  using Reports = std::vector<std::pair<std::int64_t, std::int64_t>>;
  // Runs one UDP follow from the first row, recording (processed, total) pairs, and cancels once
  // cancelAfterReports pairs have been recorded.
  const auto follow = [&](std::size_t cancelAfterReports, Reports& reports) {
    Answer<CoreResult<FollowStream>> followed;
    document->followStream(
        rows.front().id(), FollowStreamProtocol::udp, FollowStreamLimits::defaultLimits(),
        [&](FollowStreamProgress p) { reports.emplace_back(p.processedPacketCount, p.totalPacketCount); },
        [&] { return reports.size() >= cancelAfterReports; }, followed.callback());
    return followed.get();
  };
  struct Case {
    std::size_t cancelAfterReports;
    Reports reports;
    std::string cancelled;  // empty: the follow completes
  };
  const std::size_t never = std::numeric_limits<std::size_t>::max();
  // A threshold of 0 cancels before any report and gets the reassembly message. Thresholds 1 and 2
  // cancel after the report at 1 or at 1024 and get the following message. never finishes, with
  // reports at 1, 1024 and n.
  const std::vector<Case> cases = {
      {0, {}, "TCP stream reassembly was cancelled."},
      {1, {{1, n}}, "Stream following was cancelled."},
      {2, {{1, n}, {1024, n}}, "Stream following was cancelled."},
      {never, {{1, n}, {1024, n}, {n, n}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cancelAfterReports);
    Reports reports;
    const auto result = follow(c.cancelAfterReports, reports);
    EXPECT_EQ(reports, c.reports);
    if (c.cancelled.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(static_cast<std::int64_t>(result->records.size()), n);
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), (NetloomCoreError{NetloomCoreError::Code::operationCancelled, c.cancelled}));
    // A full follow right after each cancelled one must yield all n records, so a cancellation
    // leaves nothing behind that would shorten the next follow.
    Reports after;
    const auto whole = follow(never, after);
    ASSERT_TRUE(whole.has_value()) << whole.error().message;
    EXPECT_EQ(static_cast<std::int64_t>(whole->records.size()), n);
  }
}

// A follow after another document took libwireshark over runs on a temporary session of the
// stream alone, with progress over twice the stream's packets.
TEST(OfflineDocumentOperations, FollowAfterATakeOverUsesATemporarySession) {
  auto document = loadedDocument(fixtureFile("dissection/http.pcap"));
  ASSERT_TRUE(document);
  // Loading the second document is what takes libwireshark over from the first.
  auto other = loadedDocument(fixtureFile("dissection/dns-udp.pcap"));
  ASSERT_TRUE(other);
  std::vector<FollowStreamProgress> progress;
  Answer<CoreResult<FollowStream>> followed;
  document->followStream(1, FollowStreamProtocol::tcp, FollowStreamLimits::defaultLimits(),
                         [&](FollowStreamProgress p) { progress.push_back(p); }, {},
                         followed.callback());
  const auto stream = followed.get();
  ASSERT_TRUE(stream.has_value()) << stream.error().message;
  const auto oracle = tsharkFollow("http.pcap", "tcp", 0);
  ASSERT_EQ(stream->records.size(), oracle.records.size());
  ASSERT_FALSE(progress.empty());
  // The temporary session is seen only through progress: it starts at 1 packet, has an even total,
  // and ends at that total.
  EXPECT_EQ(progress.front().processedPacketCount, 1);
  EXPECT_EQ(progress.front().totalPacketCount % 2, 0);
  EXPECT_EQ(progress.back().processedPacketCount, progress.back().totalPacketCount);
}

// New secrets through the TLS key log, then a redissection: the encrypted rows become HTTP rows.
TEST(OfflineDocumentOperations, RedissectionWithAKeyLogDecrypts) {
  auto document = loadedDocument(fixtureFile("dissection/tls.pcap"));
  ASSERT_TRUE(document);
  const auto before = document->packetSummaries();
  const std::vector<PacketSummary> beforeRows = before.toVector();
  // The key log is set process-wide before the redissection and cleared as soon as the result
  // arrives, so later loads run without it.
  TLSKeyLog::setKeyLogFile(fixtureURL("dissection/tls-keylog.txt"));
  std::vector<PacketSummaryUpdate> updates;
  Answer<CoreResult<void>> redissected;
  // Updates arrive in batches; all are gathered so each can be checked against the rows taken
  // before.
  document->redissectPackets(
      [&](std::vector<PacketSummaryUpdate> batch) { updates.insert(updates.end(), batch.begin(), batch.end()); },
      redissected.callback());
  const auto result = redissected.get();
  TLSKeyLog::setKeyLogFile(std::nullopt);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  ASSERT_FALSE(updates.empty());
  // tshark gets the same key log through its tls.keylog_file preference, and the protocol column
  // must match it row by row.
  const auto oracle = tsharkFixtureRows("dissection/tls.pcap",
                                        "-o 'tls.keylog_file:" + fixtureFile("dissection/tls-keylog.txt") + "'");
  const auto after = document->packetSummaries();
  ASSERT_EQ(after.size(), oracle.size());
  bool http = false;
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].protocolSummary().value_or(""), oracle[i].protocol) << i + 1;
    if (after[i].protocolSummary() && after[i].protocolSummary()->find("HTTP") != std::string::npos)
      http = true;
  }
  EXPECT_TRUE(http);
  // Every update must name a packet that existed before and change its info or protocol; rows that
  // did not change are not reported.
  for (const auto& update : updates) {
    const auto row = std::find_if(before.begin(), before.end(),
                                  [&](const auto& r) { return r.id() == update.packetID; });
    ASSERT_NE(row, before.end());
    EXPECT_TRUE(row->infoSummary() != update.infoSummary ||
                row->protocolSummary() != update.protocolSummary);
  }
  // The copy taken before keeps the old rows.
  EXPECT_EQ(before.toVector(), beforeRows);
  EXPECT_NE(before, after);

  // Nothing changed: no update, success.
  std::size_t calls = 0;
  Answer<CoreResult<void>> again;
  TLSKeyLog::setKeyLogFile(fixtureURL("dissection/tls-keylog.txt"));
  document->redissectPackets([&](std::vector<PacketSummaryUpdate>) { ++calls; }, again.callback());
  EXPECT_TRUE(again.get().has_value());
  TLSKeyLog::setKeyLogFile(std::nullopt);
  EXPECT_EQ(calls, 0u);
  // Equal element addresses show the document still holds the very array returned after the first
  // redissection.
  EXPECT_EQ(&document->packetSummaries()[0], &after[0]) << "the rows were left alone";
}

}  // namespace
}  // namespace netloom::test
