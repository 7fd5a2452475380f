/*
 * Tests how an offline capture document loads through one shared core: its rows against tshark,
 * the order and content of load events, failures to open, and cancellation. Further tests cover
 * open and reopen calls during a load, sharing of row arrays, release during a load, and two
 * documents contending for libwireshark. load() calls open and waits for the rows. To hold a load
 * still, an event handler passes a Gate at the first batch of 128 rows, and the test waits until
 * the gate is reached. It then acts on the paused document and opens the gate. Events are compared
 * as EventLog texts such as "batch append 128".
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "Vantler/Analyzer/PacketAnalyzer.hpp"
#include "Vantler/CaptureFiles/CaptureExport.hpp"
#include "Vantler/CaptureFiles/CaptureFileLoader.hpp"
#include "Vantler/Engine/NativeNetloomCore.hpp"
#include "Vantler/Engine/Offline/NativeOfflineCaptureDocument.hpp"
#include "tests/Engine/OfflineDocumentTestSupport.hpp"

namespace netloom::test {
namespace {

using namespace vantler;

using Rows = CoreResult<PacketSummaryArray>;
using DocumentResult = CoreResult<std::shared_ptr<OfflineCaptureDocumentProviding>>;

// One core is created on first use and shared by every test in this file, so all their documents
// live on the same core.
std::shared_ptr<NativeNetloomCore> core() {
  static const auto shared = NativeNetloomCore::create();
  return shared;
}

DocumentResult openDocument(const std::string& path) {
  Answer<DocumentResult> opened;
  core()->openOfflineCaptureDocument(*FileURL::fromPath(path), opened.callback());
  return opened.get();
}

// On failure this records a non-fatal expectation with the loader's message and returns null, so
// callers follow it with ASSERT_TRUE.
std::shared_ptr<OfflineCaptureDocumentProviding> mustOpen(const std::string& path) {
  auto document = openDocument(path);
  EXPECT_TRUE(document.has_value()) << (document ? "" : document.error().message);
  return document ? *document : nullptr;
}

// Starts the load with open and blocks until its completion delivers the rows or an error.
Rows load(OfflineCaptureDocumentProviding& document) {
  Answer<Rows> rows;
  document.open(rows.callback());
  return rows.get();
}


// Records every event; at the first event reading `text` cancels the load and waits until the
// cancellation has been handled, so that the load stops before its next record.
void cancelAt(const std::shared_ptr<OfflineCaptureDocumentProviding>& document, EventLog& log,
              const std::string& text) {
  auto record = log.handler();
  // The document stores this handler, so the handler holds only a weak pointer to avoid keeping
  // the document alive.
  std::weak_ptr<OfflineCaptureDocumentProviding> weak = document;
  document->setEventHandler([record, weak, text](PacketIngestEventResult event) {
    const bool reached = eventText(event) == text;
    record(std::move(event));
    if (auto document = weak.lock(); document && reached) {
      Answer<bool> cancelled;
      // The handler blocks until cancelLoading's completion runs, so the cancellation is in place
      // before the load moves on to its next record.
      document->cancelLoading([promise = cancelled.promise] { promise->set_value(true); });
      cancelled.get();
    }
  });
}

// Records every event and stops the load at the gate at the first batch of 128 rows.
void stopAtFirstBatch(OfflineCaptureDocumentProviding& document, EventLog& log,
                      const std::shared_ptr<Gate>& gate) {
  auto record = log.handler();
  document.setEventHandler([record, gate](PacketIngestEventResult event) {
    const bool firstBatch = eventText(event) == "batch append 128";
    record(std::move(event));
    if (firstBatch) gate->pass();
  });
}

// Opens `path` and starts its load, which then waits at its first batch of 128 rows until
// `gate` opens; every event goes to `log` and the load's completion to `loaded`.
std::shared_ptr<OfflineCaptureDocumentProviding> loadHeldAtFirstBatch(
    const std::string& path, EventLog& log, const std::shared_ptr<Gate>& gate,
    Answer<Rows>& loaded) {
  auto document = mustOpen(path);
  if (!document) return nullptr;
  stopAtFirstBatch(*document, log, gate);
  document->open(loaded.callback());
  // Returns only once the load is held at the gate, when exactly its first 128 rows are in the
  // document.
  gate->waitUntilReached();
  return document;
}

// Every fixture format and damage the readers know, against tshark -2 -n.
TEST(OfflineDocument, RowsMatchTsharkColumnsOnEveryFixture) {
  // The flag marks damaged fixtures, for which the readers may return more rows than tshark does.
  const std::vector<std::pair<std::string, bool>> fixtures = {
      {"capturefiles/loopback-usec-le.pcap", false},
      {"capturefiles/loopback-usec-be.pcap", false},
      {"capturefiles/loopback-nsec-le.pcap", false},
      {"capturefiles/loopback-nsec-be.pcap", false},
      {"capturefiles/loopback.pcapng", false},
      {"capturefiles/comments.pcapng", false},
      {"capturefiles/two-sections.pcapng", false},
      {"capturefiles/merged.pcapng", false},
      {"capturefiles/rawip.pcapng", false},
      {"capturefiles/secrets.pcapng", false},
      {"capturefiles/truncated-record.pcap", true},
      {"capturefiles/truncated-block.pcapng", true},
      {"applayers/dns.pcap", false},
      {"applayers/http.pcap", false},
      {"applayers/websocket.pcap", false},
      {"analyzer/any-sll.pcap", false},
      {"analyzer/crafted-null.pcap", false},
      {"dissection/two-sections.pcapng", false},
  };
  for (const auto& [fixture, damaged] : fixtures) {
    SCOPED_TRACE(fixture);
    auto document = mustOpen(fixtureFile(fixture));
    ASSERT_TRUE(document);
    const Rows rows = load(*document);
    ASSERT_TRUE(rows.has_value()) << rows.error().message;
    const auto oracle = tsharkFixtureRows(fixture);
    ASSERT_FALSE(oracle.empty());
    ASSERT_GE(rows->size(), oracle.size());
    // tshark stops at the damage; the readers keep what comes before it too.
    if (!damaged) {
      ASSERT_EQ(rows->size(), oracle.size());
    }
    for (std::size_t i = 0; i < oracle.size(); ++i) {
      SCOPED_TRACE("packet " + std::to_string(i + 1));
      EXPECT_EQ((*rows)[i].protocolSummary().value_or(""), oracle[i].protocol);
      EXPECT_EQ((*rows)[i].infoSummary(), oracle[i].info);
      // Packet numbers count from 1 in file order.
      EXPECT_EQ((*rows)[i].packetNumber(), i + 1);
    }
    EXPECT_EQ(document->packetSummaries(), *rows);
    EXPECT_EQ(document->loadProgress().phase, PacketLoadProgress::Phase::completed);
    // A damaged file still reaches the completed phase, but its progress marks the result as
    // partial.
    EXPECT_EQ(document->loadProgress().isPartialResult, damaged);
  }
}

TEST(OfflineDocument, DecryptedTLSRowsCarryServerNames) {
  const std::string fixture = "dissection/tls-secrets.pcapng";
  auto document = mustOpen(fixtureFile(fixture));
  ASSERT_TRUE(document);
  const Rows rows = load(*document);
  ASSERT_TRUE(rows.has_value());
  const auto oracle = tsharkFixtureRows(fixture);
  ASSERT_EQ(rows->size(), oracle.size());
  std::size_t named = 0;
  bool decrypted = false;
  for (std::size_t i = 0; i < oracle.size(); ++i) {
    EXPECT_EQ((*rows)[i].protocolSummary().value_or(""), oracle[i].protocol) << i + 1;
    // libwireshark's empty info column reads as "Packet".
    EXPECT_EQ((*rows)[i].infoSummary(), oracle[i].info.empty() ? "Packet" : oracle[i].info) << i + 1;
    // Server names match tshark's. Every row that carries one must also be hinted as TLS, and more
    // than zero rows must be named.
    EXPECT_EQ((*rows)[i].sniDomainName().value_or(""), oracle[i].serverName) << i + 1;
    if (!oracle[i].serverName.empty()) {
      ++named;
      EXPECT_EQ((*rows)[i].transportHint(), TransportProtocolHint::tls);
    }
    if (oracle[i].protocol.find("HTTP") != std::string::npos) decrypted = true;
  }
  EXPECT_GT(named, 0u);
  EXPECT_TRUE(decrypted) << "the secrets block should decrypt the application data";
}

TEST(OfflineDocument, DNSNamesOfTheBuiltInAnalyzerAreMergedIntoRows) {
  auto document = mustOpen(fixtureFile("applayers/dns.pcap"));
  ASSERT_TRUE(document);
  const Rows rows = load(*document);
  ASSERT_TRUE(rows.has_value());
  std::size_t withAnswers = 0;
  // Only rows with resolutions are counted. Each must hold at least one resolution and be hinted
  // as DNS, and more than one row must have answers.
  for (const auto& row : *rows)
    if (row.dnsResolutions()) {
      ++withAnswers;
      EXPECT_FALSE(row.dnsResolutions()->empty());
      EXPECT_EQ(row.transportHint(), TransportProtocolHint::dns);
    }
  EXPECT_GT(withAnswers, 1u);
}

// 129 packets: one batch of 128 and one of 1, with the progress of both passes between.
TEST(OfflineDocument, EventOrderOfALoad) {
  const std::string path = writeRepeatedCapture("applayers/http.pcap", 129, "order-129.pcap");
  ASSERT_FALSE(path.empty());
  auto document = mustOpen(path);
  ASSERT_TRUE(document);
  EventLog log;
  document->setEventHandler(log.handler());
  EXPECT_EQ(document->loadProgress(), PacketLoadProgress::idle());
  const Rows rows = load(*document);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->size(), 129u);
  // The rows are cleared by an empty replace before the opening state. Each pass then reports
  // progress: the first pass before the first batch, the second after it. Completion comes before
  // the metadata and the loaded state.
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             "batch replace 0", "state opening", "progress loading 0",
                             "batch append 128", "progress loading 128", "batch append 1",
                             "progress completed 129", "metadata pcap", "state loaded"}));
  const auto events = log.events();
  const auto& opening = std::get<PacketIngestEvent::DocumentStateChanged>(events[1]->payload);
  EXPECT_EQ(opening.message, "Opening order-129.pcap...");
  const auto& firstPass = std::get<PacketIngestEvent::LoadProgressChanged>(events[2]->payload);
  EXPECT_EQ(firstPass.progress.message, "Analyzing 128 of 129 packets\u2026");
  const auto size = std::filesystem::file_size(path);
  // Byte progress spreads the file size over both passes, 2 × 129 = 258 steps. After the first
  // pass has analyzed 128 packets, the report is 128/258 of the size.
  EXPECT_EQ(firstPass.progress.processedBytes, 128 * size / 258);
  EXPECT_EQ(firstPass.progress.totalBytes, size);
  const auto& secondPass = std::get<PacketIngestEvent::LoadProgressChanged>(events[4]->payload);
  EXPECT_EQ(secondPass.progress.message, "Loaded 128 packets from order-129.pcap.");
  // The second report covers the whole first pass (129 steps) plus 128 rows of the second, 257/258
  // of the size.
  EXPECT_EQ(secondPass.progress.processedBytes, (129 + 128) * size / 258);
  const auto& completed = std::get<PacketIngestEvent::LoadProgressChanged>(events[6]->payload);
  EXPECT_EQ(completed.progress.message, "Loaded 129 packets from order-129.pcap.");
  EXPECT_EQ(completed.progress.processedBytes, size);
  const auto& loaded = std::get<PacketIngestEvent::DocumentStateChanged>(events[8]->payload);
  // The loaded state repeats the completion's message.
  EXPECT_EQ(loaded.message, completed.progress.message);
  EXPECT_FALSE(completed.progress.isPartialResult);
  for (std::size_t i = 0; i < rows->size(); ++i) EXPECT_EQ((*rows)[i].packetNumber(), i + 1);
}

TEST(OfflineDocument, EmptyCaptureReportsOnlyCompletion) {
  const std::string path = engineDataHome() + "/empty.pcap";
  {
    // An export of no records writes a pcap that opens with no packets.
    auto written = exportCaptureFile({}, *FileURL::fromPath(path), CaptureFileFormat::pcap, {}, {}, {});
    ASSERT_TRUE(written.has_value());
  }
  auto document = mustOpen(path);
  ASSERT_TRUE(document);
  EventLog log;
  document->setEventHandler(log.handler());
  const Rows rows = load(*document);
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(rows->empty());
  // With nothing to analyze there is no batch append and no loading progress; the load goes
  // straight to completed.
  EXPECT_EQ(log.texts(),
            (std::vector<std::string>{"batch replace 0", "state opening", "progress completed 0",
                                      "metadata pcap", "state loaded"}));
  EXPECT_EQ(document->loadProgress().message, "Loaded 0 packets from empty.pcap.");
  // Even with no packets, the processed bytes equal the file size.
  EXPECT_EQ(document->loadProgress().processedBytes, std::filesystem::file_size(path));
}

TEST(OfflineDocument, UnopenableFilesFailWithTheLoaderText) {
  const std::string directory = engineDataHome() + "/unopenable";
  std::filesystem::remove_all(directory);  // a repeated run finds the last run's files
  std::filesystem::create_directories(directory);
  const std::string notCapture = directory + "/notes.txt";
  std::ofstream(notCapture) << "these are not packets\n";
  const std::string fifo = directory + "/pipe.pcap";
  // mkfifo makes a named pipe, a path that exists but is not a regular file.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = directory + "/missing.pcap";
  const std::string linkToFifo = directory + "/fifo-link.pcap";
  std::filesystem::create_symlink(fifo, linkToFifo);
  const std::string link = directory + "/link.pcap";
  std::filesystem::create_symlink(fixtureFile("applayers/http.pcap"), link);

  // A text file, a pipe, a link to the pipe, a missing path and a directory must all fail to open
  // with a non-empty message. The link shows the check applies to what a link points at.
  for (const std::string& path : {notCapture, fifo, linkToFifo, missing, directory}) {
    SCOPED_TRACE(path);
    const auto document = openDocument(path);
    ASSERT_FALSE(document.has_value());
    EXPECT_EQ(document.error().code, NetloomCoreError::Code::offlineFileOpenFailed);
    EXPECT_FALSE(document.error().message.empty());
  }
  // A link to a capture opens like the capture itself.
  auto linked = mustOpen(link);
  ASSERT_TRUE(linked);
  const Rows rows = load(*linked);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->size(), tsharkFixtureRows("applayers/http.pcap").size());
}

// Cancelling from inside an event of the load: the cancellation is handled before the next
// record, in the first pass (no rows) or the second (the rows delivered so far stay).
TEST(OfflineDocument, CancelMidLoad) {
  struct Case {
    std::string at;
    std::vector<std::string> events;
    std::size_t rows;
  };
  // Cancelling at the first progress stops in the first pass with no rows. Cancelling at the first
  // batch stops in the second pass and keeps those 128 rows. Both cases still end with metadata
  // and the loaded state.
  const std::vector<Case> cases = {
      {"progress loading 0",
       {"batch replace 0", "state opening", "progress loading 0", "progress cancelled 0",
        "metadata pcap", "state loaded"},
       0},
      {"batch append 128",
       {"batch replace 0", "state opening", "progress loading 0", "progress loading 0",
        "batch append 128", "progress loading 128", "progress cancelled 128", "metadata pcap",
        "state loaded"},
       128},
  };
  const std::string path = writeRepeatedCapture("applayers/dns.pcap", 300, "cancel-300.pcap");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    auto document = mustOpen(path);
    ASSERT_TRUE(document);
    EventLog log;
    cancelAt(document, log, c.at);
    const Rows rows = load(*document);
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error(), (NetloomCoreError{NetloomCoreError::Code::operationCancelled,
                                              "Loading cancel-300.pcap was cancelled."}));
    EXPECT_EQ(log.texts(), c.events);
    const PacketLoadProgress progress = document->loadProgress();
    EXPECT_EQ(progress.phase, PacketLoadProgress::Phase::cancelled);
    EXPECT_EQ(progress.processedBytes, 129u);
    EXPECT_EQ(progress.totalBytes, 300u);
    EXPECT_TRUE(progress.isPartialResult);
    EXPECT_EQ(document->packetSummaries().size(), c.rows);

    // Loading again starts afresh from the file in memory, and now gets through.
    document->setEventHandler({});
    const Rows again = load(*document);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->size(), 300u);
    EXPECT_TRUE(document->loadProgress().isPartialResult) << "a cancelled load stays partial";
  }
}

TEST(OfflineDocument, OpenCallsDuringALoadJoinIt) {
  const std::string path = writeRepeatedCapture("applayers/http.pcap", 200, "join-200.pcap");
  EventLog log;
  auto gate = std::make_shared<Gate>();
  Answer<Rows> first, second;
  auto document = loadHeldAtFirstBatch(path, log, gate, first);
  ASSERT_TRUE(document);
  // A second open while the first is held at the gate joins the running load instead of starting
  // another.
  document->open(second.callback());
  // The state queue has taken the second open once this inspection has answered.
  Answer<CoreResult<PacketInspection>> inspected;
  document->inspectPacket(1, inspected.callback());
  EXPECT_TRUE(inspected.get().has_value());
  gate->open();
  const Rows a = first.get();
  const Rows b = second.get();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->size(), 200u);
  // Both completions receive equal results from the one load.
  EXPECT_EQ(a, b);
}

TEST(OfflineDocument, ReopenDuringALoadCancelsItAndRunsOnce) {
  const std::string path = writeRepeatedCapture("applayers/http.pcap", 200, "reopen-200.pcap");
  EventLog log;
  auto gate = std::make_shared<Gate>();
  Answer<Rows> opened, reopenA, reopenB, joined;
  auto document = loadHeldAtFirstBatch(path, log, gate, opened);
  ASSERT_TRUE(document);
  // Two reopens during the held load: the checks below show the held load is cancelled and a
  // single reopen load serves both.
  document->reopen(reopenA.callback());
  document->reopen(reopenB.callback());
  // This open is queued after the reopens, joins the load they cancelled, and fails with it.
  document->open(joined.callback());
  Answer<CoreResult<PacketInspection>> inspected;
  document->inspectPacket(1, inspected.callback());
  (void)inspected.get();
  gate->open();
  const Rows cancelled = opened.get();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().code, NetloomCoreError::Code::operationCancelled);
  const Rows joinedRows = joined.get();
  ASSERT_FALSE(joinedRows.has_value()) << "an open joins the load a reopen has cancelled";
  const Rows a = reopenA.get();
  const Rows b = reopenB.get();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->size(), 200u);
  EXPECT_EQ(a, b);
  const auto texts = log.texts();
  // Exactly one opening and one reopening state show that the two reopens ran as one load.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "state reopening"), 1);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "state opening"), 1);
  EXPECT_EQ(texts.back(), "state loaded");
}

// The rows are one shared array: a copy taken during the load keeps the rows it had, later
// batches do not copy the rows already there, and the completion receives the document's own
// array rather than a copy of it.
TEST(OfflineDocument, RowsAreSharedRatherThanCopied) {
  const std::string path = writeRepeatedCapture("applayers/http.pcap", 300, "shared-300.pcap");
  EventLog log;
  auto gate = std::make_shared<Gate>();
  Answer<Rows> loaded;
  auto document = loadHeldAtFirstBatch(path, log, gate, loaded);
  ASSERT_TRUE(document);
  // A copy taken while the load is held at the gate holds exactly the first batch.
  const PacketSummaryArray midLoad = document->packetSummaries();
  const std::vector<PacketSummary> midLoadRows = midLoad.toVector();
  ASSERT_EQ(midLoad.size(), 128u);
  gate->open();
  const Rows rows = loaded.get();
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 300u);

  // Later batches left the copy's 128 rows unchanged, and equal element addresses show the
  // completion shares their storage.
  EXPECT_EQ(midLoad.toVector(), midLoadRows);
  EXPECT_EQ(&midLoad[0], &(*rows)[0]) << "the rows loaded first were not copied later";
  EXPECT_EQ(&midLoad[127], &(*rows)[127]);
  const PacketSummaryArray cached = document->packetSummaries();
  EXPECT_EQ(&cached[0], &(*rows)[0]) << "the completion shares the document's rows";
  EXPECT_EQ(&cached[299], &(*rows)[299]);
}

// A document this large lets go of its rows on a thread of its own when it is released: copies
// the host holds, and reads meanwhile, keep every row.
TEST(OfflineDocument, ALargeReleasedDocumentLeavesTheHostsCopiesWhole) {
  // 20000 packets is enough to make the document release its rows on a thread of its own.
  const std::string path = writeRepeatedCapture("applayers/dns.pcap", 20000, "release-20000.pcap");
  auto document = mustOpen(path);
  ASSERT_TRUE(document);
  const Rows rows = load(*document);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 20000u);
  const PacketSummaryArray held = document->packetSummaries();
  const PacketSummary last = held.back();
  std::uint64_t numbers = 0;
  // The reader sums packet numbers while the document is released. With numbers 1 to 20000, the
  // sum must be 20000 × 20001 / 2 = 200010000.
  std::thread reader([&] {
    for (std::size_t i = 0; i < held.size(); ++i) numbers += held[i].packetNumber();
  });
  document.reset();
  reader.join();
  const std::uint64_t count = held.size();
  EXPECT_EQ(numbers, count * (count + 1) / 2);
  EXPECT_EQ(held.back(), last);
  EXPECT_EQ(&(*rows)[count - 1], &held.back()) << "the completion and the copy still share rows";
}

TEST(OfflineDocument, ReopenReadsTheFileAgain) {
  const std::string path = engineDataHome() + "/changing.pcap";
  // The file first holds 5 HTTP packets and is overwritten with 7 DNS packets after the first
  // load.
  std::filesystem::copy_file(writeRepeatedCapture("applayers/http.pcap", 5, "five.pcap"), path,
                             std::filesystem::copy_options::overwrite_existing);
  auto document = mustOpen(path);
  ASSERT_TRUE(document);
  ASSERT_EQ(load(*document)->size(), 5u);
  std::filesystem::copy_file(writeRepeatedCapture("applayers/dns.pcap", 7, "seven.pcap"), path,
                             std::filesystem::copy_options::overwrite_existing);
  EventLog log;
  document->setEventHandler(log.handler());
  Answer<Rows> reopened;
  document->reopen(reopened.callback());
  const Rows rows = reopened.get();
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->size(), 7u);
  // The second event, after the empty batch replace, is the reopening state.
  EXPECT_EQ(log.texts().at(1), "state reopening");
  const auto oracle = tsharkPathRows(path);
  ASSERT_EQ(oracle.size(), 7u);
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ((*rows)[i].infoSummary(), oracle[i].info);
}

TEST(OfflineDocument, ReleaseDuringALoadCallsNoCompletion) {
  const std::string path = writeRepeatedCapture("applayers/http.pcap", 300, "release-300.pcap");
  auto document = mustOpen(path);
  ASSERT_TRUE(document);
  EventLog log;
  auto gate = std::make_shared<Gate>();
  stopAtFirstBatch(*document, log, gate);
  // Dropped fulfils its promise when the copy captured in the completion is destroyed. The
  // moved-from object's promise is null, so only one destructor sets it.
  struct Dropped {
    std::shared_ptr<std::promise<void>> promise = std::make_shared<std::promise<void>>();
    ~Dropped() {
      if (promise) promise->set_value();
    }
    Dropped() = default;
    Dropped(Dropped&& other) noexcept : promise(std::move(other.promise)) {}
  };
  Dropped dropped;
  auto droppedFuture = dropped.promise->get_future();
  auto called = std::make_shared<std::atomic<bool>>(false);
  document->open([called, guard = std::move(dropped)](Rows) { called->store(true); });
  gate->waitUntilReached();
  document.reset();  // must not wait for the load
  gate->open();
  droppedFuture.get();  // the load ended and let go of its completion
  EXPECT_FALSE(called->load());
  // The load still delivers its events to the end after the document is gone.
  log.waitFor("progress completed 300");
}

TEST(OfflineDocument, MetadataAndComments) {
  auto document = mustOpen(fixtureFile("capturefiles/comments.pcapng"));
  ASSERT_TRUE(document);
  EventLog log;
  document->setEventHandler(log.handler());
  const Rows rows = load(*document);
  ASSERT_TRUE(rows.has_value());
  const auto file = loadCaptureFile(fixtureURL("capturefiles/comments.pcapng"));
  ASSERT_TRUE(file.has_value());
  const CaptureDocumentMetadata metadata = document->currentMetadata();
  EXPECT_EQ(metadata.format, CaptureFileFormat::pcapng);
  EXPECT_EQ(metadata.fileComment, file->metadata->fileComment);
  EXPECT_EQ(metadata.captureApplication, file->metadata->captureApplication);
  bool sawMetadata = false;
  // Every metadata event carries the same metadata the document finally reports.
  for (const auto& event : log.events())
    if (auto* changed = std::get_if<PacketIngestEvent::DocumentMetadataChanged>(&event->payload)) {
      EXPECT_EQ(changed->metadata, metadata);
      sawMetadata = true;
    }
  EXPECT_TRUE(sawMetadata);
  ASSERT_EQ(rows->size(), file->records.size());
  // Each row's packet comment equals the reader's, and is absent where the record has none.
  for (std::size_t i = 0; i < rows->size(); ++i)
    EXPECT_EQ((*rows)[i].captureMetadata().packetComment, file->records[i].packetComment.optional());
  EXPECT_EQ(document->currentURL(), fixtureURL("capturefiles/comments.pcapng"));
}

TEST(OfflineDocument, InspectionOfUnknownPacketFails) {
  auto document = mustOpen(fixtureFile("applayers/http.pcap"));
  ASSERT_TRUE(document);
  ASSERT_TRUE(load(*document).has_value());
  Answer<CoreResult<PacketInspection>> missing;
  document->inspectPacket(999999, missing.callback());
  const auto result = missing.get();
  ASSERT_FALSE(result.has_value());
  // An unknown ID fails with the open-failed code and a backing-store message, and a valid packet
  // inspected afterwards still succeeds.
  EXPECT_EQ(result.error(), (NetloomCoreError{NetloomCoreError::Code::offlineFileOpenFailed,
                                              "Packet 999999 is not available in the backing store."}));
  Answer<CoreResult<PacketInspection>> first;
  document->inspectPacket(1, first.callback());
  const auto inspection = first.get();
  ASSERT_TRUE(inspection.has_value());
  EXPECT_EQ(inspection->packetNumber, 1u);
  EXPECT_FALSE(inspection->rawBytes.empty());
}

// Two documents loading at once: the one that loses libwireshark mid-load finishes with
// built-in rows instead of taking it back, and the other's rows stay tshark's. The load runs at
// most four batches ahead of the rows its host has seen, so it loses libwireshark within them.
TEST(OfflineDocument, ALoadThatLosesWiresharkFinishesWithBuiltInRows) {
  const std::string pathA = writeRepeatedCapture("applayers/http.pcap", 1000, "takeover-a.pcap");
  const std::string fixtureB = "applayers/dns.pcap";
  EventLog log;
  auto gate = std::make_shared<Gate>();
  Answer<Rows> rowsA;
  // A is held at its first batch while B loads to the end, taking libwireshark away from A.
  auto a = loadHeldAtFirstBatch(pathA, log, gate, rowsA);
  ASSERT_TRUE(a);
  auto b = mustOpen(fixtureFile(fixtureB));
  ASSERT_TRUE(b);
  const Rows rowsB = load(*b);
  gate->open();
  const Rows loadedA = rowsA.get();
  ASSERT_TRUE(loadedA.has_value());
  ASSERT_TRUE(rowsB.has_value());

  const auto oracleB = tsharkFixtureRows(fixtureB);
  ASSERT_EQ(rowsB->size(), oracleB.size());
  for (std::size_t i = 0; i < oracleB.size(); ++i) EXPECT_EQ((*rowsB)[i].infoSummary(), oracleB[i].info);

  const auto oracleA = tsharkPathRows(pathA);
  ASSERT_EQ(loadedA->size(), 1000u);
  const auto file = loadCaptureFile(*FileURL::fromPath(pathA));
  // lost becomes the first index past the first batch whose row has no stream identifier, the
  // point where A switched to built-in rows.
  std::size_t lost = 128;
  while (lost < 1000 && (*loadedA)[lost].followStreamID()) ++lost;
  // Running at most four batches ahead puts that switch within 128 + 4 × 128 = 640 rows.
  EXPECT_LE(lost, 128u + 4 * 128u);
  for (std::size_t i = 0; i < lost; ++i) EXPECT_EQ((*loadedA)[i].infoSummary(), oracleA[i].info);
  for (std::size_t i = lost; i < 1000; ++i) {
    EXPECT_FALSE((*loadedA)[i].followStreamID().has_value()) << i + 1;
    // Each row after the switch equals the built-in analyzer's summary of the same record.
    EXPECT_EQ((*loadedA)[i].infoSummary(), PacketAnalyzer(file->records[i]).analyzeSummary().infoSummary);
  }
  // Losing libwireshark mid-load marks A's result as partial.
  EXPECT_TRUE(a->loadProgress().isPartialResult);
}

// Switching between two open documents: each load after the other's still gets libwireshark's
// rows (a fresh session replaces the one that lost libwireshark).
TEST(OfflineDocument, LoadsAlternatingBetweenTwoDocumentsKeepLibwiresharkRows) {
  const std::string fixtureA = "applayers/http.pcap";
  const std::string fixtureB = "applayers/dns.pcap";
  auto a = mustOpen(fixtureFile(fixtureA));
  auto b = mustOpen(fixtureFile(fixtureB));
  ASSERT_TRUE(a && b);
  const auto oracleA = tsharkFixtureRows(fixtureA);
  const auto oracleB = tsharkFixtureRows(fixtureB);
  // Four rounds load a, b, a, b. Each must match tshark, including which rows have a stream
  // identifier, and none may be partial.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const bool first = round % 2 == 0;
    const Rows rows = load(first ? *a : *b);
    ASSERT_TRUE(rows.has_value());
    const auto& oracle = first ? oracleA : oracleB;
    ASSERT_EQ(rows->size(), oracle.size());
    for (std::size_t i = 0; i < oracle.size(); ++i) {
      EXPECT_EQ((*rows)[i].infoSummary(), oracle[i].info) << i + 1;
      EXPECT_EQ((*rows)[i].followStreamID().has_value(), oracle[i].streamIdentifier.has_value());
    }
    EXPECT_FALSE((first ? a : b)->loadProgress().isPartialResult);
  }
}

TEST(OfflineDocument, CompletionsRunOnTheDocumentQueues) {
  auto document = mustOpen(fixtureFile("applayers/http.pcap"));
  ASSERT_TRUE(document);
  Answer<std::thread::id> where;
  document->open([promise = where.promise](Rows) { promise->set_value(std::this_thread::get_id()); });
  // The completion runs on a thread other than the caller's.
  EXPECT_NE(where.get(), std::this_thread::get_id());
}

}  // namespace
}  // namespace netloom::test
