// Loading a 1,000,000-packet capture through the exported core (every batch delivered), beside
// `tshark -2 -n -r` on the same file in the same run, in alternating pairs
// (NETLOOM_BENCH_LOAD_PAIRS, 5 by default). Both run as whole processes (this program re-runs
// itself with --load, which only loads and releases), so wall time and peak resident memory
// compare like for like. A second child loads again to break the memory down per packet,
// to time the host's calls for the rows (during the load and once loaded) and the follow's
// snapshot, and to filter the loaded document beside `tshark -2 -n -Y` on the same file.
// The capture is made at start in a temporary directory and removed at exit.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <pcap/pcap.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/PcapFrames.hpp"
#include "Vantler/CaptureFiles/CaptureFileLoader.hpp"
#include "Vantler/Dissection/WiresharkEpanSession.hpp"
#include "Vantler/Engine/NativeNetloomCore.hpp"
#include "Vantler/Model/NativePacketRecord.hpp"

extern char** environ;

namespace {

constexpr std::size_t kPacketCount = 1'000'000;
constexpr const char* kFilter = "tcp.len > 0";

// The loopback fixtures repeated until there are a million packets; every copy gets its own IPv4
// addresses (127.a.b.1), so each is a new set of conversations.
struct LargeCapture {
  std::filesystem::path directory;
  std::string path;

  LargeCapture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "netloom-bench-XXXXXX").string();
    directory = mkdtemp(pattern.data());
    path = (directory / "million.pcap").string();
    struct Packet {
      pcap_pkthdr header;
      std::vector<std::uint8_t> bytes;
    };
    std::vector<Packet> seed;
    int linkType = 1;
    char error[PCAP_ERRBUF_SIZE] = {};
    for (const char* name : {"http.pcap", "tls.pcap", "dns-udp.pcap"}) {
      pcap_t* handle = pcap_open_offline(
          (std::string(NETLOOM_FIXTURES_DIR) + "/dissection/" + name).c_str(), error);
      if (handle == nullptr) continue;
      linkType = pcap_datalink(handle);
      pcap_pkthdr* header = nullptr;
      const u_char* data = nullptr;
      while (pcap_next_ex(handle, &header, &data) == 1)
        seed.push_back({*header, std::vector<std::uint8_t>(data, data + header->caplen)});
      pcap_close(handle);
    }
    pcap_t* dead = pcap_open_dead(linkType, 65535);
    pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
    std::size_t written = 0;
    std::uint32_t copy = 0;
    std::int64_t second = 1'700'000'000;
    while (written < kPacketCount && !seed.empty()) {
      ++copy;
      for (const Packet& original : seed) {
        if (written == kPacketCount) break;
        Packet packet = original;
        packet.header.ts.tv_sec = second;
        netloom::bench::giveCopyItsOwnAddresses(packet.bytes, copy);
        pcap_dump(reinterpret_cast<u_char*>(dumper), &packet.header, packet.bytes.data());
        ++written;
      }
      ++second;
    }
    pcap_dump_close(dumper);
    pcap_close(dead);
  }
  ~LargeCapture() { std::filesystem::remove_all(directory); }
};

const LargeCapture& capture() {
  static const LargeCapture instance;
  return instance;
}

struct ProcessFigures {
  double wallSeconds = 0;
  double peakResidentMiB = 0;
  bool succeeded = false;
};

double& coreFilterSeconds() {
  static double seconds = 0;
  return seconds;
}

// Runs argv to its end with standard output on /dev/null; wall time and peak resident memory.
ProcessFigures runProcess(std::vector<std::string> arguments, const std::string& output) {
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto started = std::chrono::steady_clock::now();
  pid_t child = 0;
  ProcessFigures figures;
  if (posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    figures.wallSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    figures.peakResidentMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
    figures.succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  posix_spawn_file_actions_destroy(&actions);
  return figures;
}

std::string selfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

void printLines(const std::string& path) {
  std::ifstream lines(path);
  for (std::string line; std::getline(lines, line);) std::fprintf(stderr, "  %s\n", line.c_str());
}

// How many loads of ours, each followed at once by tshark's: one pair swings by a fifth either
// way on a machine whose cores change speed, so the figure is the pairs' median.
int loadPairs() {
  const char* wanted = std::getenv("NETLOOM_BENCH_LOAD_PAIRS");
  const int pairs = wanted != nullptr ? std::atoi(wanted) : 5;
  return std::clamp(pairs, 1, 100);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The load through the core beside `tshark -2 -n -r`, alternating: each of our loads is
// followed by tshark's on the same file, so that both meet the machine in the same state.
void BM_LoadBesideTshark(benchmark::State& state) {
  const std::string report = (capture().directory / "load-report.txt").string();
  std::vector<ProcessFigures> ours, theirs;
  bool failed = false;
  for (auto _ : state) {
    for (int pair = 0; pair < loadPairs() && !failed; ++pair) {
      ours.push_back(runProcess({selfPath(), "--load", capture().path}, report));
      theirs.push_back(runProcess({"tshark", "-2", "-n", "-r", capture().path}, "/dev/null"));
      std::fprintf(stderr, "  pair %d: %.2f s, %.0f MiB against tshark's %.2f s, %.0f MiB: %.3f\n",
                   pair + 1, ours.back().wallSeconds, ours.back().peakResidentMiB,
                   theirs.back().wallSeconds, theirs.back().peakResidentMiB,
                   ours.back().wallSeconds / theirs.back().wallSeconds);
      printLines(report);
      failed = !ours.back().succeeded || !theirs.back().succeeded;
    }
  }
  if (failed) return state.SkipWithError("a load failed");
  std::vector<double> wallRatios, peakRatios, ourWalls, theirWalls;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    wallRatios.push_back(ours[i].wallSeconds / theirs[i].wallSeconds);
    peakRatios.push_back(ours[i].peakResidentMiB / theirs[i].peakResidentMiB);
    ourWalls.push_back(ours[i].wallSeconds);
    theirWalls.push_back(theirs[i].wallSeconds);
  }
  state.counters["pairs"] = static_cast<double>(ours.size());
  state.counters["wall_s"] = median(ourWalls);
  state.counters["tshark_wall_s"] = median(theirWalls);
  state.counters["wall_ratio_median"] = median(wallRatios);
  state.counters["wall_ratio_fastest"] = *std::min_element(ourWalls.begin(), ourWalls.end()) /
                                         *std::min_element(theirWalls.begin(), theirWalls.end());
  state.counters["peak_ratio_median"] = median(peakRatios);
}

// The same load again, followed by the memory breakdown and a filter over the loaded document.
void BM_CoreLoadBreakdown(benchmark::State& state) {
  const std::string report = (capture().directory / "breakdown-report.txt").string();
  for (auto _ : state) (void)runProcess({selfPath(), "--breakdown", capture().path}, report);
  std::ifstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("filter_seconds ", 0) == 0) coreFilterSeconds() = std::stod(line.substr(15));
    std::fprintf(stderr, "  %s\n", line.c_str());
  }
}

// The same filter over the same file with tshark, which reads and dissects it again.
void BM_TsharkFilterMillionPackets(benchmark::State& state) {
  ProcessFigures figures;
  for (auto _ : state)
    figures = runProcess({"tshark", "-2", "-n", "-r", capture().path, "-Y", kFilter}, "/dev/null");
  state.counters["wall_s"] = figures.wallSeconds;
  state.counters["core_filter_s"] = coreFilterSeconds();
  state.counters["core_filter_ratio"] = coreFilterSeconds() / figures.wallSeconds;
}

double residentMiB() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// Heap in use, the large mapped blocks (such as a row array) included.
double heapMiB() {
  const auto info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / 1048576.0;
}

// The heap once it has stopped changing for a while: what threads still letting go of memory
// have let go.
double settledHeapMiB() {
  double last = heapMiB();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double now = heapMiB();
    if (now == last) return now;
    last = now;
  }
}

// How long the host's calls for the rows take: at most and in the middle, in microseconds.
struct CallTimes {
  std::vector<double> micros;
  template <class Call>
  void time(Call&& call) {
    const auto started = std::chrono::steady_clock::now();
    call();
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count());
  }
  double most() const { return micros.empty() ? 0 : *std::max_element(micros.begin(), micros.end()); }
  std::size_t over(double limit) const {
    return static_cast<std::size_t>(
        std::count_if(micros.begin(), micros.end(), [limit](double m) { return m > limit; }));
  }
  double middle() const { return micros.empty() ? 0 : median(micros); }
};

// The child: open and load through the core as a host would and count the delivered rows. With
// `detailed`, a host thread also asks for the rows every millisecond while the document loads;
// then the child reports where the memory went, times the rows and the follow snapshot on the
// loaded document and filters it; without, it releases the document, as a host closing it would,
// and ends (tshark's run ends without freeing what it holds, so the release is timed too).
int loadThroughCore(const std::string& path, bool detailed) {
  using namespace vantler;
  const double beforeOpen = residentMiB();
  const auto started = std::chrono::steady_clock::now();
  auto core = NativeNetloomCore::create();
  std::promise<CoreResult<std::shared_ptr<OfflineCaptureDocumentProviding>>> opened;
  core->openOfflineCaptureDocument(*FileURL::fromPath(path),
                                   [&](auto result) { opened.set_value(std::move(result)); });
  auto document = opened.get_future().get();
  if (!document) return 1;
  auto secondsSinceStart = [&started] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  const double openSeconds = secondsSinceStart();
  const double afterOpen = residentMiB();
  std::atomic<std::size_t> delivered{0};
  // When the first row arrives, libwireshark's first pass is over.
  std::atomic<double> firstRowSeconds{0};
  (*document)->setEventHandler([&](PacketIngestEventResult event) {
    if (event)
      if (const auto* batch = std::get_if<PacketIngestEvent::PacketBatch>(&event->payload)) {
        if (delivered == 0 && !batch->summaries.empty()) firstRowSeconds = secondsSinceStart();
        delivered += batch->summaries.size();
      }
  });
  std::atomic<bool> loading{true};
  CallTimes duringLoad;
  // The same timing around a call that does nothing: what this machine itself adds (a thread
  // descheduled in the middle of a call, say).
  CallTimes idleCalls;
  CallTimes droppedCopies;
  std::atomic<std::size_t> idleCounter{0};
  std::thread poller;
  if (detailed)
    poller = std::thread([&] {
      while (loading) {
        std::optional<PacketSummaryArray> copy;
        duringLoad.time([&] { copy.emplace((*document)->packetSummaries()); });
        // Timed apart: letting go of a copy may free an older list of the rows' blocks, which
        // waits for the allocator whenever the loading thread is inside it.
        droppedCopies.time([&] { copy.reset(); });
        idleCalls.time([&] { idleCounter.fetch_add(1, std::memory_order_relaxed); });
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  std::promise<CoreResult<PacketSummaryArray>> loaded;
  (*document)->open([&](auto result) { loaded.set_value(std::move(result)); });
  auto rows = loaded.get_future().get();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  loading = false;
  if (poller.joinable()) poller.join();
  if (!rows) return 1;
  if (!detailed) {
    const std::size_t count = rows->size();
    const bool complete = delivered.load() == count;
    const auto releaseStarted = std::chrono::steady_clock::now();
    *rows = {};
    document->reset();
    const double releaseSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - releaseStarted).count();
    std::printf("rows delivered %zu of %zu in %.2f s (opened at %.2f s, first row at %.2f s), "
                "document released in %.2f s\n",
                delivered.load(), count, seconds, openSeconds, firstRowSeconds.load(),
                releaseSeconds);
    return complete ? 0 : 1;
  }
  const double afterLoad = residentMiB();
  std::printf("rows delivered %zu of %zu in %.2f s\n", delivered.load(), rows->size(), seconds);
  std::printf("resident before open %.0f MiB, after open %.0f MiB, after load %.0f MiB\n",
              beforeOpen, afterOpen, afterLoad);

  std::printf("a call that does nothing, timed the same way during the load: at most %.1f us "
              "(%zu over 100 us, %zu over 1 ms)\n",
              idleCalls.most(), idleCalls.over(100), idleCalls.over(1000));
  std::printf("letting go of the copy that packetSummaries() returned during the load: at most "
              "%.1f us (%zu over 100 us, %zu over 1 ms)\n",
              droppedCopies.most(), droppedCopies.over(100), droppedCopies.over(1000));

  // The host's calls for the rows: during the load (above), then on the loaded document, and
  // the follow's snapshot, which the call takes before it returns (the follow itself is
  // cancelled at once on the follow queue).
  CallTimes loadedCalls;
  for (int i = 0; i < 1000; ++i) loadedCalls.time([&] { (void)(*document)->packetSummaries(); });
  CallTimes followCalls;
  for (int i = 0; i < 100; ++i) {
    std::promise<void> answered;
    followCalls.time([&] {
      (*document)->followStream(
          rows->front().id(), FollowStreamProtocol::tcp, FollowStreamLimits::defaultLimits(), {},
          [] { return true; }, [&](auto) { answered.set_value(); });
    });
    answered.get_future().get();
  }
  std::printf("packetSummaries() of %zu rows: during the load at most %.1f us (median %.1f us, "
              "%zu calls, %zu over 100 us, %zu over 1 ms), loaded at most %.1f us (median %.1f "
              "us); followStream() returns within %.1f us at most (median %.1f us)\n",
              rows->size(), duringLoad.most(), duringLoad.middle(), duringLoad.micros.size(),
              duringLoad.over(100), duringLoad.over(1000),
              loadedCalls.most(), loadedCalls.middle(), followCalls.most(), followCalls.middle());

  // Filtering the loaded document: activation, then every row in batches of 128.
  const auto filterStarted = std::chrono::steady_clock::now();
  std::promise<DisplayFilterValidation> activated;
  (*document)->activateDisplayFilter(kFilter, 1, [&](auto v) { activated.set_value(std::move(v)); });
  if (!activated.get_future().get().isApplicable()) return 1;
  std::size_t matches = 0;
  for (std::size_t start = 0; start < rows->size(); start += 128) {
    std::vector<std::uint64_t> ids;
    for (std::size_t i = start; i < std::min(rows->size(), start + 128); ++i)
      ids.push_back((*rows)[i].id());
    std::promise<CoreResult<DisplayFilterMatchBatch>> evaluated;
    (*document)->evaluateDisplayFilter(ids, 1, [&](auto b) { evaluated.set_value(std::move(b)); });
    const auto batch = evaluated.get_future().get();
    if (!batch) return 1;
    matches += batch->matchingPacketIDs.size();
  }
  const double filterSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - filterStarted).count();
  std::printf("filter %s: %zu matches in %.2f s\n", kFilter, matches, filterSeconds);
  std::printf("filter_seconds %.3f\n", filterSeconds);

  // The rows' heap, their texts and lists included: what the heap gives back when the last
  // holder of the rows lets them go, once the document (and its cache) is gone.
  const bool complete = delivered.load() == rows->size();
  const double n = static_cast<double>(rows->size());
  // The last holder of the document may be a queue's work item that is still ending.
  document->reset();
  const double heapWithRows = settledHeapMiB();
  *rows = {};
  const double rowsMiB = heapWithRows - heapMiB();
  const double fileMiB = static_cast<double>(std::filesystem::file_size(path)) / 1048576.0;
  const double recordMiB = n * sizeof(NativePacketRecord) / 1048576.0;
  const double restMiB = afterLoad - beforeOpen - fileMiB - recordMiB - rowsMiB;
  auto perPacket = [n](double mib) { return mib * 1048576.0 / n; };
  std::printf("bytes per packet: file %.0f, records %.0f, rows %.0f (one array shared by the "
              "document's cache and the completion), libwireshark and the rest %.0f (its "
              "start-up included)\n",
              perPacket(fileMiB), perPacket(recordMiB), perPacket(rowsMiB), perPacket(restMiB));
  return complete ? 0 : 1;
}

using DocumentRef = std::shared_ptr<vantler::OfflineCaptureDocumentProviding>;

DocumentRef openThroughCore(vantler::NativeNetloomCore& core, const std::string& path) {
  std::promise<vantler::CoreResult<DocumentRef>> opened;
  core.openOfflineCaptureDocument(*vantler::FileURL::fromPath(path),
                                  [&](auto result) { opened.set_value(std::move(result)); });
  auto document = opened.get_future().get();
  return document ? *document : nullptr;
}

// The rows that carry libwireshark's stream, or -1 when the load failed.
long loadDocument(vantler::OfflineCaptureDocumentProviding& document) {
  std::promise<vantler::CoreResult<vantler::PacketSummaryArray>> loaded;
  document.open([&](auto result) { loaded.set_value(std::move(result)); });
  const auto rows = loaded.get_future().get();
  if (!rows) return -1;
  return std::count_if(rows->begin(), rows->end(),
                       [](const auto& row) { return row.followStreamID().has_value(); });
}

// The child: 50 documents opened, loaded and released in turn, then two open documents loaded
// alternately 50 times; resident memory and heap after each round. libwireshark keeps about
// 11 MB for every new epan session (one per open, one per switch); the bridge alone, making one
// epan session per round, is the baseline of the same run.
int documentRounds(const std::string& path) {
  auto core = vantler::NativeNetloomCore::create();
  constexpr int kRounds = 50;
  auto report = [](const char* what, int round, double before) {
    std::printf("%s round %2d: resident %.1f MiB (+%.2f), heap %.1f MiB\n", what, round,
                residentMiB(), residentMiB() - before, heapMiB());
  };
  auto slope = [](double first, double last) { return (last - first) / (kRounds - 1); };

  // Warm-up: the runtime's start and the first session are paid once.
  if (auto warm = openThroughCore(*core, path)) (void)loadDocument(*warm);
  double first = 0, last = 0;
  for (int round = 1; round <= kRounds; ++round) {
    const double before = residentMiB();
    auto document = openThroughCore(*core, path);
    if (!document || loadDocument(*document) < 0) return 1;
    document.reset();
    report("open-load-release", round, before);
    if (round == 1) first = residentMiB();
    last = residentMiB();
  }
  const double documentSlope = slope(first, last);

  auto a = openThroughCore(*core, path);
  auto b = openThroughCore(*core, path);
  if (!a || !b) return 1;
  for (int round = 1; round <= kRounds; ++round) {
    const double before = residentMiB();
    const long dissected = loadDocument(*(round % 2 ? a : b));
    if (dissected < 0) return 1;
    report("switch", round, before);
    std::printf("  rows with libwireshark's stream: %ld\n", dissected);
    if (round == 1) first = residentMiB();
    last = residentMiB();
  }
  const double switchSlope = slope(first, last);
  a.reset();
  b.reset();

  // The baseline: a bare bridge session per round, which observes one packet and is destroyed.
  const auto file = vantler::loadCaptureFile(*vantler::FileURL::fromPath(path));
  for (int round = 1; round <= kRounds; ++round) {
    const double before = residentMiB();
    auto session = vantler::WiresharkEpanSession::create(
        false, vantler::WiresharkEpanSessionKind::ordinary, nullptr);
    if (!session) return 1;
    if (file && !file->records.empty()) (void)(*session)->observePacket(file->records.front());
    session->reset();
    report("bridge-session", round, before);
    if (round == 1) first = residentMiB();
    last = residentMiB();
  }
  const double bridgeSlope = slope(first, last);
  std::printf("growth per round: open-load-release %.2f MiB, switch %.2f MiB, bare bridge "
              "session %.2f MiB\n",
              documentSlope, switchSlope, bridgeSlope);
  return 0;
}

void BM_DocumentRounds(benchmark::State& state) {
  const std::string report = (capture().directory / "rounds-report.txt").string();
  const std::string small = std::string(NETLOOM_FIXTURES_DIR) + "/dissection/tls.pcap";
  for (auto _ : state) (void)runProcess({selfPath(), "--rounds", small}, report);
  printLines(report);
}

}  // namespace

BENCHMARK(BM_DocumentRounds)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_LoadBesideTshark)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_CoreLoadBreakdown)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_TsharkFilterMillionPackets)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

int main(int argc, char** argv) {
  // Keeps a copy of the capture for profiling the load by hand.
  if (argc == 3 && std::string(argv[1]) == "--write")
    return std::filesystem::copy_file(capture().path, argv[2]) ? 0 : 1;
  if (argc == 3 && std::string(argv[1]) == "--load") return loadThroughCore(argv[2], false);
  if (argc == 3 && std::string(argv[1]) == "--breakdown") return loadThroughCore(argv[2], true);
  if (argc == 3 && std::string(argv[1]) == "--rounds") return documentRounds(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
