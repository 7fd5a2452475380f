// A display filter over a capture of more than 100,000 packets through the bridge (first pass,
// activation, one evaluation per packet), beside `tshark -2 -n -Y` on the same file in the same
// run; and the time to inspect one random frame of that capture, as median and 99th percentile.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "bench/Dissection/LargeCapture.hpp"

namespace {

using namespace netloom::bench;

constexpr const char* kExpression =
    "http.request or dns.qry.name contains \"netloom\" or tcp.flags.fin == 1";

const std::string& directory() {
  static const std::string path = configurationDirectory();
  return path;
}

void BM_BridgeDisplayFilter(benchmark::State& state) {
  const LargeCapture& large = capture();
  const double cpuBefore = cpuSeconds(RUSAGE_SELF);
  std::size_t matched = 0;
  for (auto _ : state) {
    NetloomWiresharkSession* session =
        NetloomWiresharkSessionCreate(false, false, directory().c_str());
    observeAll(session, large);
    NetloomDisplayFilterValidationResultDestroy(
        NetloomWiresharkSessionActivateDisplayFilter(session, kExpression, 1));
    matched = 0;
    std::uint64_t id = 0;
    for (const Packet& packet : large.packets) {
      const auto context = contextFor(packet, ++id, large.linkType);
      NetloomDisplayFilterMatchResult* match =
          NetloomWiresharkSessionEvaluateDisplayFilter(session, &context, 1);
      matched += match != nullptr && match->evaluated && match->matched;
      NetloomDisplayFilterMatchResultDestroy(match);
    }
    NetloomWiresharkSessionDestroy(session);
  }
  state.counters["packets"] = static_cast<double>(large.packets.size());
  state.counters["matched"] = static_cast<double>(matched);
  // CPU time per run: on a shared machine it compares better than wall time.
  state.counters["cpu_s"] =
      (cpuSeconds(RUSAGE_SELF) - cpuBefore) / static_cast<double>(state.iterations());
}

void BM_TsharkDisplayFilter(benchmark::State& state) {
  const LargeCapture& large = capture();
  const std::string command = "HOME=/nonexistent tshark -2 -n -Y '" + std::string(kExpression) +
                              "' -r '" + large.path + "' >/dev/null 2>&1";
  const double cpuBefore = cpuSeconds(RUSAGE_CHILDREN);
  for (auto _ : state) benchmark::DoNotOptimize(std::system(command.c_str()));
  state.counters["packets"] = static_cast<double>(large.packets.size());
  state.counters["cpu_s"] =
      (cpuSeconds(RUSAGE_CHILDREN) - cpuBefore) / static_cast<double>(state.iterations());
  // Outside the timing: how many frames tshark shows, to hold beside the bridge's count.
  std::size_t matched = 0;
  const std::string count = "HOME=/nonexistent tshark -2 -n -Y '" + std::string(kExpression) +
                            "' -r '" + large.path + "' -T fields -e frame.number 2>/dev/null";
  if (FILE* pipe = popen(count.c_str(), "r")) {
    for (int c = std::fgetc(pipe); c != EOF; c = std::fgetc(pipe)) matched += c == '\n';
    pclose(pipe);
  }
  state.counters["matched"] = static_cast<double>(matched);
}

// Each iteration inspects one frame picked at random; the counters give the spread.
void BM_BridgeInspectRandomFrame(benchmark::State& state) {
  const LargeCapture& large = capture();
  NetloomWiresharkSession* session =
      NetloomWiresharkSessionCreate(false, false, directory().c_str());
  observeAll(session, large);
  std::mt19937_64 random(20261212);
  std::uniform_int_distribution<std::size_t> pick(0, large.packets.size() - 1);
  std::vector<double> milliseconds;
  std::size_t nodes = 0;
  for (auto _ : state) {
    const std::size_t index = pick(random);
    const auto context = contextFor(large.packets[index], index + 1, large.linkType);
    const auto start = std::chrono::steady_clock::now();
    NetloomWiresharkInspectionResult* result =
        NetloomWiresharkSessionInspectPacket(session, &context);
    const auto end = std::chrono::steady_clock::now();
    nodes += result != nullptr && result->ok ? result->detailNodeCount : 0;
    NetloomWiresharkInspectionResultDestroy(result);
    milliseconds.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  NetloomWiresharkSessionDestroy(session);
  std::sort(milliseconds.begin(), milliseconds.end());
  const auto at = [&](double fraction) {
    return milliseconds[static_cast<std::size_t>(fraction * (milliseconds.size() - 1))];
  };
  state.counters["median_ms"] = at(0.5);
  state.counters["p99_ms"] = at(0.99);
  state.counters["top_level_nodes"] = static_cast<double>(nodes) / milliseconds.size();
}

}  // namespace

BENCHMARK(BM_BridgeDisplayFilter)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_TsharkDisplayFilter)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_BridgeInspectRandomFrame)->Unit(benchmark::kMicrosecond)->Iterations(2000);
