// The host's live capture under a 1,000,000-packet replay at full speed into a veth pair (made
// here, in a network namespace of its own), with dumpcap listening beside it on the host end with
// the same filter, buffer and snapshot length. The capture is driven as a host drives it: the
// core makes the session, an event handler keeps every delivered row in the host's packet list
// and applies the re-analysis updates to it, and start, stop and the health snapshot go through
// the session's own operations. Batching and re-analysis run as they always do for delivered
// rows.
//
// Reports rows delivered and their rate while they arrived, stored and dropped packets of ours
// (libpcap's counts through health) beside dumpcap's, our CPU per stored packet (the process's,
// less what the host's event handler took, which is reported beside it), and the engine's memory
// per stored packet: resident growth less the heap the host's rows take. A second
// benchmark parts the engine's figure: the live store's index per entry and a bare live
// libwireshark session observing and summarising packets, as the capture loop does.
// Needs CAP_NET_ADMIN for the first; the capture file lives in a temporary folder removed at
// the end.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "LiveReplaySupport.hpp"
#include "Vantler/Dissection/WiresharkCriticalExceptionLogger.hpp"
#include "Vantler/Dissection/WiresharkEpanSession.hpp"
#include "Vantler/Engine/Live/NativeLivePacketDiskStore.hpp"
#include "Vantler/Engine/NativeNetloomCore.hpp"

namespace {

using namespace vantler;
using namespace netloom::bench;
using Clock = std::chrono::steady_clock;

std::optional<LiveReplay> replay;

template <class T, class Call>
CoreResult<T> wait(Call call) {
  std::promise<CoreResult<T>> promise;
  call([&](CoreResult<T> result) { promise.set_value(std::move(result)); });
  return promise.get_future().get();
}

// What a host keeps of a live capture: its packet list, with the updates applied, and the last
// health it was told.
class Host {
 public:
  // Runs on the session's queue; the time it takes is the host's, not the session's.
  PacketIngestEventHandler handler() {
    return [this](PacketIngestEventResult event) {
      const auto started = threadCpuNanoseconds();
      {
        auto received = std::move(event);
        if (received) receive(std::move(*received));
      }
      cpuNanoseconds_.fetch_add(threadCpuNanoseconds() - started, std::memory_order_relaxed);
    };
  }
  double cpuSeconds() const { return static_cast<double>(cpuNanoseconds_.load()) / 1e9; }

  struct Tally {
    std::uint64_t rowsDelivered = 0;
    std::uint64_t updatesApplied = 0;
    // Rows carry the packet numbers, which count the packets stored.
    std::uint64_t highestRowID = 0;
    std::uint64_t storedAsLastReported = 0;
    double deliverySeconds = 0;  // from the first row to the last
  };
  Tally tally() {
    std::lock_guard guard(lock_);
    auto tally = tally_;
    if (firstRow_) tally.deliverySeconds = std::chrono::duration<double>(lastRow_ - *firstRow_).count();
    return tally;
  }
  // Gives the list up; the heap it held.
  std::uint64_t releaseRows() {
    std::lock_guard guard(lock_);
    const auto withRows = heapBytesInUse();
    std::deque<PacketSummary>().swap(rows_);
    const auto withoutRows = heapBytesInUse();
    keepsRows_ = false;
    return withRows > withoutRows ? withRows - withoutRows : 0;
  }

 private:
  void receive(PacketIngestEvent event) {
    std::lock_guard guard(lock_);
    if (auto* batch = std::get_if<PacketIngestEvent::PacketBatch>(&event.payload)) {
      const auto now = Clock::now();
      if (!firstRow_) firstRow_ = now;
      lastRow_ = now;
      tally_.rowsDelivered += batch->summaries.size();
      for (const auto& row : batch->summaries) tally_.highestRowID = std::max(tally_.highestRowID, row.id());
      if (keepsRows_) std::copy(batch->summaries.begin(), batch->summaries.end(), std::back_inserter(rows_));
    } else if (auto* updates = std::get_if<PacketIngestEvent::PacketSummaryUpdates>(&event.payload)) {
      for (auto& update : updates->updates) {
        const auto row = std::lower_bound(rows_.begin(), rows_.end(), update.packetID,
                                          [](const PacketSummary& r, std::uint64_t id) { return r.id() < id; });
        if (row == rows_.end() || row->id() != update.packetID) continue;
        *row = withTexts(*row, std::move(update.protocolSummary), std::move(update.infoSummary));
        ++tally_.updatesApplied;
      }
    } else if (auto* health = std::get_if<PacketIngestEvent::HealthChanged>(&event.payload)) {
      tally_.storedAsLastReported = health->snapshot.packetsReceived;
    }
  }

  static std::uint64_t threadCpuNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000 + static_cast<std::uint64_t>(now.tv_nsec);
  }

  std::atomic<std::uint64_t> cpuNanoseconds_ = 0;

  // Rows are read-only: the host makes the updated row anew.
  static PacketSummary withTexts(const PacketSummary& r, std::optional<std::string> protocol,
                                 std::string info) {
    return PacketSummary({.id = r.id(),
                          .packetNumber = r.packetNumber(),
                          .timestamp = r.timestamp(),
                          .source = r.source(),
                          .interfaceID = r.interfaceID(),
                          .transportHint = r.transportHint(),
                          .protocolSummary = std::move(protocol),
                          .endpoints = r.endpoints(),
                          .originalLength = r.originalLength(),
                          .capturedLength = r.capturedLength(),
                          .streamID = r.streamID(),
                          .followStreamID = r.followStreamID(),
                          .direction = r.direction(),
                          .tcpFlags = r.tcpFlags(),
                          .tcpPayloadLength = r.tcpPayloadLength(),
                          .infoSummary = std::move(info),
                          .layers = r.layers(),
                          .decodeStatus = r.decodeStatus(),
                          .captureMetadata = r.captureMetadata(),
                          .sniDomainName = r.sniDomainName(),
                          .dnsDomainName = r.dnsDomainName(),
                          .dnsResolutions = r.dnsResolutions(),
                          .client = r.client(),
                          .textStyle = r.textStyle(),
                          .customComment = r.customComment()});
  }

  std::mutex lock_;
  // In delivery order, which is identifier order; a deque, so that no capacity is held unused.
  std::deque<PacketSummary> rows_;
  bool keepsRows_ = true;
  Tally tally_;
  std::optional<Clock::time_point> firstRow_;
  Clock::time_point lastRow_;
};

// The options dumpcap runs with beside the session, on the replay's own traffic.
CaptureOptions replayCaptureOptions() {
  auto options = CaptureOptions::defaults(std::nullopt);
  options.promiscuousMode = false;
  options.snapshotLength = kReplaySnapshotLength;
  options.kernelBufferSizeBytes = kReplayBufferMebibytes * 1024 * 1024;
  options.readTimeoutMilliseconds = kReplayReadTimeoutMilliseconds;
  options.captureFilterExpression = replay->captureFilter();
  return options;
}

void BM_LiveSessionReplayBesideDumpcap(benchmark::State& state) {
  if (!replay) {
    state.SkipWithError("no veth pair in a namespace (needs CAP_NET_ADMIN)");
    for (auto _ : state) {
    }
    return;
  }
  for (auto _ : state) {
    auto dumpcap = DumpcapBeside::start(*replay);
    if (!dumpcap) {
      state.SkipWithError("dumpcap did not start");
      break;
    }
    // Made before the session, so that it outlives every event the session's queue delivers.
    Host host;
    const auto core = NativeNetloomCore::create();
    const auto options = replayCaptureOptions();
    auto made = wait<std::shared_ptr<LiveCaptureSessionProviding>>([&](auto done) {
      core->makeLiveCaptureSession(replay->veth().hostInterface(), options, std::move(done));
    });
    if (!made) {
      state.SkipWithError(("no live session: " + made.error().message).c_str());
      break;
    }
    const auto session = *made;
    session->setEventHandler(host.handler());

    if (auto started = wait<void>([&](auto done) { session->start(std::move(done)); }); !started) {
      state.SkipWithError(("the live capture did not start: " + started.error().message).c_str());
      break;
    }
    // From here on: what the packets cost, not what a session costs once.
    const long rssBefore = residentKilobytes();
    const auto heapBefore = heapBytesInUse();
    const double cpuBefore = processCpuSeconds();
    const auto replayerUsage = replay->replayAndWait();
    if (!replayerUsage) {
      state.SkipWithError("the replay did not run");
      break;
    }
    std::uint64_t storedBefore = ~0ULL;
    waitUntilSettled([&] { return host.tally().rowsDelivered; },
                     [&] {
                       // Every packet stored has its row, and no more are being stored.
                       const auto now = host.tally();
                       const auto stored = now.storedAsLastReported;
                       const bool complete = stored == storedBefore && now.rowsDelivered >= stored;
                       storedBefore = stored;
                       return complete;
                     });
    const long rssAfter = residentKilobytes();
    const auto heapAfter = heapBytesInUse();

    (void)wait<void>([&](auto done) { session->stop(std::move(done)); });
    const double cpu = processCpuSeconds() - cpuBefore;
    const double hostCpu = host.cpuSeconds();
    const auto health = wait<CaptureHealthSnapshot>([&](auto done) {
      session->healthSnapshot([done = std::move(done)](CaptureHealthSnapshot s) mutable { done(std::move(s)); });
    });
    const auto oracle = dumpcap->finish(*replayerUsage);
    // After the stop, as a host that keeps its list would: what the stop cleans up is the
    // engine's alone.
    const auto rowsHeap = host.releaseRows();

    const auto tally = host.tally();
    // libpcap's received count replaces the stored count at the stop.
    const auto stored = static_cast<double>(tally.highestRowID);
    const auto rows = static_cast<double>(tally.rowsDelivered);
    const double perStored = stored > 0 ? 1 / stored : 0;
    const double engineResident = static_cast<double>(rssAfter - rssBefore) * 1024 - static_cast<double>(rowsHeap);
    state.SetIterationTime(tally.deliverySeconds);
    state.counters["sent"] = static_cast<double>(kReplayPacketCount);
    state.counters["ours_stored"] = stored;
    state.counters["ours_received_by_libpcap"] = static_cast<double>(health->packetsReceived);
    state.counters["ours_dropped"] =
        static_cast<double>(health->packetsDropped + health->packetsDroppedByInterface);
    state.counters["rows_delivered"] = rows;
    state.counters["rows_per_second"] = tally.deliverySeconds > 0 ? rows / tally.deliverySeconds : 0;
    state.counters["rows_updated"] = static_cast<double>(tally.updatesApplied);
    state.counters["ours_cpu_ns_per_stored_packet"] = (cpu - hostCpu) * 1e9 * perStored;
    state.counters["host_cpu_ns_per_row"] = rows > 0 ? hostCpu * 1e9 / rows : 0;
    state.counters["process_cpu_ns_per_stored_packet"] = cpu * 1e9 * perStored;
    state.counters["engine_rss_bytes_per_stored_packet"] = engineResident * perStored;
    state.counters["engine_heap_bytes_per_stored_packet"] =
        (static_cast<double>(heapAfter) - static_cast<double>(heapBefore) - static_cast<double>(rowsHeap)) *
        perStored;
    state.counters["host_row_heap_bytes_per_row"] = rows > 0 ? static_cast<double>(rowsHeap) / rows : 0;
    state.counters["load_average"] = loadAverage();
    if (oracle) {
      state.counters["dumpcap_stored"] = oracle->stored;
      state.counters["dumpcap_dropped"] = oracle->dropped;
      state.counters["dumpcap_cpu_ns_per_stored_packet"] = oracle->cpuNanosecondsPerStoredPacket;
    }
  }
}
BENCHMARK(BM_LiveSessionReplayBesideDumpcap)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// A host lets go of a running capture in the middle of the replay, with a backlog of rows still
// to make, and starts another capture half a second later. Reports how long the release held the
// host's thread (the read time-out is kReplayReadTimeoutMilliseconds), the rows the released
// capture still delivered afterwards (already made before it), and whether the next capture's
// rows come from libwireshark. The replay runs once per process: run this one alone
// (--benchmark_filter=Release).
void BM_LiveSessionReleaseUnderFlood(benchmark::State& state) {
  if (!replay) {
    state.SkipWithError("no veth pair in a namespace (needs CAP_NET_ADMIN)");
    for (auto _ : state) {
    }
    return;
  }
  for (auto _ : state) {
    Host released;
    Host next;
    const auto core = NativeNetloomCore::create();
    const auto options = replayCaptureOptions();
    const auto make = [&](Host& host) -> std::shared_ptr<LiveCaptureSessionProviding> {
      auto made = wait<std::shared_ptr<LiveCaptureSessionProviding>>([&](auto done) {
        core->makeLiveCaptureSession(replay->veth().hostInterface(), options, std::move(done));
      });
      if (!made) return nullptr;
      (*made)->setEventHandler(host.handler());
      if (!wait<void>([&](auto done) { (*made)->start(std::move(done)); })) return nullptr;
      return *made;
    };
    auto first = make(released);
    if (!first) {
      state.SkipWithError("the first capture did not start");
      break;
    }
    std::optional<rusage> replayerUsage;
    std::thread replayer([&] { replayerUsage = replay->replayAndWait(); });
    // Rows lag the reader under the flood: by now thousands of stored packets wait for theirs.
    // Without the flood (the replay already ran in this process) the rows never come.
    const auto flooding = Clock::now();
    while (released.tally().rowsDelivered < 20'000 && Clock::now() - flooding < std::chrono::seconds(60))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (released.tally().rowsDelivered < 20'000) {
      replayer.join();
      state.SkipWithError("no flood reached the capture (run this benchmark alone)");
      break;
    }
    const auto releasing = Clock::now();
    first.reset();
    const double releaseSeconds = std::chrono::duration<double>(Clock::now() - releasing).count();
    const auto rowsAtRelease = released.tally().rowsDelivered;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto second = make(next);
    if (!second) {
      replayer.join();
      state.SkipWithError("the next capture did not start");
      break;
    }
    replayer.join();
    waitUntilSettled([&] { return next.tally().rowsDelivered; }, [] { return false; });
    const auto health = wait<CaptureHealthSnapshot>([&](auto done) {
      second->healthSnapshot([done = std::move(done)](CaptureHealthSnapshot s) mutable { done(std::move(s)); });
    });
    (void)wait<void>([&](auto done) { second->stop(std::move(done)); });
    state.SetIterationTime(releaseSeconds);
    state.counters["release_ms"] = releaseSeconds * 1000;
    state.counters["read_timeout_ms"] = static_cast<double>(kReplayReadTimeoutMilliseconds);
    state.counters["rows_before_release"] = static_cast<double>(rowsAtRelease);
    state.counters["rows_after_release"] = static_cast<double>(released.tally().rowsDelivered - rowsAtRelease);
    state.counters["next_rows"] = static_cast<double>(next.tally().rowsDelivered);
    state.counters["next_rows_from_libwireshark"] = health && !health->statusMessage ? 1 : 0;
    state.counters["load_average"] = loadAverage();
  }
}
BENCHMARK(BM_LiveSessionReleaseUnderFlood)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The parts of the engine's figure that grow with every stored packet, each measured alone over
// the replay's frames.
constexpr std::size_t kPartsPacketCount = 200'000;

NativePacketRecord replayRecord(std::size_t index, const SharedText& interface) {
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(replayFrame(index, "10.213.9.2", "10.213.9.1"));
  NativePacketRecord record;
  record.identifier = record.packetNumber = index + 1;
  record.timestamp = Date{1'700'000'000.0 + static_cast<double>(index) / 1000};
  record.rawBytes = SharedBytes::slice(bytes, *bytes);
  record.originalLength = static_cast<std::int64_t>(bytes->size());
  record.linkLayerType = 1;
  record.interfaceIdentifier = interface;
  record.interfaceName = interface;
  return record;
}

void BM_EngineMemoryPerStoredPacketParts(benchmark::State& state) {
  const SharedText interface(std::string("nlh"));
  for (auto _ : state) {
    {
      NativeLivePacketDiskStore store;
      const auto before = heapBytesInUse();
      for (std::size_t i = 0; i < kPartsPacketCount; ++i) {
        if (!store.append(replayRecord(i, interface))) {
          state.SkipWithError("the store refused a packet");
          return;
        }
      }
      state.counters["store_index_bytes_per_packet"] =
          static_cast<double>(heapBytesInUse() - before) / kPartsPacketCount;
    }
    auto session = WiresharkEpanSession::create(false, WiresharkEpanSessionKind::liveCapture,
                                                sharedCriticalExceptionLogger());
    if (!session) {
      state.SkipWithError("no libwireshark session");
      return;
    }
    // Its first packet sets up what every session has once.
    (void)(*session)->observePacket(replayRecord(0, interface));
    const auto before = heapBytesInUse();
    for (std::size_t i = 1; i <= kPartsPacketCount; ++i) {
      const auto record = replayRecord(i, interface);
      if (!(*session)->observePacket(record) || !(*session)->summarizePacket(record)) {
        state.SkipWithError("libwireshark refused a packet");
        return;
      }
    }
    state.counters["wireshark_session_bytes_per_packet"] =
        static_cast<double>(heapBytesInUse() - before) / kPartsPacketCount;
  }
  state.counters["store_entry_size"] = sizeof(NativeLivePacketDiskEntry);
}
BENCHMARK(BM_EngineMemoryPerStoredPacketParts)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) { return runWithLiveReplay(argc, argv, "netloom-live-session-replay", replay); }
