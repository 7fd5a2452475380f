/*
 * Writes a UDP capture file with libpcap, then forks a replayer child that blocks on a pipe until
 * one byte arrives, enters the veth namespace and injects every frame of that file. LiveReplay
 * owns the pair, the temporary folder, the child's PID and the pipe's write end; replayAndWait
 * releases and reaps the child. DumpcapBeside takes a RUSAGE_CHILDREN snapshot before spawning
 * dumpcap and subtracts it, and the replayer's usage, after terminating dumpcap, so the order is
 * start, replayAndWait, finish. The remaining helpers read process figures from getrusage, /proc
 * and mallinfo2, and poll until progress settles.
 */
#include "LiveReplaySupport.hpp"

#include <fcntl.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <pcap/pcap.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

namespace netloom::bench {
namespace {

using netloom::test::ChildProcess;
using netloom::test::VethNamespace;

std::vector<std::uint8_t> octets(const std::string& address) {
  std::vector<std::uint8_t> out;
  std::size_t start = 0;
  for (int k = 0; k < 4; ++k) {
    const auto end = address.find('.', start);
    out.push_back(static_cast<std::uint8_t>(std::stoi(address.substr(start, end - start))));
    start = end + 1;
  }
  return out;
}

// The dead handle only supplies the dumper's link type and snapshot length. Timestamps advance one
// second per thousand frames, so frame 2500 gets the base plus 2.
bool writeCapture(const std::filesystem::path& file, const std::string& from, const std::string& to) {
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
  pcap_dumper_t* dumper = pcap_dump_open(dead, file.c_str());
  if (dumper == nullptr) {
    pcap_close(dead);
    return false;
  }
  for (std::size_t i = 0; i < kReplayPacketCount; ++i) {
    const auto bytes = replayFrame(i, from, to);
    pcap_pkthdr header{};
    header.ts.tv_sec = 1'700'000'000 + static_cast<long>(i / 1000);
    header.caplen = header.len = static_cast<bpf_u_int32>(bytes.size());
    pcap_dump(reinterpret_cast<u_char*>(dumper), &header, bytes.data());
  }
  pcap_dump_close(dumper);
  pcap_close(dead);
  return true;
}

// The replayer: enters the namespace and injects every frame on its end as fast as the kernel
// takes them, once the byte on `go` arrives.
[[noreturn]] void replay(int go, const std::string& namespaceName, const std::string& interface,
                         const std::filesystem::path& capture) {
  char byte = 0;
  // A write end closed without a byte gives EOF here, and the child exits with 2. Exits 3 and 4
  // mark namespace and pcap failures.
  if (::read(go, &byte, 1) != 1) ::_exit(2);
  const auto netns = "/run/netns/" + namespaceName;
  const int ns = ::open(netns.c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) ::_exit(3);
  char error[PCAP_ERRBUF_SIZE] = {};
  // Not promiscuous, with a 1 ms timeout; this handle is only used to inject.
  pcap_t* out = pcap_open_live(interface.c_str(), 65535, 0, 1, error);
  pcap_t* in = pcap_open_offline(capture.c_str(), error);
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

}  // namespace

std::vector<std::uint8_t> replayFrame(std::size_t i, const std::string& from, const std::string& to) {
  static constexpr std::size_t lengths[] = {54, 66, 1514, 590, 74, 1514, 342, 128};
  // Eight lengths cycle by index. The floor of 42 keeps room for the 14-byte Ethernet, 20-byte
  // IPv4 and 8-byte UDP headers; the rest of the frame is filled with the low byte of i.
  const std::size_t length = std::max<std::size_t>(lengths[i % std::size(lengths)], 42);
  std::vector<std::uint8_t> bytes(length, static_cast<std::uint8_t>(i));
  const std::uint8_t ethernet[14] = {0x02, 0x4e, 0x4c, 0, 0, 1, 0x02, 0x4e, 0x4c, 0, 0, 2, 0x08, 0};
  std::copy(std::begin(ethernet), std::end(ethernet), bytes.begin());
  // Frame 2 (1514 bytes) gets IP length 1500 and UDP length 1480; frame 0 (54 bytes) gets 40 and
  // 20.
  const auto ipLength = static_cast<std::uint16_t>(length - 14);
  const auto source = octets(from);
  const auto destination = octets(to);
  std::uint8_t ip[20] = {0x45, 0, static_cast<std::uint8_t>(ipLength >> 8), static_cast<std::uint8_t>(ipLength),
                         0, 0, 0x40, 0, 64, 17, 0, 0, source[0], source[1], source[2], source[3],
                         destination[0], destination[1], destination[2], destination[3]};
  // IPv4 header checksum: the one's-complement sum of ten 16-bit words, taken while the checksum
  // field is still zero, with carries folded back into the low 16 bits.
  std::uint32_t sum = 0;
  for (int k = 0; k < 20; k += 2) sum += static_cast<std::uint32_t>(ip[k] << 8 | ip[k + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  ip[10] = static_cast<std::uint8_t>(~sum >> 8);
  ip[11] = static_cast<std::uint8_t>(~sum);
  std::copy(std::begin(ip), std::end(ip), bytes.begin() + 14);
  // Sixty-four source ports give the 64 flows; the destination port is fixed, and a UDP checksum
  // of zero means none over IPv4.
  const auto sourcePort = static_cast<std::uint16_t>(50000 + i % 64);
  const auto udpLength = static_cast<std::uint16_t>(ipLength - 20);
  const std::uint8_t udp[8] = {static_cast<std::uint8_t>(sourcePort >> 8), static_cast<std::uint8_t>(sourcePort),
                               0x9c, 0x40, static_cast<std::uint8_t>(udpLength >> 8),
                               static_cast<std::uint8_t>(udpLength), 0, 0};
  std::copy(std::begin(udp), std::end(udp), bytes.begin() + 34);
  return bytes;
}

// MARK: - LiveReplay

std::optional<LiveReplay> LiveReplay::prepare(const std::string& tag, std::string& why) {
  auto veth = VethNamespace::make(why);
  if (!veth) return std::nullopt;
  LiveReplay made;
  made.veth_.emplace(std::move(*veth));
  // Suffixing the PID keeps concurrent runs from sharing a folder. On any failure below, `made` is
  // destroyed and its destructor removes the folder.
  made.folder_ = std::filesystem::temp_directory_path() / (tag + "-" + std::to_string(::getpid()));
  std::filesystem::create_directories(made.folder_);
  const auto capture = made.folder_ / "replay.pcap";
  int fds[2];
  if (!writeCapture(capture, made.veth_->peerAddress(), made.veth_->hostAddress()) ||
      ::pipe2(fds, O_CLOEXEC) != 0) {
    why = "cannot write the replay capture";
    return std::nullopt;
  }
  // A failed fork leaves -1 here, so replayAndWait later reports nothing. The child never returns
  // from replay.
  made.replayer_ = ::fork();
  if (made.replayer_ == 0) {
    ::close(fds[1]);
    replay(fds[0], made.veth_->namespaceName(), made.veth_->peerInterface(), capture);
  }
  ::close(fds[0]);
  made.go_ = fds[1];
  return made;
}

LiveReplay::LiveReplay(LiveReplay&& other) noexcept
    : veth_(std::move(other.veth_)),
      folder_(std::exchange(other.folder_, {})),
      replayer_(std::exchange(other.replayer_, -1)),
      go_(std::exchange(other.go_, -1)) {
  // A moved-from optional still holds a value, so it is reset explicitly; the exchanges leave
  // `other` with nothing for its destructor to close, kill or remove.
  other.veth_.reset();
}

LiveReplay::~LiveReplay() {
  // Closing first lets a replayer still waiting for its byte exit on EOF before the signal reaches
  // it.
  if (go_ >= 0) ::close(go_);
  if (replayer_ > 0) {
    ::kill(replayer_, SIGTERM);
    ::waitpid(replayer_, nullptr, 0);
  }
  std::error_code ignored;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

std::optional<rusage> LiveReplay::replayAndWait() {
  // A single byte releases the child, and wait4 blocks until it exits and yields its usage.
  // Setting -1 afterwards makes any later call return nothing and keeps the destructor from
  // signalling a reaped PID. The exit status is not checked.
  if (replayer_ <= 0 || ::write(go_, "g", 1) != 1) return std::nullopt;
  rusage usage{};
  int status = 0;
  ::wait4(replayer_, &status, 0, &usage);
  replayer_ = -1;
  return usage;
}

// MARK: - dumpcap

std::optional<DumpcapBeside> DumpcapBeside::start(const LiveReplay& replay) {
  rusage childrenBefore{};
  ::getrusage(RUSAGE_CHILDREN, &childrenBefore);
  auto process = ChildProcess::spawn({"dumpcap", "-i", replay.veth().hostInterface(), "-f", replay.captureFilter(),
                                      "-s", std::to_string(kReplaySnapshotLength), "-B",
                                      std::to_string(kReplayBufferMebibytes), "-w",
                                      (replay.folder() / "dumpcap.pcapng").string()});
  if (!process || !process->waitForOutput("Capturing on")) return std::nullopt;
  // dumpcap announces itself slightly before it captures.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return DumpcapBeside(std::move(*process), childrenBefore);
}

std::optional<DumpcapBeside::Figures> DumpcapBeside::finish(const rusage& replayerUsage) {
  process_.terminate();
  rusage childrenAfter{};
  ::getrusage(RUSAGE_CHILDREN, &childrenAfter);
  // The children's delta holds both dumpcap and the reaped replayer, so the replayer's own usage
  // is taken out.
  const double cpu = cpuSeconds(childrenAfter) - cpuSeconds(childrenBefore_) - cpuSeconds(replayerUsage);
  std::smatch captured;
  std::smatch dropped;
  const auto& output = process_.output();
  if (!std::regex_search(output, captured, std::regex("Packets captured: (\\d+)")) ||
      !std::regex_search(output, dropped, std::regex("received/dropped on interface '[^']*': (\\d+)/(\\d+)"))) {
    std::fprintf(stderr, "dumpcap said: %s\n", output.c_str());
    return std::nullopt;
  }
  Figures figures;
  figures.stored = std::stod(captured[1]);
  // Group 2 is the dropped half of the received/dropped pair.
  figures.dropped = std::stod(dropped[2]);
  figures.cpuNanosecondsPerStoredPacket = figures.stored > 0 ? cpu * 1e9 / figures.stored : 0;
  return figures;
}

// MARK: - Process figures

double cpuSeconds(const rusage& usage) {
  // User plus system time; seconds and microseconds are summed separately.
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double processCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return cpuSeconds(usage);
}

long residentKilobytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The value after "VmRSS:" is in kB; stol skips the leading blanks and stops at the unit.
    // Gives 0 if the line is absent.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

std::uint64_t heapBytesInUse() {
  const auto info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

double loadAverage() {
  std::ifstream file("/proc/loadavg");
  double oneMinute = 0;
  file >> oneMinute;
  return oneMinute;
}

int runWithLiveReplay(int argc, char** argv, const std::string& tag, std::optional<LiveReplay>& replay) {
  std::string why;
  // Prepared before benchmark::Initialize, so the fork happens while only this thread exists.
  if (auto made = LiveReplay::prepare(tag, why)) replay.emplace(std::move(*made));
  if (!replay) std::fprintf(stderr, "skipped: %s\n", why.c_str());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Reset here so the child is reaped and the folder removed before returning. The result is 0
  // even when everything was skipped.
  replay.reset();
  return 0;
}

void waitUntilSettled(const std::function<std::uint64_t()>& progress, const std::function<bool()>& done) {
  // Starting from ~0 keeps the first sample from counting as quiet. A flat progress of 5 yields
  // quiet 0, 1, 2, 3, so it returns after four steps, about two seconds.
  std::uint64_t last = ~0ULL;
  for (int quiet = 0; quiet < 3;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (done()) return;
    const auto now = progress();
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
}

}  // namespace netloom::bench
