// A 1,000,000-packet capture replayed at full speed into a veth pair (made here, in a network
// namespace of its own) while our live capture and dumpcap both listen on the host end with the
// same filter, buffer and snapshot length. Reports what each stored and dropped, our CPU time
// and memory per stored packet, and dumpcap's CPU time per packet beside it. Needs
// CAP_NET_ADMIN; the capture file lives in a temporary folder removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pcap/pcap.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "LiveNetworkSupport.hpp"
#include "Vantler/Engine/NativeLiveSession.hpp"

namespace {

using namespace vantler;
using netloom::test::ChildProcess;
using netloom::test::VethNamespace;

constexpr std::size_t kPacketCount = 1'000'000;

struct Setup {
  std::optional<VethNamespace> veth;
  std::filesystem::path folder;
  std::filesystem::path capture;
  pid_t replayer = -1;
  int go = -1;  // one byte starts the replay
};
Setup setup;

// The frame lengths of the file-loading benchmark's capture, as valid UDP from the namespace end
// to the host end over 64 flows.
std::vector<std::uint8_t> frame(std::size_t i) {
  static constexpr std::size_t lengths[] = {54, 66, 1514, 590, 74, 1514, 342, 128};
  const std::size_t length = std::max<std::size_t>(lengths[i % std::size(lengths)], 42);
  std::vector<std::uint8_t> bytes(length, static_cast<std::uint8_t>(i));
  const std::uint8_t ethernet[14] = {0x02, 0x4e, 0x4c, 0, 0, 1, 0x02, 0x4e, 0x4c, 0, 0, 2, 0x08, 0};
  std::copy(std::begin(ethernet), std::end(ethernet), bytes.begin());
  const auto ipLength = static_cast<std::uint16_t>(length - 14);
  const auto& peer = setup.veth->peerAddress();
  const auto& host = setup.veth->hostAddress();
  const auto octets = [](const std::string& address) {
    std::vector<std::uint8_t> out;
    std::size_t start = 0;
    for (int k = 0; k < 4; ++k) {
      const auto end = address.find('.', start);
      out.push_back(static_cast<std::uint8_t>(std::stoi(address.substr(start, end - start))));
      start = end + 1;
    }
    return out;
  };
  const auto from = octets(peer);
  const auto to = octets(host);
  std::uint8_t ip[20] = {0x45, 0, static_cast<std::uint8_t>(ipLength >> 8), static_cast<std::uint8_t>(ipLength),
                         0, 0, 0x40, 0, 64, 17, 0, 0, from[0], from[1], from[2], from[3], to[0], to[1], to[2], to[3]};
  std::uint32_t sum = 0;
  for (int k = 0; k < 20; k += 2) sum += static_cast<std::uint32_t>(ip[k] << 8 | ip[k + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  ip[10] = static_cast<std::uint8_t>(~sum >> 8);
  ip[11] = static_cast<std::uint8_t>(~sum);
  std::copy(std::begin(ip), std::end(ip), bytes.begin() + 14);
  const auto sourcePort = static_cast<std::uint16_t>(50000 + i % 64);
  const auto udpLength = static_cast<std::uint16_t>(ipLength - 20);
  const std::uint8_t udp[8] = {static_cast<std::uint8_t>(sourcePort >> 8), static_cast<std::uint8_t>(sourcePort),
                               0x9c, 0x40, static_cast<std::uint8_t>(udpLength >> 8),
                               static_cast<std::uint8_t>(udpLength), 0, 0};
  std::copy(std::begin(udp), std::end(udp), bytes.begin() + 34);
  return bytes;
}

bool writeCapture() {
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
  pcap_dumper_t* dumper = pcap_dump_open(dead, setup.capture.c_str());
  if (dumper == nullptr) return false;
  for (std::size_t i = 0; i < kPacketCount; ++i) {
    const auto bytes = frame(i);
    pcap_pkthdr header{};
    header.ts.tv_sec = 1'700'000'000 + static_cast<long>(i / 1000);
    header.caplen = header.len = static_cast<bpf_u_int32>(bytes.size());
    pcap_dump(reinterpret_cast<u_char*>(dumper), &header, bytes.data());
  }
  pcap_dump_close(dumper);
  pcap_close(dead);
  return true;
}

// The replayer: a child forked before any thread exists, which enters the namespace and injects
// every frame on the namespace end as fast as the kernel takes them.
[[noreturn]] void replay(int go) {
  char byte = 0;
  if (::read(go, &byte, 1) != 1) ::_exit(2);
  const auto netns = "/run/netns/" + setup.veth->namespaceName();
  const int ns = ::open(netns.c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) ::_exit(3);
  char error[PCAP_ERRBUF_SIZE] = {};
  pcap_t* out = pcap_open_live(setup.veth->peerInterface().c_str(), 65535, 0, 1, error);
  pcap_t* in = pcap_open_offline(setup.capture.c_str(), error);
  if (out == nullptr || in == nullptr) ::_exit(4);
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  while (pcap_next_ex(in, &header, &data) == 1) {
    // A full queue refuses a frame for a moment; a frame refused a thousand times is skipped.
    for (int attempt = 0; attempt < 1000 && pcap_inject(out, data, header->caplen) < 0; ++attempt) {
    }
  }
  ::_exit(0);
}

double cpuSeconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long residentKilobytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

void BM_LiveReplayBesideDumpcap(benchmark::State& state) {
  if (!setup.veth) {
    state.SkipWithError("no veth pair in a namespace (needs CAP_NET_ADMIN)");
    for (auto _ : state) {
    }
    return;
  }
  const std::string filter = "udp and src host " + setup.veth->peerAddress();
  for (auto _ : state) {
    const auto oracleFile = setup.folder / "dumpcap.pcapng";
    rusage childrenBefore{};
    ::getrusage(RUSAGE_CHILDREN, &childrenBefore);
    auto dumpcap = ChildProcess::spawn({"dumpcap", "-i", setup.veth->hostInterface(), "-f", filter, "-s",
                                        "65535", "-B", "4", "-w", oracleFile.string()});
    if (!dumpcap || !dumpcap->waitForOutput("Capturing on")) {
      state.SkipWithError("dumpcap did not start");
      break;
    }
    // dumpcap announces itself slightly before it captures.
    std::this_thread::sleep_for(std::chrono::seconds(1));

    const VNTLNativeCaptureOptionsDescriptor options{false, 65535, 4 * 1024 * 1024, 250, filter, "manual", 0,
                                                     "disabled", std::nullopt, std::nullopt, std::nullopt, 0, 0};
    auto session = VNTLNativeLiveSession::make(setup.veth->hostInterface(), options, false);
    std::atomic<std::uint64_t> rows = 0;
    session->packetHandler = [&rows](auto, std::uint64_t) { rows.fetch_add(1, std::memory_order_relaxed); };
    const long rssBefore = residentKilobytes();
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    if (!session->start()) {
      state.SkipWithError("the live capture did not start");
      break;
    }
    const auto started = std::chrono::steady_clock::now();
    if (::write(setup.go, "g", 1) != 1) std::abort();
    rusage replayerUsage{};
    int status = 0;
    ::wait4(setup.replayer, &status, 0, &replayerUsage);
    setup.replayer = -1;
    const double replaySeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Packets stored but still waiting for their rows, sampled at the end of the replay and on
    // every check below.
    std::uint64_t peakWaiting = 0;
    const auto sampleWaiting = [&] {
      const auto reported = rows.load();
      const auto stored = session->withState([](VNTLNativeLiveSessionState& s) { return s.packetStore->count(); });
      peakWaiting = std::max<std::uint64_t>(peakWaiting, stored - std::min<std::uint64_t>(stored, reported));
    };
    sampleWaiting();
    // Done when nothing more has been stored for three half-seconds in a row.
    std::uint64_t last = ~0ULL;
    for (int quiet = 0; quiet < 3;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      sampleWaiting();
      const auto now = rows.load();
      quiet = now == last ? quiet + 1 : 0;
      last = now;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const long rssAfter = residentKilobytes();
    session->stop();
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    const auto figures = session->withState([](VNTLNativeLiveSessionState& s) {
      return std::tuple{s.packetStore->count(), s.packetsDropped, s.packetsDroppedByInterface, s.packetsReceived};
    });
    session->tearDown();

    dumpcap->terminate();
    rusage childrenAfter{};
    ::getrusage(RUSAGE_CHILDREN, &childrenAfter);
    const double dumpcapCpu = cpuSeconds(childrenAfter) - cpuSeconds(childrenBefore) - cpuSeconds(replayerUsage);
    std::smatch captured;
    std::smatch dropped;
    const auto& output = dumpcap->output();
    const bool parsed = std::regex_search(output, captured, std::regex("Packets captured: (\\d+)")) &&
                        std::regex_search(output, dropped, std::regex("received/dropped on interface '[^']*': (\\d+)/(\\d+)"));
    const auto [stored, drops, interfaceDrops, received] = figures;
    state.SetIterationTime(seconds);
    state.counters["sent"] = static_cast<double>(kPacketCount);
    state.counters["replay_seconds"] = replaySeconds;
    state.counters["ours_stored"] = static_cast<double>(stored);
    state.counters["ours_dropped"] = static_cast<double>(drops + interfaceDrops);
    state.counters["ours_cpu_ns_per_stored_packet"] =
        stored ? (cpuSeconds(after) - cpuSeconds(before)) * 1e9 / static_cast<double>(stored) : 0;
    state.counters["ours_peak_packets_waiting_for_rows"] = static_cast<double>(peakWaiting);
    state.counters["ours_rss_bytes_per_stored_packet"] =
        stored ? static_cast<double>(rssAfter - rssBefore) * 1024 / static_cast<double>(stored) : 0;
    if (parsed) {
      const double dumpcapStored = std::stod(captured[1]);
      state.counters["dumpcap_stored"] = dumpcapStored;
      state.counters["dumpcap_dropped"] = std::stod(dropped[2]);
      state.counters["dumpcap_cpu_ns_per_stored_packet"] = dumpcapStored ? dumpcapCpu * 1e9 / dumpcapStored : 0;
    } else {
      std::fprintf(stderr, "dumpcap said: %s\n", output.c_str());
    }
    (void)received;
  }
}
BENCHMARK(BM_LiveReplayBesideDumpcap)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  std::string why;
  if (auto veth = VethNamespace::make(why)) setup.veth.emplace(std::move(*veth));
  if (setup.veth) {
    setup.folder = std::filesystem::temp_directory_path() / ("netloom-live-replay-" + std::to_string(::getpid()));
    std::filesystem::create_directories(setup.folder);
    setup.capture = setup.folder / "replay.pcap";
    int fds[2];
    if (!writeCapture() || ::pipe2(fds, O_CLOEXEC) != 0) return 1;
    setup.replayer = ::fork();
    if (setup.replayer == 0) {
      ::close(fds[1]);
      replay(fds[0]);
    }
    ::close(fds[0]);
    setup.go = fds[1];
  } else {
    std::fprintf(stderr, "skipped: %s\n", why.c_str());
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (setup.replayer > 0) {
    ::close(setup.go);
    ::kill(setup.replayer, SIGTERM);
    ::waitpid(setup.replayer, nullptr, 0);
  }
  std::error_code ignored;
  if (!setup.folder.empty()) std::filesystem::remove_all(setup.folder, ignored);
  setup.veth.reset();
  return 0;
}
