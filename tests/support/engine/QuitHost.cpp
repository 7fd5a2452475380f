// A host that returns from main while the engine is busy, as a user who quits would make it:
//   netloom-quit-host CASE FILE|INTERFACE
// It prints "row <id>" for every row it receives, then "done <rows>" just before main returns;
// nothing is printed after that line. Cases:
//   hold-document      loads FILE and returns holding the document
//   release-document   loads FILE, releases the document and the core, returns
//   mid-load           returns holding the document once the load's first batch has arrived
//   release-mid-load   the same, but releases the document first
//   summaries          returns right after loadPacketSummaries has answered
//   two-documents      loads FILE into two documents at once, which take libwireshark from each
//                      other; returns once each has delivered rows, holding both where they are
//                      never destroyed, so that both loads go on while the process exits (only
//                      the first document's rows are printed)
//   opening            returns at once after asking for a document, while libwireshark starts
//   hold-live          captures UDP on INTERFACE, returns holding the running session after 20 rows
//   release-live       the same, but releases the running session first
// "capturing" goes to standard error once a live capture runs. Exit status 0 unless the engine
// refused something (1) or the command line is wrong (2).

#include <condition_variable>
#include <cstdio>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "Vantler/Engine/NativeNetloomCore.hpp"

namespace {

using namespace vantler;

// Reached from the engine's threads, which may outlive main: never destroyed.
struct Output {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t rows = 0;
  // Rows of a second document, counted and not printed.
  std::uint64_t otherRows = 0;
  bool done = false;
};
Output& output = *new Output;

// Held past main on purpose: destroyed among the static objects at exit.
std::shared_ptr<OfflineCaptureDocumentProviding> heldDocument;
// Never destroyed, as an application's long-lived objects often are.
auto& keptDocuments = *new std::vector<std::shared_ptr<OfflineCaptureDocumentProviding>>;
std::shared_ptr<LiveCaptureSessionProviding> heldSession;

void handleEvent(const PacketIngestEventResult& event) {
  if (!event) return;
  const auto* batch = std::get_if<PacketIngestEvent::PacketBatch>(&event->payload);
  if (batch == nullptr) return;
  {
    std::lock_guard lock(output.mutex);
    if (output.done) return;
    for (const auto& row : batch->summaries) {
      std::printf("row %llu\n", static_cast<unsigned long long>(row.id()));
      ++output.rows;
    }
  }
  output.changed.notify_all();
}

void countOtherRows(const PacketIngestEventResult& event) {
  if (!event) return;
  const auto* batch = std::get_if<PacketIngestEvent::PacketBatch>(&event->payload);
  if (batch == nullptr) return;
  {
    std::lock_guard lock(output.mutex);
    output.otherRows += batch->summaries.size();
  }
  output.changed.notify_all();
}

void waitForRows(std::uint64_t count, std::uint64_t otherCount = 0) {
  std::unique_lock lock(output.mutex);
  output.changed.wait(lock, [&] { return output.rows >= count && output.otherRows >= otherCount; });
}

int finish() {
  std::lock_guard lock(output.mutex);
  output.done = true;
  std::printf("done %llu\n", static_cast<unsigned long long>(output.rows));
  return 0;
}

int refused(const std::string& message) {
  std::fprintf(stderr, "netloom-quit-host: %s\n", message.c_str());
  return 1;
}

template <typename T, typename Call>
CoreResult<T> await(Call call) {
  auto promise = std::make_shared<std::promise<CoreResult<T>>>();
  auto future = promise->get_future();
  call([promise](CoreResult<T> result) { promise->set_value(std::move(result)); });
  return future.get();
}

std::expected<std::shared_ptr<OfflineCaptureDocumentProviding>, std::string> openDocument(
    NativeNetloomCore& core, const FileURL& url) {
  auto document = await<std::shared_ptr<OfflineCaptureDocumentProviding>>(
      [&](auto done) { core.openOfflineCaptureDocument(url, std::move(done)); });
  if (!document) return std::unexpected(document.error().message);
  return *document;
}

int runDocument(const std::string& mode, const FileURL& url) {
  auto core = NativeNetloomCore::create();
  auto document = openDocument(*core, url);
  if (!document) return refused(document.error());
  heldDocument = *document;
  heldDocument->setEventHandler(handleEvent);
  if (mode == "mid-load" || mode == "release-mid-load") {
    heldDocument->open([](auto) {});
    waitForRows(1);
  } else {
    auto rows = await<PacketSummaryArray>(
        [&](auto done) { heldDocument->open(std::move(done)); });
    if (!rows) return refused(rows.error().message);
  }
  if (mode.starts_with("release")) {
    heldDocument.reset();
    core.reset();
  }
  return finish();
}

int runTwoDocuments(const FileURL& url) {
  auto core = NativeNetloomCore::create();
  auto first = openDocument(*core, url);
  if (!first) return refused(first.error());
  auto second = openDocument(*core, url);
  if (!second) return refused(second.error());
  keptDocuments = {*first, *second};
  (*first)->setEventHandler(handleEvent);
  (*second)->setEventHandler(countOtherRows);
  (*first)->open([](auto) {});
  (*second)->open([](auto) {});
  waitForRows(1, 1);
  return finish();
}

int runOpening(const FileURL& url) {
  NativeNetloomCore::create()->openOfflineCaptureDocument(url, [](auto) {});
  return finish();
}

int runSummaries(const FileURL& url) {
  auto core = NativeNetloomCore::create();
  auto rows = await<PacketSummaryArray>(
      [&](auto done) { core->loadPacketSummaries(url, std::move(done)); });
  if (!rows) return refused(rows.error().message);
  {
    std::lock_guard lock(output.mutex);
    for (const auto& row : *rows) std::printf("row %llu\n", static_cast<unsigned long long>(row.id()));
    output.rows = rows->size();
  }
  return finish();
}

int runLive(const std::string& mode, const std::string& interface) {
  auto core = NativeNetloomCore::create();
  CaptureOptions options = CaptureOptions::defaults(std::nullopt);
  options.captureFilterExpression = "udp";
  auto session = await<std::shared_ptr<LiveCaptureSessionProviding>>(
      [&](auto done) { core->makeLiveCaptureSession(interface, options, std::move(done)); });
  if (!session) return refused(session.error().message);
  heldSession = *session;
  heldSession->setEventHandler(handleEvent);
  if (auto started = await<void>([&](auto done) { heldSession->start(std::move(done)); });
      !started)
    return refused(started.error().message);
  std::fprintf(stderr, "capturing\n");
  waitForRows(20);
  if (mode == "release-live") heldSession.reset();
  return finish();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: netloom-quit-host CASE FILE|INTERFACE\n");
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "hold-live" || mode == "release-live") return runLive(mode, argv[2]);
  const auto url = FileURL::fromPath(argv[2]);
  if (!url) return refused(std::string("not a usable path: ") + argv[2]);
  if (mode == "summaries") return runSummaries(*url);
  if (mode == "two-documents") return runTwoDocuments(*url);
  if (mode == "opening") return runOpening(*url);
  if (mode == "hold-document" || mode == "release-document" || mode == "mid-load" ||
      mode == "release-mid-load")
    return runDocument(mode, *url);
  std::fprintf(stderr, "netloom-quit-host: unknown case %s\n", mode.c_str());
  return 2;
}
