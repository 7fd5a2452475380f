#include "Vantler/Engine/Offline/OfflineLoadPasses.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <span>
#include <system_error>

#include "Vantler/Engine/Offline/OfflineRecordSummary.hpp"
#include "Vantler/Engine/Offline/OfflineRowWorker.hpp"

namespace vantler {

namespace {

// Both passes give libwireshark the records in short runs, its locks and the document's taken
// once a run: a lock taken for every packet cost a load a few percent. The cancellation is still
// asked before every record.
constexpr std::size_t kRunLength = 16;
static_assert(kRunLength <= WiresharkEpanSession::kRunLength);
// How far pass two's thread may run ahead of the rows delivered.
constexpr std::size_t kBatchesAhead = 4;

std::uint64_t fileSizeOf(const FileURL& url) {
  std::error_code error;
  const auto size = std::filesystem::file_size(url.path, error);
  return error ? 0 : static_cast<std::uint64_t>(size);
}

// "Loaded N packets" of the file's summary line with N replaced by the count so far.
std::string loadedLine(const std::string& summary, std::size_t total, std::size_t loaded) {
  const std::string from = "Loaded " + std::to_string(total) + " packets";
  const std::string to = "Loaded " + std::to_string(loaded) + " packets";
  std::string line = summary;
  for (std::size_t at = line.find(from); at != std::string::npos; at = line.find(from, at + to.size()))
    line.replace(at, from.size(), to);
  return line;
}

NativeRef<VNTLNativePacketLoadProgressDescriptor> progressDescriptor(
    std::string phase, std::uint64_t loaded, std::uint64_t processed, std::uint64_t total,
    bool partial, std::string message) {
  return makeNative(VNTLNativePacketLoadProgressDescriptor{std::move(phase), loaded, processed,
                                                           total, partial, std::move(message)});
}

// Every cache line of [begin, begin + size): neither a record nor a packet starts on a line.
void prefetchLines(const void* begin, std::size_t size) {
  constexpr std::uintptr_t kLine = 64;
  const auto start = reinterpret_cast<std::uintptr_t>(begin);
  for (std::uintptr_t line = start & ~(kLine - 1); line < start + size; line += kLine)
    __builtin_prefetch(reinterpret_cast<const void*>(line));
}

// The next record and the start of its packet, fetched while libwireshark works on this one: a
// large file's records and bytes are far beyond any cache, and each first touch would stall.
void prefetchRecord(const NativePacketRecord& record) {
  prefetchLines(&record, sizeof record);
  if (record.rawBytes.data() != nullptr)
    prefetchLines(record.rawBytes.data(), std::min<std::size_t>(record.rawBytes.size(), 128));
}

}  // namespace

std::uint64_t estimatedProcessedBytes(std::uint64_t index, std::size_t recordCount,
                                      std::uint64_t fileSize) {
  if (fileSize == 0) return index;
  const double divisor = 2.0 * static_cast<double>(std::max<std::size_t>(recordCount, 1));
  return static_cast<std::uint64_t>(static_cast<double>(index) * static_cast<double>(fileSize) /
                                    divisor);
}

OfflineLoadPasses::OfflineLoadPasses(Protected<VNTLNativeOfflineDocumentState>& stateLock,
                                     const NativeCaptureFile& file,
                                     std::shared_ptr<WiresharkEpanSession> ownSession,
                                     const OfflineLoadRequest& request, bool& partial)
    : stateLock_(stateLock),
      file_(file),
      records_(file.records),
      count_(file.records.size()),
      request_(request),
      fileSize_(fileSizeOf(file.url)),
      reportedPartial_(partial),
      stopsOnLoss_(ownSession != nullptr),
      partial_(partial),
      pass_(std::move(ownSession)),
      batchSize_(request.batchSize < 2 ? 1 : static_cast<std::size_t>(request.batchSize)) {}

OfflineLoadPasses::~OfflineLoadPasses() = default;

NativeBridgeError OfflineLoadPasses::lostToAnotherCapture() {
  return makeNativeBridgeError(NativeBridgeErrorKind::unavailable,
                               "Another capture used Wireshark while this one was being decrypted.");
}

std::expected<void, NativeBridgeError> OfflineLoadPasses::run() {
  if (auto observed = observeRecords(); !observed) return observed;
  return summarizeRecords();
}

std::unexpected<NativeBridgeError> OfflineLoadPasses::stopCancelled(std::uint64_t loaded,
                                                                     std::size_t next) {
  const std::string message = "Loading " + file_.url.path.filename().string() + " was cancelled.";
  if (request_.progress)
    request_.progress(progressDescriptor("cancelled", loaded, std::min<std::size_t>(next, count_),
                                         count_, true, message));
  partial_ = true;
  return std::unexpected(makeNativeBridgeError(NativeBridgeErrorKind::cancelled, message));
}

// Pass one. A run also ends at a progress report, one every batch size of records.
std::expected<void, NativeBridgeError> OfflineLoadPasses::observeRecords() {
  const std::int64_t interval = request_.batchSize;
  for (std::size_t i = 0; i < count_;) {
    if (isCancelled()) return stopCancelled(0, i + 1);
    if (lostToAnother()) return std::unexpected(lostToAnotherCapture());
    std::size_t length = std::min(kRunLength, count_ - i);
    if (request_.progress)
      length = interval < 2 ? 1
                            : std::min(length, static_cast<std::size_t>(interval) -
                                                   i % static_cast<std::size_t>(interval));
    prefetchRecord(records_[i]);
    if (i + 1 < count_) prefetchRecord(records_[i + 1]);
    std::optional<NativeBridgeError> failure;
    i += stateLock_.write([&](VNTLNativeOfflineDocumentState& state) -> std::size_t {
      WiresharkEpanSession* session = pass_.current(state);
      if (session == nullptr || pass_.watch().lost()) return length;
      auto run = session->observePacketsKeepingStreams(
          std::span(records_).subspan(i, length), [&](std::size_t k) {
            if (i + k + 2 < count_) prefetchRecord(records_[i + k + 2]);
            return !isCancelled();
          });
      if (run.observed > 0) pass_.watch().noteUse();
      if (!run.failure) return run.observed;
      // A record libwireshark refused gets the built-in row later; a critical exception ends
      // the load before it.
      if (isNativeBridgeError(*run.failure, NativeBridgeErrorKind::criticalException))
        failure = std::move(run.failure);
      return failure ? run.observed : run.observed + 1;
    });
    if (failure) return std::unexpected(std::move(*failure));
    if (request_.progress && (interval < 2 || i % static_cast<std::size_t>(interval) == 0))
      request_.progress(progressDescriptor(
          "loading", 0, estimatedProcessedBytes(i, count_, fileSize_), fileSize_, reportedPartial_,
          "Analyzing " + std::to_string(i) + " of " + std::to_string(count_) +
              " packets\u2026"));
  }
  stateLock_.write([&](VNTLNativeOfflineDocumentState& state) {
    WiresharkEpanSession* session = pass_.current(state);
    if (session != nullptr && !pass_.watch().lost()) (void)session->finishFirstPass();
  });
  return {};
}

void OfflineLoadPasses::deliver(SummaryRows rows) {
  delivered_ += rows.size();
  if (request_.batch) request_.batch(std::move(rows));
}

bool OfflineLoadPasses::deliverFull(SummaryRows rows) {
  deliver(std::move(rows));
  if (request_.progress)
    request_.progress(progressDescriptor(
        "loading", delivered_, estimatedProcessedBytes(count_ + delivered_, count_, fileSize_),
        fileSize_, reportedPartial_, loadedLine(summaryLine_, count_, delivered_)));
  return !isCancelled();
}

std::unexpected<NativeBridgeError> OfflineLoadPasses::stopCancelledAfterDelivered() {
  return stopCancelled(delivered_, delivered_ + 1);
}

std::unexpected<NativeBridgeError> OfflineLoadPasses::stopBefore(NativeBridgeError error) {
  for (auto& rows : worker_->finish(false))
    if (!deliverFull(std::move(rows))) return stopCancelledAfterDelivered();
  return std::unexpected(std::move(error));
}

// Pass two. This thread keeps libwireshark busy; the worker builds the rows meanwhile, and every
// batch is delivered here, in order, with its progress report. The host sees what one thread
// doing both would show: a cancellation is noticed before every record this thread takes and
// after every full batch, and stops the load where the delivered rows end; a failure at a record
// first delivers the full batches before it. This thread runs at most kBatchesAhead batches
// ahead of the rows delivered, so what the host does in an event (take libwireshark for another
// capture, say) meets the load near where the host sees it; with fewer, it waited whenever the
// worker was a moment late, which a busy machine makes common.
std::expected<void, NativeBridgeError> OfflineLoadPasses::summarizeRecords() {
  summaryLine_ = file_.loadSummaryText("Loaded");
  worker_ = std::make_unique<OfflineRowWorker>(batchSize_);
  OfflineRowWorker& worker = *worker_;
  // libwireshark's shares of one run's records, staged while the run holds the locks.
  std::array<OfflineRowWorker::StagedPart, kRunLength> staged;
  for (std::size_t i = 0; i < count_;) {
    while (i - delivered_ >= kBatchesAhead * batchSize_)
      if (!deliverFull(worker.waitForBatch())) return stopCancelledAfterDelivered();
    if (isCancelled()) return stopCancelledAfterDelivered();
    if (lostToAnother()) return stopBefore(lostToAnotherCapture());
    // A run stops short where this thread would get more than kBatchesAhead batches ahead.
    const std::size_t length =
        std::min({kRunLength, count_ - i, delivered_ + kBatchesAhead * batchSize_ - i});
    prefetchRecord(records_[i]);
    if (i + 1 < count_) prefetchRecord(records_[i + 1]);
    const WiresharkRowPartRun run = stateLock_.write([&](VNTLNativeOfflineDocumentState& state) {
      return wiresharkRowParts(
          std::span(records_).subspan(i, length), pass_.current(state), &pass_.watch(),
          [&](std::size_t k, const WiresharkRowPart& part) {
            if (i + k + 2 < count_) prefetchRecord(records_[i + k + 2]);
            staged[k] = worker.stage(part);
            return !isCancelled();
          });
    });
    for (std::size_t k = 0; k < run.taken; ++k) {
      if (k < run.summarized) {
        worker.add(records_[i + k], staged[k]);
      } else {
        partial_ = true;
        worker.add(records_[i + k], std::nullopt);
      }
    }
    i += run.taken;
    if (run.failure) return stopBefore(*run.failure);
    while (auto rows = worker.takeBatch())
      if (!deliverFull(std::move(*rows))) return stopCancelledAfterDelivered();
  }
  for (auto& rows : worker.finish(true)) {
    if (rows.size() < batchSize_)
      deliver(std::move(rows));  // the last, short one
    else if (!deliverFull(std::move(rows)))
      return stopCancelledAfterDelivered();
  }
  if (request_.progress)
    request_.progress(progressDescriptor("completed", count_, fileSize_, fileSize_, partial_,
                                         loadedLine(summaryLine_, count_, count_)));
  return {};
}

}  // namespace vantler
