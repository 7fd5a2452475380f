// Loading a 1,000,000-packet capture, as pcap and as pcapng, beside libpcap's pcap_next_ex loop
// that copies every packet, over the same files in the same run. Peak memory of one load is
// measured in a child process and printed beside the file size.
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "Vantler/CaptureFiles/CaptureExport.hpp"
#include "Vantler/CaptureFiles/CaptureFileLoader.hpp"

namespace {

using namespace vantler;

// One million records are built in memory and exported to both formats, and every loader call
// reads all of them back, so the "packets" counter is 1,000,000 when a load succeeds.
constexpr std::size_t packetCount = 1'000'000;

// Both paths sit in the same per-process folder, which is why main can remove everything through
// the pcap path's parent.
struct Files {
  std::filesystem::path pcap;
  std::filesystem::path pcapng;
};

// A mix of small and full-size frames, as on a busy link.
std::size_t frameLength(std::size_t i) {
  // Lengths cycle by packet index: packet 0 is 54 bytes, packet 2 is 1514 and packet 8 is 54
  // again; the mean is 4282 / 8 = 535.25 bytes a frame.
  static constexpr std::size_t lengths[] = {54, 66, 1514, 590, 74, 1514, 342, 128};
  return lengths[i % std::size(lengths)];
}

// The function-local static runs the lambda once, on the first call, and later calls return the
// same paths; the folder carries the process id so that two runs at once write apart.
const Files& files() {
  static const Files made = [] {
    const auto folder = std::filesystem::temp_directory_path() / ("netloom-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::vector<NativePacketRecord> records;
    records.reserve(packetCount);
    for (std::size_t i = 0; i < packetCount; ++i) {
      NativePacketRecord r;
      // Identifiers and packet numbers both count from 1.
      r.identifier = r.packetNumber = i + 1;
      // Frames are 1 ms apart: packet i is at 1,700,000,000 + i / 1000 seconds, so the million
      // frames span 1000 seconds.
      r.timestamp = Date{1'700'000'000.0 + static_cast<double>(i) / 1000.0};
      // Every byte of a frame is the low 8 bits of its index, e.g. frame 257 is filled with 1.
      std::vector<std::uint8_t> bytes(frameLength(i), static_cast<std::uint8_t>(i));
      r.originalLength = static_cast<std::int64_t>(bytes.size());
      r.rawBytes = SharedBytes(std::move(bytes));
      r.linkLayerType = 1;
      records.push_back(std::move(r));
    }
    Files f{folder / "bench.pcap", folder / "bench.pcapng"};
    // If either export fails the process exits with status 1, since every benchmark would
    // otherwise read a file that is not there.
    if (!exportCaptureFile(records, FileURL{f.pcap}, CaptureFileFormat::pcap, {}, {}, {}) ||
        !exportCaptureFile(records, FileURL{f.pcapng}, CaptureFileFormat::pcapng, {}, {}, {})) {
      std::fprintf(stderr, "could not write the benchmark files\n");
      std::exit(1);
    }
    return f;
  }();
  return made;
}

// Returns the record count, or 0 when the load fails, so a failure shows as packets = 0 rather
// than stopping the run.
std::size_t loadWithOurReader(const std::filesystem::path& path) {
  const auto loaded = loadCaptureFile(FileURL{path});
  return loaded ? loaded->records.size() : 0;
}

// Copies each packet's captured bytes (caplen, not the original length) into its own vector, so
// libpcap's side also ends with every packet held in memory; the loop stops on any result other
// than 1, at end of file or on an error.
std::size_t loadWithLibpcap(const std::filesystem::path& path) {
  char error[PCAP_ERRBUF_SIZE];
  pcap_t* handle = pcap_open_offline(path.c_str(), error);
  if (!handle) return 0;
  std::vector<std::vector<std::uint8_t>> copies;
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  while (pcap_next_ex(handle, &header, &data) == 1) copies.emplace_back(data, data + header->caplen);
  pcap_close(handle);
  return copies.size();
}

// Peak resident memory (VmHWM) of one load in a fresh process of this program, which prints it:
// "ours", "libpcap" or "none" (the program's own floor, subtracted).
double peakMiB(const char* loader, const std::filesystem::path& path) {
  // Resolves this binary on Linux so that the child runs the same program in its --peak-of mode.
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  const auto peakOf = [&](const char* which) {
    const std::string command = "'" + self.string() + "' --peak-of " + which + " '" + path.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    double kib = 0;
    if (pipe) {
      // A child that prints nothing readable counts as 0 KiB.
      if (std::fscanf(pipe, "%lf", &kib) != 1) kib = 0;
      ::pclose(pipe);
    }
    return kib / 1024.0;
  };
  // The "none" child loads nothing, so subtracting it leaves only the load: e.g. 900 MiB − 10 MiB
  // gives 890 MiB.
  return peakOf(loader) - peakOf("none");
}

// Returns VmHWM from /proc/self/status in kB, or 0 if the file cannot be opened or has no such
// line.
double highWaterMarkKiB() {
  FILE* status = std::fopen("/proc/self/status", "r");
  char line[256];
  double kib = 0;
  while (status && std::fgets(line, sizeof line, status)) {
    if (std::sscanf(line, "VmHWM: %lf kB", &kib) == 1) break;
  }
  if (status) std::fclose(status);
  return kib;
}

// The load runs inside the timed loop and keeps the last count; file size and peak memory are
// measured after the loop, in separate child processes, so they add nothing to the timing.
void report(benchmark::State& state, const std::filesystem::path& path, const char* loader,
            const std::function<std::size_t()>& load) {
  std::size_t packets = 0;
  for (auto _ : state) {
    packets = load();
    benchmark::DoNotOptimize(packets);
  }
  const double fileMiB = static_cast<double>(std::filesystem::file_size(path)) / (1024.0 * 1024.0);
  const double peak = peakMiB(loader, path);
  state.counters["packets"] = static_cast<double>(packets);
  // kIsIterationInvariantRate multiplies the count by the iterations and divides by the elapsed
  // time, giving packets per second.
  state.counters["packets_per_s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["file_MiB"] = fileMiB;
  state.counters["peak_MiB"] = peak;
  // Peak memory per MiB of file: e.g. 890 MiB over a 550 MiB file gives about 1.6.
  state.counters["peak_per_file"] = peak / fileMiB;
}

void BM_LoadPcap(benchmark::State& state) {
  const auto& path = files().pcap;
  report(state, path, "ours", [&] { return loadWithOurReader(path); });
}
void BM_LibpcapNextExCopyPcap(benchmark::State& state) {
  const auto& path = files().pcap;
  report(state, path, "libpcap", [&] { return loadWithLibpcap(path); });
}
void BM_LoadPcapNG(benchmark::State& state) {
  const auto& path = files().pcapng;
  report(state, path, "ours", [&] { return loadWithOurReader(path); });
}
void BM_LibpcapNextExCopyPcapNG(benchmark::State& state) {
  const auto& path = files().pcapng;
  report(state, path, "libpcap", [&] { return loadWithLibpcap(path); });
}

BENCHMARK(BM_LoadPcap)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LibpcapNextExCopyPcap)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LoadPcapNG)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LibpcapNextExCopyPcapNG)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

// Child mode takes exactly three arguments; for "none", or any other name, nothing is loaded and
// only the floor is printed, in KiB with no decimals.
int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--peak-of") {
    const std::string_view which = argv[2];
    if (which == "ours") loadWithOurReader(argv[3]);
    if (which == "libpcap") loadWithLibpcap(argv[3]);
    std::printf("%.0f\n", highWaterMarkKiB());
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  // Writes both files before any benchmark starts, so later calls only return the cached paths.
  files();
  benchmark::RunSpecifiedBenchmarks();
  // Removes the folder with both files in it.
  std::filesystem::remove_all(files().pcap.parent_path());
  return 0;
}
