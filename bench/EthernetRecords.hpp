#pragma once

// Shared by the analyzer benchmarks: the frames of a repeated Ethernet capture as packet records
// in memory, numbered from 1, so that a benchmark can time the analyzer without reading.

#include <vector>

#include "Vantler/Model/NativePacketRecord.hpp"
#include "bench/PcapFrames.hpp"

namespace netloom::bench {

inline std::vector<vantler::NativePacketRecord> ethernetRecords(const std::vector<Frame>& frames) {
  std::vector<vantler::NativePacketRecord> records;
  records.reserve(frames.size());
  for (const Frame& frame : frames) {
    vantler::NativePacketRecord record;
    record.packetNumber = records.size() + 1;
    record.rawBytes = vantler::SharedBytes(frame.bytes.data(), frame.bytes.size());
    record.originalLength = frame.header.len;
    record.linkLayerType = 1;
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace netloom::bench
