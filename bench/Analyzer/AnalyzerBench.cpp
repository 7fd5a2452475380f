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

namespace {

constexpr std::size_t kMinimumPackets = 100'000;

struct Frame {
  pcap_pkthdr header;
  std::vector<u_char> bytes;
};

std::vector<Frame> readFrames(const std::string& path) {
  char error[PCAP_ERRBUF_SIZE] = {};
  pcap_t* handle = pcap_open_offline(path.c_str(), error);
  if (handle == nullptr) {
    std::fprintf(stderr, "%s\n", error);
    std::exit(1);
  }
  std::vector<Frame> frames;
  pcap_pkthdr* header;
  const u_char* data;
  while (pcap_next_ex(handle, &header, &data) == 1) {
    frames.push_back({*header, std::vector<u_char>(data, data + header->caplen)});
  }
  pcap_close(handle);
  return frames;
}

// Writes the mixed capture once per process; removed at exit.
const std::string& mixedCapture() {
  static const std::string path = [] {
    std::vector<Frame> mix;
    for (const char* name : {"veth.pcap", "loopback.pcap"}) {
      auto frames = readFrames(std::string(NETLOOM_FIXTURES_DIR) + "/analyzer/" + name);
      mix.insert(mix.end(), frames.begin(), frames.end());
    }
    char file[] = "/tmp/netloom-analyzer-bench-XXXXXX";
    const int fd = ::mkstemp(file);
    if (fd < 0) std::exit(1);
    ::close(fd);
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 262144);
    pcap_dumper_t* dumper = pcap_dump_open(dead, file);
    std::size_t written = 0;
    while (written < kMinimumPackets) {
      for (const Frame& frame : mix) {
        pcap_dump(reinterpret_cast<u_char*>(dumper), &frame.header, frame.bytes.data());
        ++written;
      }
    }
    pcap_dump_close(dumper);
    pcap_close(dead);
    std::atexit([] { ::unlink(mixedCapture().c_str()); });
    return std::string(file);
  }();
  return path;
}

pcap_t* openMixed() {
  char error[PCAP_ERRBUF_SIZE] = {};
  pcap_t* handle = pcap_open_offline(mixedCapture().c_str(), error);
  if (handle == nullptr) std::exit(1);
  return handle;
}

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
      vantler::NativePacketRecord record;
      record.packetNumber = ++packets;
      record.identifier = packets;
      record.rawBytes = vantler::SharedBytes(data, header->caplen);
      record.originalLength = header->len;
      record.linkLayerType = linkType;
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
  std::vector<vantler::NativePacketRecord> records;
  const auto frames = readFrames(mixedCapture());
  records.reserve(frames.size());
  for (const Frame& frame : frames) {
    vantler::NativePacketRecord record;
    record.packetNumber = records.size() + 1;
    record.rawBytes = vantler::SharedBytes(frame.bytes.data(), frame.bytes.size());
    record.originalLength = frame.header.len;
    record.linkLayerType = 1;
    records.push_back(std::move(record));
  }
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
