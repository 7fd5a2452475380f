#pragma once

// The loopback fixtures repeated into a capture of more than 100,000 packets, kept in memory and
// written to a temporary file for tshark (removed at exit), with what the bridge benchmarks share.

#include <benchmark/benchmark.h>
#include <pcap/pcap.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/PcapFrames.hpp"
#include "Vantler/Dissection/NetloomWiresharkBridge.hpp"

namespace netloom::bench {


struct Packet {
  pcap_pkthdr header;
  std::vector<std::uint8_t> bytes;
};

inline std::vector<Packet> readCapture(const std::string& path, int* linkType) {
  char error[PCAP_ERRBUF_SIZE] = {};
  std::vector<Packet> packets;
  pcap_t* handle = pcap_open_offline(path.c_str(), error);
  if (handle == nullptr) return packets;
  *linkType = pcap_datalink(handle);
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  while (pcap_next_ex(handle, &header, &data) == 1)
    packets.push_back({*header, std::vector<std::uint8_t>(data, data + header->caplen)});
  pcap_close(handle);
  return packets;
}

// The loopback fixtures repeated until there are more than 100,000 packets; every copy gets its
// own IPv4 addresses (127.a.b.1), so each is a new set of conversations.
struct LargeCapture {
  std::string path;
  std::vector<Packet> packets;
  int linkType = 1;

  LargeCapture() {
    std::vector<Packet> seed;
    for (const char* name : {"http.pcap", "tls.pcap", "dns-udp.pcap"}) {
      auto part = readCapture(std::string(NETLOOM_FIXTURES_DIR) + "/dissection/" + name, &linkType);
      seed.insert(seed.end(), part.begin(), part.end());
    }
    std::string pattern =
        (std::filesystem::temp_directory_path() / "netloom-bench-XXXXXX").string();
    const int fd = mkstemp(pattern.data());
    close(fd);
    path = pattern;
    pcap_t* dead = pcap_open_dead(linkType, 65535);
    pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
    std::uint32_t copy = 0;
    std::int64_t second = 1'700'000'000;
    while (packets.size() <= 100'000 && !seed.empty()) {
      ++copy;
      for (const Packet& original : seed) {
        Packet packet = original;
        packet.header.ts.tv_sec = second + packet.header.ts.tv_usec / 1'000'000;
        netloom::bench::giveCopyItsOwnAddresses(packet.bytes, copy);
        pcap_dump(reinterpret_cast<u_char*>(dumper), &packet.header, packet.bytes.data());
        packets.push_back(std::move(packet));
      }
      ++second;
    }
    pcap_dump_close(dumper);
    pcap_close(dead);
  }
  ~LargeCapture() { std::filesystem::remove(path); }
};

inline double cpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

inline const LargeCapture& capture() {
  static const LargeCapture instance;
  return instance;
}

inline NetloomWiresharkPacketContext contextFor(const Packet& packet, std::uint64_t id, int linkType) {
  NetloomWiresharkPacketContext context{};
  context.packetIdentifier = id;
  context.bytes = packet.bytes.data();
  context.capturedLength = packet.bytes.size();
  context.originalLength = packet.header.len;
  context.linkLayerType = linkType;
  context.timestampSeconds = packet.header.ts.tv_sec;
  context.timestampNanoseconds = static_cast<std::uint32_t>(packet.header.ts.tv_usec) * 1000;
  context.timestampPrecision = 6;
  context.hasTimestampPrecision = true;
  context.isClassicPCAP = true;
  return context;
}

// Wireshark's personal configuration for the run: one folder per process, removed at exit with
// what libwireshark wrote there.
inline const std::string& configurationDirectory() {
  struct Directory {
    std::string path;
    Directory() {
      std::string pattern =
          (std::filesystem::temp_directory_path() / "netloom-bench-ws-XXXXXX").string();
      if (mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~Directory() {
      std::error_code ignored;
      if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
  };
  static const Directory directory;
  return directory.path;
}

// The first pass over the whole capture, identifiers 1...n, finished.
inline void observeAll(NetloomWiresharkSession* session, const LargeCapture& large) {
  std::uint64_t id = 0;
  for (const Packet& packet : large.packets) {
    const auto context = contextFor(packet, ++id, large.linkType);
    NetloomWiresharkSessionObservePacket(session, &context);
    NetloomWiresharkStreamIndexResultDestroy(
        NetloomWiresharkSessionCopyPendingStreamIndexUpdates(session));
  }
  NetloomWiresharkSessionFinishFirstPass(session);
}

}  // namespace netloom::bench
