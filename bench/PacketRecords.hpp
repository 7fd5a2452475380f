#pragma once

// Shared by the analyzer benchmarks: packet records as a capture loop makes them from what
// libpcap hands over (the bytes copied), and a repeated Ethernet capture's frames as records in
// memory, so that a benchmark can time the analyzer without reading.

#include <cstdint>
#include <vector>

#include "Vantler/Model/NativePacketRecord.hpp"
#include "bench/PcapFrames.hpp"

namespace netloom::bench {

inline vantler::NativePacketRecord recordOf(const pcap_pkthdr& header, const u_char* data,
                                           std::uint64_t number, int linkType) {
  vantler::NativePacketRecord record;
  record.packetNumber = number;
  record.identifier = number;
  record.timestamp =
      vantler::Date{static_cast<double>(header.ts.tv_sec) + header.ts.tv_usec / 1e6};
  record.rawBytes = vantler::SharedBytes(data, header.caplen);
  record.originalLength = header.len;
  record.linkLayerType = linkType;
  return record;
}

inline std::vector<vantler::NativePacketRecord> ethernetRecords(const std::vector<Frame>& frames) {
  std::vector<vantler::NativePacketRecord> records;
  records.reserve(frames.size());
  for (const Frame& frame : frames)
    records.push_back(recordOf(frame.header, frame.bytes.data(), records.size() + 1, 1));
  return records;
}

}  // namespace netloom::bench
