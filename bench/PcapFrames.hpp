#pragma once

// Shared by the benchmarks: read a capture's frames with libpcap, and write frames repeated
// into a temporary capture of at least a given number of packets.

#include <pcap/pcap.h>
#include <unistd.h>

#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace netloom::bench {

// Copy n of a repeated loopback capture gets its own IPv4 addresses (127.a.b.1 on both sides),
// so that every copy is a new set of conversations rather than a retransmission.
inline void giveCopyItsOwnAddresses(std::vector<std::uint8_t>& bytes, std::uint32_t copy) {
  if (bytes.size() < 34) return;
  const std::uint8_t address[4] = {127, static_cast<std::uint8_t>(copy >> 8),
                                   static_cast<std::uint8_t>(copy & 0xFF), 1};
  std::memcpy(&bytes[26], address, 4);
  std::memcpy(&bytes[30], address, 4);
}

struct Frame {
  pcap_pkthdr header;
  std::vector<u_char> bytes;
};

inline std::vector<Frame> readFrames(const std::string& path) {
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

// Ethernet frames repeated in order until at least `minimumPackets` are written; the caller
// removes the returned file.
inline std::string writeRepeatedCapture(const std::vector<Frame>& frames,
                                        std::size_t minimumPackets, const char* namePrefix) {
  std::string file = std::string("/tmp/") + namePrefix + "-XXXXXX";
  const int fd = ::mkstemp(file.data());
  if (fd < 0 || frames.empty()) std::exit(1);
  ::close(fd);
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, 262144);
  pcap_dumper_t* dumper = pcap_dump_open(dead, file.c_str());
  std::size_t written = 0;
  while (written < minimumPackets) {
    for (const Frame& frame : frames) {
      pcap_dump(reinterpret_cast<u_char*>(dumper), &frame.header, frame.bytes.data());
      ++written;
    }
  }
  pcap_dump_close(dumper);
  pcap_close(dead);
  return file;
}

inline pcap_t* openOffline(const std::string& path) {
  char error[PCAP_ERRBUF_SIZE] = {};
  pcap_t* handle = pcap_open_offline(path.c_str(), error);
  if (handle == nullptr) std::exit(1);
  return handle;
}

}  // namespace netloom::bench
