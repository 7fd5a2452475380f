// A 1,000,000-packet capture replayed at full speed into a veth pair (made here, in a network
// namespace of its own) while our native live capture and dumpcap both listen on the host end
// with the same filter, buffer and snapshot length. Reports what each stored and dropped, our CPU
// time and memory per stored packet, and dumpcap's CPU time per packet beside it. Needs
// CAP_NET_ADMIN; the capture file lives in a temporary folder removed at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <tuple>

#include "LiveReplaySupport.hpp"
#include "Vantler/Engine/Live/VNTLNativeLiveSession.hpp"

namespace {

using namespace vantler;
using namespace netloom::bench;

std::optional<LiveReplay> replay;

void BM_LiveReplayBesideDumpcap(benchmark::State& state) {
  if (!replay) {
    state.SkipWithError("no veth pair in a namespace (needs CAP_NET_ADMIN)");
    for (auto _ : state) {
    }
    return;
  }
  const std::string filter = replay->captureFilter();
  for (auto _ : state) {
    auto dumpcap = DumpcapBeside::start(*replay);
    if (!dumpcap) {
      state.SkipWithError("dumpcap did not start");
      break;
    }
    const VNTLNativeCaptureOptionsDescriptor options{
        false,  kReplaySnapshotLength, kReplayBufferMebibytes * 1024 * 1024, kReplayReadTimeoutMilliseconds,
        filter, "manual", 0, "disabled", std::nullopt, std::nullopt, std::nullopt, 0, 0};
    auto session = VNTLNativeLiveSession::make(replay->veth().hostInterface(), options, false);
    std::atomic<std::uint64_t> rows = 0;
    session->packetHandler = [&rows](auto delivered, std::uint64_t) {
      rows.fetch_add(delivered.size(), std::memory_order_relaxed);
    };
    if (!session->start()) {
      state.SkipWithError("the live capture did not start");
      break;
    }
    // From here on: what the packets cost, not libwireshark's start-up or a session's own.
    const long rssBefore = residentKilobytes();
    const double cpuBefore = processCpuSeconds();
    const auto started = std::chrono::steady_clock::now();
    const auto replayerUsage = replay->replayAndWait();
    if (!replayerUsage) {
      state.SkipWithError("the replay did not run");
      break;
    }
    const double replaySeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Packets stored but still waiting for their rows, sampled at the end of the replay and on
    // every step of the wait below.
    std::uint64_t peakWaiting = 0;
    const auto sampleWaiting = [&] {
      const auto reported = rows.load();
      const auto stored = session->withState([](VNTLNativeLiveSessionState& s) { return s.packetStore->count(); });
      peakWaiting = std::max<std::uint64_t>(peakWaiting, stored - std::min<std::uint64_t>(stored, reported));
      return reported;
    };
    sampleWaiting();
    waitUntilSettled(sampleWaiting, [] { return false; });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const long rssAfter = residentKilobytes();
    session->stop();
    const double cpu = processCpuSeconds() - cpuBefore;
    const auto [stored, drops, interfaceDrops] = session->withState([](VNTLNativeLiveSessionState& s) {
      return std::tuple{s.packetStore->count(), s.packetsDropped, s.packetsDroppedByInterface};
    });
    session->tearDown();
    const auto oracle = dumpcap->finish(*replayerUsage);

    state.SetIterationTime(seconds);
    state.counters["sent"] = static_cast<double>(kReplayPacketCount);
    state.counters["replay_seconds"] = replaySeconds;
    state.counters["ours_peak_packets_waiting_for_rows"] = static_cast<double>(peakWaiting);
    state.counters["ours_stored"] = static_cast<double>(stored);
    state.counters["ours_dropped"] = static_cast<double>(drops + interfaceDrops);
    state.counters["ours_cpu_ns_per_stored_packet"] = stored ? cpu * 1e9 / static_cast<double>(stored) : 0;
    state.counters["ours_rss_bytes_per_stored_packet"] =
        stored ? static_cast<double>(rssAfter - rssBefore) * 1024 / static_cast<double>(stored) : 0;
    if (oracle) {
      state.counters["dumpcap_stored"] = oracle->stored;
      state.counters["dumpcap_dropped"] = oracle->dropped;
      state.counters["dumpcap_cpu_ns_per_stored_packet"] = oracle->cpuNanosecondsPerStoredPacket;
    }
  }
}
BENCHMARK(BM_LiveReplayBesideDumpcap)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) { return runWithLiveReplay(argc, argv, "netloom-live-replay", replay); }
