// Analyzer throughput on a mixed capture of at least 100,000 packets, beside a plain libpcap
// read-and-count loop over the same file in the same run. The mix is the real Ethernet fixtures
// (veth: ARP, NDP, pings, an HTTP transfer in 1514-byte frames, UDP; loopback: HTTP over IPv4
// and IPv6, pings, UDP) repeated into a temporary file.

#include <pcap/pcap.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Vantler/Analyzer/PacketAnalyzer.hpp"
#include "bench/PacketRecords.hpp"
#include "bench/PcapFrames.hpp"

namespace {

using namespace netloom::bench;

constexpr std::size_t kMinimumPackets = 100'000;

// Writes the mixed capture once per process; removed at exit.
const std::string& mixedCapture() {
  static const std::string path = [] {
    std::vector<Frame> mix;
    for (const char* name : {"veth.pcap", "loopback.pcap"}) {
      auto frames = readFrames(std::string(NETLOOM_FIXTURES_DIR) + "/analyzer/" + name);
      mix.insert(mix.end(), frames.begin(), frames.end());
    }
    const std::string file = writeRepeatedCapture(mix, kMinimumPackets, "netloom-analyzer-bench");
    std::atexit([] { ::unlink(mixedCapture().c_str()); });
    return file;
  }();
  return path;
}

pcap_t* openMixed() { return openOffline(mixedCapture()); }

// The reference: libpcap reads every packet and counts it.
void LibpcapReadAndCount(benchmark::State& state) {
  std::size_t packets = 0;
  for (auto _ : state) {
    pcap_t* handle = openMixed();
    pcap_pkthdr* header;
    const u_char* data;
    std::size_t count = 0;
    while (pcap_next_ex(handle, &header, &data) == 1) ++count;
    benchmark::DoNotOptimize(count);
    pcap_close(handle);
    packets += count;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(packets));
}

// The same read, each packet made into a record and analysed: with the detail tree, or the
// summary only as the capture path asks for it.
void LibpcapReadAndAnalyze(benchmark::State& state, bool detailTree) {
  std::size_t packets = 0;
  for (auto _ : state) {
    pcap_t* handle = openMixed();
    const int linkType = pcap_datalink(handle);
    pcap_pkthdr* header;
    const u_char* data;
    while (pcap_next_ex(handle, &header, &data) == 1) {
      const vantler::NativePacketRecord record = recordOf(*header, data, ++packets, linkType);
      vantler::PacketAnalyzer analyzer(record);
      auto packet = detailTree ? analyzer.analyzePacket() : analyzer.analyzeSummary();
      benchmark::DoNotOptimize(packet);
    }
    pcap_close(handle);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(packets));
}

// The analyzer alone, over records already in memory.
void AnalyzerOnly(benchmark::State& state, bool detailTree) {
  const auto records = ethernetRecords(readFrames(mixedCapture()));
  std::size_t packets = 0;
  for (auto _ : state) {
    for (const auto& record : records) {
      vantler::PacketAnalyzer analyzer(record);
      auto packet = detailTree ? analyzer.analyzePacket() : analyzer.analyzeSummary();
      benchmark::DoNotOptimize(packet);
    }
    packets += records.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(packets));
  state.counters["packets"] = static_cast<double>(records.size());
}

BENCHMARK(LibpcapReadAndCount)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LibpcapReadAndAnalyze, summary, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LibpcapReadAndAnalyze, detailTree, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(AnalyzerOnly, summary, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(AnalyzerOnly, detailTree, true)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
