// Two-pass summaries of a capture of more than 100,000 packets through the bridge, beside
// `tshark -2 -n -r` on the same file in the same run.

#include <cstdlib>

#include "bench/Dissection/LargeCapture.hpp"

namespace {

using namespace netloom::bench;

void BM_BridgeTwoPassSummaries(benchmark::State& state) {
  const LargeCapture& large = capture();
  static const std::string directory = configurationDirectory();
  const double cpuBefore = cpuSeconds(RUSAGE_SELF);
  for (auto _ : state) {
    NetloomWiresharkSession* session =
        NetloomWiresharkSessionCreate(false, false, directory.c_str());
    observeAll(session, large);
    std::uint64_t id = 0;
    std::size_t summarised = 0;
    for (const Packet& packet : large.packets) {
      const auto context = contextFor(packet, ++id, large.linkType);
      NetloomWiresharkSummaryResult* summary =
          NetloomWiresharkSessionSummarizePacket(session, &context);
      summarised += summary != nullptr && summary->ok;
      NetloomWiresharkSummaryResultDestroy(summary);
    }
    benchmark::DoNotOptimize(summarised);
    NetloomWiresharkSessionDestroy(session);
  }
  state.counters["packets"] = static_cast<double>(large.packets.size());
  // CPU time per run: on a shared machine it compares better than wall time.
  state.counters["cpu_s"] =
      (cpuSeconds(RUSAGE_SELF) - cpuBefore) / static_cast<double>(state.iterations());
}

void BM_TsharkTwoPass(benchmark::State& state) {
  const LargeCapture& large = capture();
  const std::string command =
      "HOME=/nonexistent tshark -2 -n -r '" + large.path + "' >/dev/null 2>&1";
  const double cpuBefore = cpuSeconds(RUSAGE_CHILDREN);
  for (auto _ : state) benchmark::DoNotOptimize(std::system(command.c_str()));
  state.counters["packets"] = static_cast<double>(large.packets.size());
  state.counters["cpu_s"] =
      (cpuSeconds(RUSAGE_CHILDREN) - cpuBefore) / static_cast<double>(state.iterations());
}

}  // namespace

BENCHMARK(BM_BridgeTwoPassSummaries)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_TsharkTwoPass)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_MAIN();
