// The packet road of a live capture. The reader reads frames from its source, filters them and
// numbers and stores each accepted one; the queue thread then analyses and dissects every stored
// packet, in packet order, and reports its row, the rows of a backlog together. When the state
// lock is busy the reader keeps reading into a small batch that the queue thread stores before it
// lets the lock go.

#include "Vantler/Engine/Live/LiveCaptureLoop.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "Vantler/Analyzer/PacketAnalyzer.hpp"
#include "Vantler/Analyzer/WiresharkFallbackSummary.hpp"
#include "Vantler/Engine/Live/VNTLNativeLiveSession.hpp"
#include "Vantler/Engine/PacketDescriptorBuilders.hpp"

namespace vantler {
namespace {

constexpr auto kPausedPollInterval = std::chrono::milliseconds(50);
constexpr std::uint64_t kHealthReportInterval = 128;
// Rows handed over at once from a backlog: the owner's batch.
constexpr std::size_t kRowsPerDelivery = 256;
constexpr std::int32_t kPrivatePktapLinkType = 149;
// Frames read but not yet numbered: beyond these the reader waits for the queue thread to take
// them (a worst case of libwireshark's time on one packet, at full line rate).
constexpr std::size_t kStagedPacketLimit = 4096;
constexpr std::size_t kStagedByteLimit = 4 * 1024 * 1024;
constexpr auto kStoreRetryInterval = std::chrono::milliseconds(1);
// Packets stored but without their row yet (16 bytes each): beyond these the reader stops
// reading, the kernel's buffer fills and libpcap counts what it drops.
constexpr std::size_t kQueuedPacketLimit = std::size_t{4} << 20;

Date captureTime(const timeval& ts) {
  return {static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_usec) / 1'000'000.0};
}

}  // namespace

LiveCaptureLoop::LiveCaptureLoop(VNTLNativeLiveSession& session, Setup setup)
    : session_(session), setup_(std::move(setup)) {}

struct LiveCaptureLoop::End {
  enum class Cause { quiet, sourceEnded } cause = Cause::quiet;
  std::optional<std::string> failure;  // the source's failure text
};

struct LiveCaptureLoop::Pipeline {
  struct Queued {
    std::uint64_t identifier;
    std::uint64_t epoch;  // the numbering it was given in
  };

  std::mutex lock;
  std::condition_variable changed;
  // Read and accepted, in read order, waiting for their numbers.
  std::vector<NativePacketRecord> staged;
  std::size_t stagedBytes = 0;
  // Numbered and stored, in packet order, waiting for their rows.
  std::deque<Queued> queued;
  // True from the queue thread's choice of its next step until, about to let the state lock go
  // at the step's end, it finds the batch empty: whatever is staged meanwhile is stored by it,
  // and the reader need not try the lock.
  bool workerInStep = false;
  // Set once; nothing is staged or stored after it, and the reader ends.
  std::optional<NativeBridgeError> storageFailure;
  std::atomic<bool> storageFailed = false;  // for the reader's turns, without the lock
  std::optional<End> readerEnd;

  // Called with `lock` held; true for the first failure.
  bool noteStorageFailure(NativeBridgeError error) {
    if (storageFailure) return false;
    storageFailure = std::move(error);
    storageFailed.store(true, std::memory_order_release);
    staged.clear();
    stagedBytes = 0;
    return true;
  }

  // Called with `lock` held.
  void dropAll() {
    queued.clear();
    staged.clear();
    stagedBytes = 0;
    workerInStep = false;
  }

  bool stagedFull() const {
    return staged.size() >= kStagedPacketLimit || stagedBytes >= kStagedByteLimit;
  }
  bool canStore() const {
    return !staged.empty() && !storageFailure && queued.size() < kQueuedPacketLimit;
  }
};

LiveCaptureLoop::Turn LiveCaptureLoop::nextTurn() {
  return session_.state_.write([&](const VNTLNativeLiveSessionState& state) {
    if (!state.running || state.runGeneration != setup_.runGeneration) return Turn::end;
    return state.paused ? Turn::paused : Turn::read;
  });
}

LiveCaptureLoop::Turn LiveCaptureLoop::readerTurn() const {
  const auto gate = session_.readerGate_.load(std::memory_order_acquire);
  if (!(gate & VNTLNativeLiveSession::kReaderGateRunning) || gate >> 2 != setup_.runGeneration)
    return Turn::end;
  if (setup_.registered && !setup_.registered->load(std::memory_order_acquire)) return Turn::end;
  return gate & VNTLNativeLiveSession::kReaderGatePaused ? Turn::paused : Turn::read;
}

void LiveCaptureLoop::endLoop(const std::optional<std::string>& message) {
  if (isAttached()) session_.finishAttachedStreamCapture(key(), setup_.source, message);
}

void LiveCaptureLoop::run() {
  const std::int32_t linkType = setup_.source->linkLayerType();
  const bool filtersInUserSpace =
      isAttached() ? !setup_.source->appliesKernelFilter()
                   : linkType == kPktapLinkType || linkType == kPrivatePktapLinkType;
  if (filtersInUserSpace) {
    userFilter_ = LibpcapUserFilter::make(session_.options_.captureFilterExpression,
                                          session_.options_.snapshotLength);
  }
  if (nextTurn() == Turn::end) return endLoop(std::nullopt);

  Pipeline pipeline;
  std::thread reader([&] {
    auto end = readPackets(pipeline);
    {
      std::lock_guard guard(pipeline.lock);
      pipeline.readerEnd = std::move(end);
    }
    pipeline.changed.notify_all();
  });
  makeRows(pipeline);
  reader.join();
  // A tear-down from this loop's own thread (its row handler let the last owner go) could not
  // wait for the reader: the source is closed here, after it, and nothing is reported.
  if (session_.state_.read(&VNTLNativeLiveSessionState::tornDown)) {
    return setup_.source->close();
  }
  finishLoop(*pipeline.readerEnd, pipeline.storageFailure);
}

void LiveCaptureLoop::finishLoop(const End& end,
                                 const std::optional<NativeBridgeError>& storageFailure) {
  if (storageFailure) {
    return session_.fail("Live packet storage failed: " + storageFailure->localizedDescription,
                         setup_.handle);
  }
  // A stop, detach or failure elsewhere breaks the read; only an end of its own is news.
  if (end.cause == End::Cause::quiet || nextTurn() == Turn::end) {
    return endLoop(std::nullopt);
  }
  if (isAttached()) {
    return endLoop(end.failure ? key() + " stopped capturing: " + *end.failure
                               : key() + " stopped capturing.");
  }
  session_.fail(end.failure ? "libpcap stopped reading packets: " + *end.failure
                            : "libpcap ended capture unexpectedly.",
                setup_.handle);
}

LiveCaptureLoop::End LiveCaptureLoop::readPackets(Pipeline& pipeline) {
  for (;;) {
    if (pipeline.storageFailed.load(std::memory_order_acquire)) return {};
    switch (readerTurn()) {
      case Turn::end:
        return {};
      case Turn::paused:
        // Nothing is read while paused: the kernel buffer absorbs or drops the traffic.
        std::this_thread::sleep_for(kPausedPollInterval);
        break;
      case Turn::read: {
        auto read = setup_.source->nextPacket();
        if (auto* packet = std::get_if<LibpcapPacketReadResult::Packet>(&read.value)) {
          auto record = makeRecord(std::move(*packet));
          if (record && !stagePacket(pipeline, std::move(*record))) return {};
          break;
        }
        if (read.isTimeout()) break;
        const auto* failure = std::get_if<LibpcapPacketReadResult::Failure>(&read.value);
        return {End::Cause::sourceEnded,
                failure ? std::optional<std::string>(failure->message) : std::nullopt};
      }
    }
  }
}

std::optional<NativePacketRecord> LiveCaptureLoop::makeRecord(
    LibpcapPacketReadResult::Packet&& packet) {
  auto frame = makeLiveCaptureFrame(std::move(packet.bytes), packet.header.len,
                                    setup_.source->linkLayerType());
  if (userFilter_ &&
      !userFilter_->accepts(frame.bytes, frame.originalLength, frame.linkLayerType)) {
    return std::nullopt;
  }

  NativePacketRecord record;
  record.timestamp = captureTime(packet.header.ts);
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(frame.bytes));
  record.rawBytes = SharedBytes::slice(bytes, *bytes);
  record.originalLength = frame.originalLength;
  record.linkLayerType = frame.linkLayerType;
  record.interfaceIdentifier = setup_.recordedIdentifier;
  record.interfaceName = setup_.interfaceName;
  if (frame.header) {
    if (frame.header->deviceInterfaceName) {
      record.interfaceDescription = "iOS device " + *frame.header->deviceInterfaceName;
    }
    if (frame.header->flags & 0x1) {
      record.packetFlags = 1;
    } else if (frame.header->flags & 0x2) {
      record.packetFlags = 2;
    }
    record.remoteCapture = remoteMetadata_.remoteMetadataForHeader(*frame.header);
  }
  return record;
}

bool LiveCaptureLoop::stagePacket(Pipeline& pipeline, NativePacketRecord record) {
  const auto store = [&](VNTLNativeLiveSessionState& state) {
    return storeStaged(state, pipeline);
  };
  bool full = false;
  bool workerStores = false;
  {
    std::lock_guard guard(pipeline.lock);
    if (pipeline.storageFailure) return false;
    pipeline.stagedBytes += record.rawBytes.size();
    pipeline.staged.push_back(std::move(record));
    full = pipeline.stagedFull();
    workerStores = pipeline.workerInStep;
  }
  // Outside the queue thread's steps the reader stores the batch itself, or hands it over once
  // the queue thread starts a step (woken here when it waits). Never a blocking lock: the queue
  // thread takes the lock back so soon after letting it go that a waiting reader would wait
  // for it step after step.
  while (!workerStores) {
    if (const auto stored = session_.state_.tryWrite(store)) {
      if (!*stored) return false;
      break;
    }
    pipeline.changed.notify_all();
    std::unique_lock guard(pipeline.lock);
    // Tried again after a moment: the holder may be a packet service while the queue thread
    // is in a packet handler.
    pipeline.changed.wait_for(guard, kStoreRetryInterval, [&] {
      return pipeline.storageFailure || pipeline.workerInStep || pipeline.staged.empty();
    });
    if (pipeline.storageFailure) return false;
    workerStores = pipeline.workerInStep || pipeline.staged.empty();
  }
  if (!full) return true;
  // A full batch waits until the queue thread has taken it (when the queue has room).
  std::unique_lock guard(pipeline.lock);
  pipeline.changed.wait(guard, [&] { return pipeline.storageFailure || !pipeline.stagedFull(); });
  return !pipeline.storageFailure;
}

bool LiveCaptureLoop::storeStaged(VNTLNativeLiveSessionState& state, Pipeline& pipeline,
                                  bool endsWorkerStep) {
  // At a step's end, what the reader staged while a batch was being stored is still the queue
  // thread's to store: it goes on until it finds the batch empty.
  for (;;) {
    std::vector<NativePacketRecord> taken;
    {
      std::lock_guard guard(pipeline.lock);
      if (!pipeline.canStore()) {
        if (endsWorkerStep) pipeline.workerInStep = false;
        return true;
      }
      // Only this lock's holders add to the queue, so the room seen here can only grow.
      const auto count =
          std::min(pipeline.staged.size(), kQueuedPacketLimit - pipeline.queued.size());
      const auto first = pipeline.staged.begin();
      const auto last = first + static_cast<std::ptrdiff_t>(count);
      taken.assign(std::make_move_iterator(first), std::make_move_iterator(last));
      pipeline.staged.erase(first, last);
      for (const auto& record : taken) pipeline.stagedBytes -= record.rawBytes.size();
    }
    // Frames read for an earlier run, or after a tear-down, are dropped unnumbered.
    if (!state.tornDown && state.runGeneration == setup_.runGeneration &&
        !storeTaken(state, pipeline, taken)) {
      return false;
    }
    if (!endsWorkerStep) return true;
  }
}

bool LiveCaptureLoop::storeTaken(VNTLNativeLiveSessionState& state, Pipeline& pipeline,
                                 std::vector<NativePacketRecord>& taken) {
  // Numbering and storage: one counter for every loop of the capture. Past a packet-count
  // limit nothing more is numbered: what was read is dropped.
  std::size_t numbered = taken.size();
  if (session_.packetLimit_) {
    const auto left = state.packetNumber > *session_.packetLimit_
                          ? 0
                          : *session_.packetLimit_ - state.packetNumber + 1;
    numbered = static_cast<std::size_t>(std::min<std::uint64_t>(numbered, left));
  }
  for (std::size_t i = 0; i < numbered; ++i) {
    taken[i].identifier = taken[i].packetNumber = state.packetNumber + i;
  }
  auto appended = state.packetStore->appendAll(std::span(taken.data(), numbered));
  std::vector<Pipeline::Queued> stored;
  stored.reserve(appended.count);
  for (std::size_t i = 0; i < appended.count; ++i)
    stored.push_back({taken[i].identifier, state.packetEpoch});
  state.packetNumber += appended.count;
  state.packetsReceived += appended.count;
  {
    std::lock_guard guard(pipeline.lock);
    pipeline.queued.insert(pipeline.queued.end(), stored.begin(), stored.end());
    if (appended.failure) pipeline.noteStorageFailure(std::move(*appended.failure));
  }
  pipeline.changed.notify_all();
  return !appended.failure;
}

void LiveCaptureLoop::makeRows(Pipeline& pipeline) {
  bool brokeRead = false;
  // Rows made and not yet handed over, all of one numbering. A backlog goes out in deliveries
  // of up to kRowsPerDelivery rows; a row with nothing queued behind it goes out at once.
  std::vector<NativeRef<VNTLNativePacketSummaryDescriptor>> made;
  std::uint64_t madeEpoch = 0;
  const auto deliver = [&] {
    if (made.empty()) return;
    auto rows = std::exchange(made, {});
    if (session_.packetHandler) session_.packetHandler(std::move(rows), madeEpoch);
  };
  for (;;) {
    std::optional<Pipeline::Queued> next;
    {
      std::unique_lock guard(pipeline.lock);
      pipeline.changed.wait(guard, [&] {
        return !pipeline.queued.empty() || pipeline.canStore() || pipeline.readerEnd;
      });
      if (!pipeline.queued.empty()) {
        next = pipeline.queued.front();
        pipeline.queued.pop_front();
      } else if (!pipeline.canStore()) {
        break;  // the reader has ended and everything it read has its row
      }
      pipeline.workerInStep = true;
    }
    pipeline.changed.notify_all();
    auto row =
        session_.state_.write([&](VNTLNativeLiveSessionState& state) -> std::optional<ReadyRow> {
          // Nobody wants the rows of a torn-down capture: what waits for them goes unseen.
          if (state.tornDown) {
            dropWaitingPackets(pipeline);
            made.clear();
            return std::nullopt;
          }
          storeStaged(state, pipeline);
          auto ready =
              next ? makeRow(state, pipeline, next->identifier, next->epoch) : std::nullopt;
          storeStaged(state, pipeline, true);
          return ready;
        });
    const bool backlog = [&] {
      std::lock_guard guard(pipeline.lock);
      return !pipeline.queued.empty();
    }();
    if (row) {
      // Health keeps its place among the rows: before a row that gave libwireshark up, right
      // after every 128th.
      if (row->healthDue || (!made.empty() && madeEpoch != next->epoch)) deliver();
      if (row->healthDue) session_.reportHealth();
      madeEpoch = next->epoch;
      made.push_back(std::move(row->row));
      if (row->packetNumber % kHealthReportInterval == 0) {
        deliver();
        session_.reportHealth();
      }
    }
    if (!backlog || made.size() >= kRowsPerDelivery) deliver();
    // The reader may be waiting in a read that nothing else ends.
    if (pipeline.storageFailed.load(std::memory_order_acquire) && !std::exchange(brokeRead, true)) {
      setup_.source->breakLoop();
    }
  }
  deliver();
}

void LiveCaptureLoop::dropWaitingPackets(Pipeline& pipeline) {
  {
    std::lock_guard guard(pipeline.lock);
    pipeline.dropAll();
  }
  pipeline.changed.notify_all();
}

std::optional<LiveCaptureLoop::ReadyRow> LiveCaptureLoop::makeRow(VNTLNativeLiveSessionState& state,
                                                                  Pipeline& pipeline,
                                                                  std::uint64_t identifier,
                                                                  std::uint64_t epoch) {
  // Cleared or restarted since it was numbered: the packet belongs to the old numbering.
  if (state.packetEpoch != epoch) return std::nullopt;
  auto record = state.packetStore->record(identifier);
  if (!record) {
    {
      std::lock_guard guard(pipeline.lock);
      pipeline.noteStorageFailure(std::move(record.error()));
    }
    pipeline.changed.notify_all();
    return std::nullopt;
  }
  ReadyRow ready;
  ready.packetNumber = record->packetNumber;
  auto analysis = PacketAnalyzer(*record).analyzeSummary();
  appendUniqueDNSResolutions(
      state.dnsTCPStreamParser.ingestDNSTCPSegment(analysis, record->timestamp), analysis);
  ready.row = summarizeCapturedPacket(state, *record, analysis, ready.healthDue);
  return ready;
}

NativeRef<VNTLNativePacketSummaryDescriptor> LiveCaptureLoop::summarizeCapturedPacket(
    VNTLNativeLiveSessionState& state, const NativePacketRecord& record, AnalyzedPacket& analysis,
    bool& healthDue) {
  if (auto session = state.dissectionSession) {
    auto observed = session->observePacket(record);
    if (observed) {
      state.packetStore->assignStreamIdentifiers(*observed);
      auto summary = session->summarizePacket(record);
      if (summary) {
        return makePacketSummaryDescriptor(record, std::move(analysis), *summary,
                                           session->streamIdentifier(record.identifier));
      }
      VNTLNativeLiveSession::dropLiveDissectionSession(state, summary.error());
    } else {
      VNTLNativeLiveSession::dropLiveDissectionSession(state, observed.error());
    }
    healthDue = true;
  }
  return session_.fallbackRow(record, std::move(analysis));
}

}  // namespace vantler
