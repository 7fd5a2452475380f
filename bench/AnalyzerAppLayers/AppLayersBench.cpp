// Analyzer throughput on DNS-heavy and TLS-heavy captures (the applayers fixtures repeated to at
// least 100,000 packets), beside a plain libpcap read-and-count loop over the same file in the
// same run. Every packet also goes to DNS-over-TCP reassembly, as the engine does. "dns" is the
// lookups over UDP and TCP (frames 1-49 of dns.pcap); "dns_axfr" adds the zone transfers, whose
// segments carry messages of hundreds of records.

#include <pcap/pcap.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Vantler/Analyzer/DNSTCPStreamParser.hpp"
#include "Vantler/Analyzer/PacketAnalyzer.hpp"
#include "bench/PacketRecords.hpp"
#include "bench/PcapFrames.hpp"

namespace {

using namespace netloom::bench;

constexpr std::size_t kMinimumPackets = 100'000;

// The fixture repeated into a temporary capture, written once per process, removed at exit.
struct Mix {
  const char* fixture;
  std::size_t firstFrame;
  std::size_t lastFrame;  // 0: to the end
};

const std::string& repeatedCapture(const Mix& mix) {
  static std::map<std::string, std::string> paths;
  const std::string key = std::string(mix.fixture) + ":" + std::to_string(mix.firstFrame) + "-" +
                          std::to_string(mix.lastFrame);
  auto it = paths.find(key);
  if (it != paths.end()) return it->second;
  auto frames = readFrames(std::string(NETLOOM_FIXTURES_DIR) + "/applayers/" + mix.fixture);
  if (mix.lastFrame != 0 && mix.lastFrame < frames.size()) frames.resize(mix.lastFrame);
  frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(mix.firstFrame - 1));
  const std::string file = writeRepeatedCapture(frames, kMinimumPackets, "netloom-applayers-bench");
  if (paths.empty()) std::atexit([] {
    for (const auto& [_, path] : paths) ::unlink(path.c_str());
  });
  return paths.emplace(key, file).first->second;
}

pcap_t* open(const Mix& fixture) { return openOffline(repeatedCapture(fixture)); }

void LibpcapReadAndCount(benchmark::State& state, Mix fixture) {
  std::size_t packets = 0;
  for (auto _ : state) {
    pcap_t* handle = open(fixture);
    pcap_pkthdr* header;
    const u_char* data;
    while (pcap_next_ex(handle, &header, &data) == 1) ++packets;
    pcap_close(handle);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(packets));
}

// Read, make a record, analyse (the summary as the capture path asks for it, or with the detail
// tree), and feed DNS-over-TCP reassembly with the capture time.
void LibpcapReadAnalyzeAndReassemble(benchmark::State& state, Mix fixture, bool detailTree) {
  std::size_t packets = 0;
  std::size_t observations = 0;
  for (auto _ : state) {
    vantler::DNSTCPStreamParser parser;
    pcap_t* handle = open(fixture);
    const int linkType = pcap_datalink(handle);
    pcap_pkthdr* header;
    const u_char* data;
    while (pcap_next_ex(handle, &header, &data) == 1) {
      const vantler::NativePacketRecord record = recordOf(*header, data, ++packets, linkType);
      const vantler::PacketAnalyzer analyzer(record);
      auto packet = detailTree ? analyzer.analyzePacket() : analyzer.analyzeSummary();
      observations += packet.dnsResolutions.size();
      if (packet.dnsTCPStreamSegment)
        observations += parser.ingestDNSTCPSegment(packet, record.timestamp).size();
      benchmark::DoNotOptimize(packet);
    }
    pcap_close(handle);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(packets));
  // Per pass over the capture, so that runs of different lengths compare.
  state.counters["observations"] =
      benchmark::Counter(static_cast<double>(observations), benchmark::Counter::kAvgIterations);
}

// The analyzer's summary path alone, over records already in memory (no reading, no
// reassembly): the figure to set beside the plain read-and-count loop.
void AnalyzerOnly(benchmark::State& state, Mix fixture) {
  const auto records = ethernetRecords(readFrames(repeatedCapture(fixture)));
  std::size_t packets = 0;
  for (auto _ : state) {
    for (const auto& record : records) {
      auto packet = vantler::PacketAnalyzer(record).analyzeSummary();
      benchmark::DoNotOptimize(packet);
    }
    packets += records.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(packets));
}

const Mix kDNS{"dns.pcap", 1, 49};
const Mix kDNSWithTransfers{"dns.pcap", 1, 0};
const Mix kTLS{"tls.pcap", 1, 0};

#define NETLOOM_APP_BENCH(name, mix)                                                        \
  BENCHMARK_CAPTURE(LibpcapReadAndCount, name, mix)->Unit(benchmark::kMillisecond);        \
  BENCHMARK_CAPTURE(LibpcapReadAnalyzeAndReassemble, name##_summary, mix, false)           \
      ->Unit(benchmark::kMillisecond);                                                     \
  BENCHMARK_CAPTURE(LibpcapReadAnalyzeAndReassemble, name##_detailTree, mix, true)         \
      ->Unit(benchmark::kMillisecond);                                                     \
  BENCHMARK_CAPTURE(AnalyzerOnly, name##_summary, mix)->Unit(benchmark::kMillisecond)

NETLOOM_APP_BENCH(dns, kDNS);
NETLOOM_APP_BENCH(dns_axfr, kDNSWithTransfers);
NETLOOM_APP_BENCH(tls, kTLS);

}  // namespace

BENCHMARK_MAIN();
