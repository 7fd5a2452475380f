// Following the largest TCP stream of a capture of more than 100,000 packets through the
// wrapper, beside `tshark -2 -q -z follow,tcp,raw,0` on the same file in the same run.
//
// Built into bench_dissection beside the two-pass benchmark; run with
// --benchmark_filter=Follow.
//
// The capture is built here in a temporary folder that the run removes: one long TCP exchange
// (stream 0: 10,000 requests of 200 bytes, each answered with 1,400 bytes and acknowledged),
// interleaved with the loopback fixtures repeated under their own addresses.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Vantler/Dissection/WiresharkEpanSession.hpp"
#include "bench/PacketRecords.hpp"

namespace {

using netloom::bench::Frame;

// Sums the ten big-endian 16-bit words of a 20-byte IPv4 header, folds the carries back into 16
// bits and complements the result; the checksum field must still be zero when this is called.
std::uint16_t ipChecksum(const std::uint8_t* header) {
  std::uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += (header[i] << 8) | header[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// Writes the low 16 bits big-endian; higher bits are dropped.
void put16(std::uint8_t* at, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 8);
  at[1] = static_cast<std::uint8_t>(value);
}

// Big-endian, as the high half followed by the low half.
void put32(std::uint8_t* at, std::uint32_t value) {
  put16(at, value >> 16);
  put16(at + 2, value & 0xFFFF);
}

// An Ethernet, IPv4 and TCP frame; checksums of TCP are left 0 (tshark does not check them).
Frame tcpFrame(bool fromClient, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
               std::size_t payload) {
  // 54 bytes are 14 of Ethernet, 20 of IPv4 and 20 of TCP; the MAC addresses stay zero.
  Frame frame{};
  frame.bytes.assign(54 + payload, 0);
  std::uint8_t* p = frame.bytes.data();
  // The high byte of EtherType 0x0800 (IPv4); the low byte is already 0.
  p[12] = 0x08;
  std::uint8_t* ip = p + 14;
  // Version 4 with a 5-word (20-byte) header.
  ip[0] = 0x45;
  // The total length covers the IP and TCP headers plus the payload: 40 + 200 = 240 bytes for a
  // request.
  put16(ip + 2, static_cast<std::uint32_t>(40 + payload));
  // TTL 64; protocol 6 is TCP.
  ip[8] = 64;
  ip[9] = 6;
  const std::uint8_t client[4] = {10, 0, 0, 1}, server[4] = {10, 0, 0, 2};
  std::memcpy(ip + 12, fromClient ? client : server, 4);
  std::memcpy(ip + 16, fromClient ? server : client, 4);
  // Computed last, once every other header field is set, over a checksum field that is still zero.
  put16(ip + 10, ipChecksum(ip));
  std::uint8_t* tcp = ip + 20;
  // The client uses port 45678 and the server 45679; the pair swaps with the direction.
  put16(tcp, fromClient ? 45678 : 45679);
  put16(tcp + 2, fromClient ? 45679 : 45678);
  put32(tcp + 4, seq);
  put32(tcp + 8, ack);
  // Data offset of 5 words, with no TCP options.
  tcp[12] = 0x50;
  tcp[13] = flags;
  put16(tcp + 14, 65535);
  // The payload is the letters a to z, repeated.
  for (std::size_t i = 0; i < payload; ++i) tcp[20 + i] = static_cast<std::uint8_t>('a' + i % 26);
  frame.header.caplen = frame.header.len = static_cast<bpf_u_int32>(frame.bytes.size());
  return frame;
}

// A handshake and then 10,000 rounds of three frames each give 30,003 frames.
std::vector<Frame> largestStream() {
  constexpr std::uint8_t kSyn = 0x02, kAck = 0x10, kPushAck = 0x18;
  std::vector<Frame> frames;
  // The next sequence number each side sends. The SYN uses one, so the first request carries 1001;
  // each round advances the client by 200 and the server by 1400.
  std::uint32_t c = 1000, s = 5000;
  frames.push_back(tcpFrame(true, c++, 0, kSyn, 0));
  frames.push_back(tcpFrame(false, s++, c, kSyn | kAck, 0));
  frames.push_back(tcpFrame(true, c, s, kAck, 0));
  for (int round = 0; round < 10'000; ++round) {
    frames.push_back(tcpFrame(true, c, s, kPushAck, 200));
    c += 200;
    frames.push_back(tcpFrame(false, s, c, kPushAck, 1400));
    s += 1400;
    frames.push_back(tcpFrame(true, c, s, kAck, 0));
  }
  return frames;
}

struct LargeCapture {
  std::filesystem::path directory;
  std::string path;
  std::vector<vantler::NativePacketRecord> records;
  std::size_t streamPackets = 0;

  LargeCapture() {
    std::vector<Frame> seed;
    for (const char* name : {"http.pcap", "tls.pcap", "dns-udp.pcap"}) {
      auto part = netloom::bench::readFrames(std::string(NETLOOM_FIXTURES_DIR) + "/dissection/" + name);
      seed.insert(seed.end(), part.begin(), part.end());
    }
    const std::vector<Frame> stream = largestStream();
    streamPackets = stream.size();
    std::vector<Frame> frames;
    std::size_t next = 0;
    // Each copy adds up to 15 stream frames and then every seed frame; copies go on until there
    // are more than 100,000 frames and the whole stream is placed, which needs at least 2001
    // copies (30,003 / 15).
    for (std::uint32_t copy = 1; frames.size() <= 100'000 || next < stream.size(); ++copy) {
      for (std::size_t i = 0; i < 15 && next < stream.size(); ++i) frames.push_back(stream[next++]);
      for (Frame frame : seed) {
        // Copy 300 gives 127.1.44.1.
        const std::uint8_t address[4] = {127, static_cast<std::uint8_t>(copy >> 8),
                                         static_cast<std::uint8_t>(copy & 0xFF), 1};
        // In an Ethernet frame, bytes 26–29 and 30–33 are the IPv4 source and destination; both
        // get the copy's address, and frames shorter than 34 bytes pass unchanged.
        if (frame.bytes.size() >= 34) {
          std::memcpy(&frame.bytes[26], address, 4);
          std::memcpy(&frame.bytes[30], address, 4);
        }
        frames.push_back(std::move(frame));
      }
    }
    // Every frame is restamped 10 µs after the one before it, starting from 1,700,000,000 s; the
    // fixtures' own times are dropped.
    std::int64_t micros = 1'700'000'000'000'000;
    for (Frame& frame : frames) {
      micros += 10;
      frame.header.ts.tv_sec = micros / 1'000'000;
      frame.header.ts.tv_usec = micros % 1'000'000;
    }
    // mkdtemp replaces the XXXXXX in place, so the pattern's buffer must be writable.
    std::string pattern = (std::filesystem::temp_directory_path() / "netloom-follow-XXXXXX").string();
    directory = mkdtemp(pattern.data());
    path = (directory / "large.pcap").string();
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 262144);
    pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
    for (const Frame& frame : frames)
      pcap_dump(reinterpret_cast<u_char*>(dumper), &frame.header, frame.bytes.data());
    pcap_dump_close(dumper);
    pcap_close(dead);
    // Records are numbered 1 to n in file order, so identifier k is records[k - 1]; followLargest
    // depends on this.
    records.reserve(frames.size());
    for (const Frame& frame : frames)
      records.push_back(netloom::bench::recordOf(frame.header, frame.bytes.data(),
                                                 records.size() + 1, DLT_EN10MB));
  }
  // Runs at static destruction and removes the capture together with anything the session wrote
  // under "support".
  ~LargeCapture() { std::filesystem::remove_all(directory); }
};

const LargeCapture& capture() {
  static const LargeCapture instance;
  return instance;
}

// User plus system CPU seconds. RUSAGE_CHILDREN counts only children that have been waited for,
// which popen/pclose and system do for tshark.
double cpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Exits on failure; otherwise it feeds every record, ignoring each result, and finishes the first
// pass before returning.
std::shared_ptr<vantler::WiresharkEpanSession> observedSession(const LargeCapture& large) {
  auto session = vantler::WiresharkEpanSession::create(
      false, vantler::WiresharkEpanSessionKind::ordinary, nullptr,
      vantler::WiresharkRuntimeConfiguration{large.directory / "support"});
  if (!session) {
    std::fprintf(stderr, "%s\n", session.error().localizedDescription.c_str());
    std::exit(1);
  }
  for (const auto& record : large.records) (void)(*session)->observePacket(record);
  (void)(*session)->finishFirstPass();
  return *session;
}

// Stream 0 from its first packet: candidates, then the follow itself.
std::size_t followLargest(vantler::WiresharkEpanSession& session, const LargeCapture& large) {
  // The identifiers that come back are 1-based and map to records[id - 1].
  const auto candidates = session.followStreamCandidates(1, 250'000);
  if (!candidates) std::exit(1);
  std::vector<vantler::NativePacketRecord> snapshot;
  snapshot.reserve(candidates->size());
  for (std::uint64_t id : *candidates) snapshot.push_back(large.records[id - 1]);
  // records[0] is the client's SYN, because the first copy places stream frames ahead of any
  // fixture.
  const auto followed = session.followStream(
      large.records[0], vantler::FollowStreamProtocol::tcp, snapshot,
      vantler::FollowStreamLimits::defaultLimits(), 0, static_cast<std::int64_t>(snapshot.size()));
  if (!followed) {
    std::fprintf(stderr, "%s\n", followed.error().localizedDescription.c_str());
    std::exit(1);
  }
  return followed->records.size();
}

// The follow alone, as a user waits for it once the capture is loaded.
void BM_BridgeFollowLargestStream(benchmark::State& state) {
  const LargeCapture& large = capture();
  // The session and its first pass are built before the timed loop, so only the follow is timed.
  auto session = observedSession(large);
  std::size_t records = 0;
  const double cpuBefore = cpuSeconds(RUSAGE_SELF);
  for (auto _ : state) records = followLargest(*session, large);
  state.counters["cpu_s"] =
      (cpuSeconds(RUSAGE_SELF) - cpuBefore) / static_cast<double>(state.iterations());
  state.counters["packets"] = static_cast<double>(large.records.size());
  state.counters["stream_packets"] = static_cast<double>(large.streamPackets);
  state.counters["records"] = static_cast<double>(records);
}

// Everything tshark does: the first pass over the whole capture as well, then the follow.
void BM_BridgeFirstPassAndFollow(benchmark::State& state) {
  const LargeCapture& large = capture();
  std::size_t records = 0;
  const double cpuBefore = cpuSeconds(RUSAGE_SELF);
  for (auto _ : state) {
    // A fresh session is built every iteration, so the whole-capture first pass is timed together
    // with the follow.
    auto session = observedSession(large);
    records = followLargest(*session, large);
  }
  state.counters["cpu_s"] =
      (cpuSeconds(RUSAGE_SELF) - cpuBefore) / static_cast<double>(state.iterations());
  state.counters["records"] = static_cast<double>(records);
}

void BM_TsharkFollowRaw(benchmark::State& state) {
  const LargeCapture& large = capture();
  const std::string command = "HOME=/nonexistent tshark -2 -q -n -r '" + large.path +
                              "' -z follow,tcp,raw,0 2>/dev/null";
  std::size_t lines = 0;
  const double cpuBefore = cpuSeconds(RUSAGE_CHILDREN);
  for (auto _ : state) {
    lines = 0;
    if (FILE* pipe = popen(command.c_str(), "r")) {
      // Static, so the 64 KiB buffer is not on the stack.
      static char line[1 << 16];
      // Counts lines that begin with a tab, a digit or a letter a–f, as the raw output's data
      // lines do; lines beginning with anything else are not counted.
      while (std::fgets(line, sizeof line, pipe) != nullptr)
        if (line[0] == '\t' || (line[0] >= '0' && line[0] <= '9') || (line[0] >= 'a' && line[0] <= 'f'))
          ++lines;
      pclose(pipe);
    }
  }
  state.counters["cpu_s"] =
      (cpuSeconds(RUSAGE_CHILDREN) - cpuBefore) / static_cast<double>(state.iterations());
  state.counters["records"] = static_cast<double>(lines);
}

}  // namespace

// Wall time, because tshark's work happens in a child process; the CPU counters sit beside it.
BENCHMARK(BM_BridgeFollowLargestStream)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_BridgeFirstPassAndFollow)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_TsharkFollowRaw)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
