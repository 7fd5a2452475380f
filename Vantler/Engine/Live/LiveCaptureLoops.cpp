// The packet road of a live capture. A loop's reader reads frames from its source, filters them
// and numbers and stores each accepted one; the loop's queue thread then analyses and dissects
// every stored packet, in packet order, and reports its row, the rows of a backlog together. The
// reader never waits for the state lock the queue thread holds across libwireshark: when the lock
// is busy it keeps reading into a small batch that the queue thread stores before it lets the
// lock go.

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

struct VNTLNativeLiveSession::LoopEnd {
  enum class Cause { quiet, sourceEnded } cause = Cause::quiet;
  std::optional<std::string> failure;  // the source's failure text
};

struct VNTLNativeLiveSession::LoopPipeline {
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
  std::optional<LoopEnd> readerEnd;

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

VNTLNativeLiveSession::LoopTurn VNTLNativeLiveSession::nextTurn(const CaptureLoop& loop,
                                                                bool beforeRead) {
  return state_.write([&](VNTLNativeLiveSessionState& state) {
    if (!state.running || state.runGeneration != loop.runGeneration) return LoopTurn::end;
    if (beforeRead && loop.isAttached()) {
      const auto found = state.attachedCaptures.find(loop.key());
      if (found == state.attachedCaptures.end() || found->second.source != loop.source) {
        return LoopTurn::end;
      }
    }
    return state.paused ? LoopTurn::paused : LoopTurn::read;
  });
}

VNTLNativeLiveSession::LoopTurn VNTLNativeLiveSession::readerTurn(const CaptureLoop& loop) const {
  const auto gate = readerGate_.load(std::memory_order_acquire);
  if (!(gate & kReaderGateRunning) || gate >> 2 != loop.runGeneration) return LoopTurn::end;
  if (loop.registered && !loop.registered->load(std::memory_order_acquire)) return LoopTurn::end;
  return gate & kReaderGatePaused ? LoopTurn::paused : LoopTurn::read;
}

void VNTLNativeLiveSession::endLoop(CaptureLoop& loop, const std::optional<std::string>& message) {
  if (loop.isAttached()) finishAttachedStreamCapture(loop.key(), loop.source, message);
}

void VNTLNativeLiveSession::runCaptureLoop(CaptureLoop& loop) {
  const std::int32_t linkType = loop.source->linkLayerType();
  const bool filtersInUserSpace =
      loop.isAttached() ? !loop.source->appliesKernelFilter()
                        : linkType == kPktapLinkType || linkType == kPrivatePktapLinkType;
  if (filtersInUserSpace) {
    loop.userFilter =
        LibpcapUserFilter::make(options_.captureFilterExpression, options_.snapshotLength);
  }
  if (nextTurn(loop, false) == LoopTurn::end) return endLoop(loop, std::nullopt);

  LoopPipeline pipeline;
  std::thread reader([&] {
    auto end = readPackets(loop, pipeline);
    {
      std::lock_guard guard(pipeline.lock);
      pipeline.readerEnd = std::move(end);
    }
    pipeline.changed.notify_all();
  });
  makeRows(loop, pipeline);
  reader.join();
  // A tear-down from this loop's own thread (its row handler let the last owner go) could not
  // wait for the reader: the source is closed here, after it, and nothing is reported.
  if (state_.read(&VNTLNativeLiveSessionState::tornDown)) {
    return loop.source->close();
  }
  finishLoop(loop, *pipeline.readerEnd, pipeline.storageFailure);
}

void VNTLNativeLiveSession::finishLoop(CaptureLoop& loop, const LoopEnd& end,
                                       const std::optional<NativeBridgeError>& storageFailure) {
  if (storageFailure) {
    return fail("Live packet storage failed: " + storageFailure->localizedDescription, loop.handle);
  }
  // A stop, detach or failure elsewhere breaks the read; only an end of its own is news.
  if (end.cause == LoopEnd::Cause::quiet || nextTurn(loop, false) == LoopTurn::end) {
    return endLoop(loop, std::nullopt);
  }
  if (loop.isAttached()) {
    return endLoop(loop, end.failure ? loop.key() + " stopped capturing: " + *end.failure
                                     : loop.key() + " stopped capturing.");
  }
  fail(end.failure ? "libpcap stopped reading packets: " + *end.failure
                   : "libpcap ended capture unexpectedly.",
       loop.handle);
}

VNTLNativeLiveSession::LoopEnd VNTLNativeLiveSession::readPackets(CaptureLoop& loop,
                                                                  LoopPipeline& pipeline) {
  for (;;) {
    if (pipeline.storageFailed.load(std::memory_order_acquire)) return {};
    switch (readerTurn(loop)) {
      case LoopTurn::end:
        return {};
      case LoopTurn::paused:
        // Nothing is read while paused: the kernel buffer absorbs or drops the traffic.
        std::this_thread::sleep_for(kPausedPollInterval);
        break;
      case LoopTurn::read: {
        auto read = loop.source->nextPacket();
        if (auto* packet = std::get_if<LibpcapPacketReadResult::Packet>(&read.value)) {
          auto record = makeRecord(loop, std::move(*packet));
          if (record && !stagePacket(loop, pipeline, std::move(*record))) return {};
          break;
        }
        if (read.isTimeout()) break;
        const auto* failure = std::get_if<LibpcapPacketReadResult::Failure>(&read.value);
        return {LoopEnd::Cause::sourceEnded,
                failure ? std::optional<std::string>(failure->message) : std::nullopt};
      }
    }
  }
}

std::optional<NativePacketRecord> VNTLNativeLiveSession::makeRecord(
    CaptureLoop& loop, LibpcapPacketReadResult::Packet&& packet) {
  auto frame = makeLiveCaptureFrame(std::move(packet.bytes), packet.header.len,
                                    loop.source->linkLayerType());
  if (loop.userFilter &&
      !loop.userFilter->accepts(frame.bytes, frame.originalLength, frame.linkLayerType)) {
    return std::nullopt;
  }

  NativePacketRecord record;
  record.timestamp = captureTime(packet.header.ts);
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(frame.bytes));
  record.rawBytes = SharedBytes::slice(bytes, *bytes);
  record.originalLength = frame.originalLength;
  record.linkLayerType = frame.linkLayerType;
  record.interfaceIdentifier = loop.recordedIdentifier;
  record.interfaceName = loop.interfaceName;
  if (frame.header) {
    if (frame.header->deviceInterfaceName) {
      record.interfaceDescription = "iOS device " + *frame.header->deviceInterfaceName;
    }
    if (frame.header->flags & 0x1) {
      record.packetFlags = 1;
    } else if (frame.header->flags & 0x2) {
      record.packetFlags = 2;
    }
    record.remoteCapture = loop.remoteMetadata.remoteMetadataForHeader(*frame.header);
  }
  return record;
}

bool VNTLNativeLiveSession::stagePacket(CaptureLoop& loop, LoopPipeline& pipeline,
                                        NativePacketRecord record) {
  const auto store = [&](VNTLNativeLiveSessionState& state) {
    return storeStaged(state, loop, pipeline);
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
    if (const auto stored = state_.tryWrite(store)) {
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

bool VNTLNativeLiveSession::storeStaged(VNTLNativeLiveSessionState& state, const CaptureLoop& loop,
                                        LoopPipeline& pipeline, bool endsWorkerStep) {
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
    if (!state.tornDown && state.runGeneration == loop.runGeneration &&
        !storeTaken(state, pipeline, taken)) {
      return false;
    }
    if (!endsWorkerStep) return true;
  }
}

bool VNTLNativeLiveSession::storeTaken(VNTLNativeLiveSessionState& state, LoopPipeline& pipeline,
                                       std::vector<NativePacketRecord>& taken) {
  // Numbering and storage: one counter for every loop of the capture. Past a packet-count
  // limit nothing more is numbered: what was read is dropped.
  std::size_t numbered = taken.size();
  if (packetLimit_) {
    const auto left = state.packetNumber > *packetLimit_ ? 0 : *packetLimit_ - state.packetNumber + 1;
    numbered = static_cast<std::size_t>(std::min<std::uint64_t>(numbered, left));
  }
  for (std::size_t i = 0; i < numbered; ++i) {
    taken[i].identifier = taken[i].packetNumber = state.packetNumber + i;
  }
  auto appended = state.packetStore->appendAll(std::span(taken.data(), numbered));
  std::vector<LoopPipeline::Queued> stored;
  stored.reserve(appended.count);
  for (std::size_t i = 0; i < appended.count; ++i) stored.push_back({taken[i].identifier, state.packetEpoch});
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

void VNTLNativeLiveSession::makeRows(CaptureLoop& loop, LoopPipeline& pipeline) {
  bool brokeRead = false;
  // Rows made and not yet handed over, all of one numbering. A backlog goes out in deliveries
  // of up to kRowsPerDelivery rows; a row with nothing queued behind it goes out at once.
  std::vector<NativeRef<VNTLNativePacketSummaryDescriptor>> made;
  std::uint64_t madeEpoch = 0;
  const auto deliver = [&] {
    if (made.empty()) return;
    auto rows = std::exchange(made, {});
    if (packetHandler) packetHandler(std::move(rows), madeEpoch);
  };
  for (;;) {
    std::optional<LoopPipeline::Queued> next;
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
    auto row = state_.write([&](VNTLNativeLiveSessionState& state) -> std::optional<ReadyRow> {
      // Nobody wants the rows of a torn-down capture: what waits for them goes unseen.
      if (state.tornDown) {
        dropWaitingPackets(pipeline);
        made.clear();
        return std::nullopt;
      }
      storeStaged(state, loop, pipeline);
      auto ready = next ? makeRow(state, pipeline, next->identifier, next->epoch) : std::nullopt;
      storeStaged(state, loop, pipeline, true);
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
      if (row->healthDue) reportHealth();
      madeEpoch = next->epoch;
      made.push_back(std::move(row->row));
      if (row->packetNumber % kHealthReportInterval == 0) {
        deliver();
        reportHealth();
      }
    }
    if (!backlog || made.size() >= kRowsPerDelivery) deliver();
    // The reader may be waiting in a read that nothing else ends.
    if (pipeline.storageFailed.load(std::memory_order_acquire) && !std::exchange(brokeRead, true)) {
      loop.source->breakLoop();
    }
  }
  deliver();
}

void VNTLNativeLiveSession::dropWaitingPackets(LoopPipeline& pipeline) {
  {
    std::lock_guard guard(pipeline.lock);
    pipeline.dropAll();
  }
  pipeline.changed.notify_all();
}

std::optional<VNTLNativeLiveSession::ReadyRow> VNTLNativeLiveSession::makeRow(
    VNTLNativeLiveSessionState& state, LoopPipeline& pipeline, std::uint64_t identifier,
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

NativeRef<VNTLNativePacketSummaryDescriptor> VNTLNativeLiveSession::summarizeCapturedPacket(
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
      dropLiveDissectionSession(state, summary.error());
    } else {
      dropLiveDissectionSession(state, observed.error());
    }
    healthDue = true;
  }
  return fallbackRow(record, std::move(analysis));
}

NativeRef<VNTLNativePacketSummaryDescriptor> VNTLNativeLiveSession::fallbackRow(
    const NativePacketRecord& record, std::optional<AnalyzedPacket> analysis) const {
  return makeFallbackPacketDescriptors(record, disablesWireshark_, std::move(analysis), false,
                                       std::string(wiresharkUnavailableReason), printLogLine)
      .summary;
}

void VNTLNativeLiveSession::dropLiveDissectionSession(VNTLNativeLiveSessionState& state,
                                                      const NativeBridgeError& error) {
  const auto mapped = coreErrorFromBridgeError(error, NetloomCoreError::Code::unavailableFeature);
  state.dissectionSession.reset();
  state.hadWorkingDissectionSession = false;
  state.statusMessage =
      "Wireshark details are unavailable; capture continues with the built-in dissector. " +
      mapped.message;
}

}  // namespace vantler
