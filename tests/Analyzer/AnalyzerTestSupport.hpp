#pragma once

// Packet records from hex text or from capture files, and look-ups in detail trees.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "Vantler/Analyzer/AnalyzedPacket.hpp"
#include "Vantler/Model/NativePacketRecord.hpp"

namespace analyzertest {

// Hex digits with any white space between them.
std::vector<std::uint8_t> bytesFromHex(std::string_view hex);

vantler::NativePacketRecord makeRecord(std::int32_t linkType, std::vector<std::uint8_t> bytes,
                                       std::uint64_t number = 1);

// Every record of a classic pcap file, numbered from 1 (read with libpcap).
std::vector<vantler::NativePacketRecord> readCapture(const std::filesystem::path& path);

std::filesystem::path fixture(std::string_view name);

// Depth-first search by id; nullptr when absent.
const vantler::PacketDetailNode* findNode(const std::vector<vantler::PacketDetailNode>& nodes,
                                          std::string_view id);

// Every byte range in the tree lies inside [0, captured] and every node's raw value, when
// present, is the hex of a range that is wholly captured. Returns the first offending id.
std::string firstRangeFault(const std::vector<vantler::PacketDetailNode>& nodes,
                            std::int64_t captured);

// Everything a shell command prints on standard output; empty when it cannot start.
inline std::string commandOutput(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  ::pclose(pipe);
  return output;
}

// One line of `tshark -T fields -E separator=/t`, cut at its tabs.
inline std::vector<std::string> tabColumns(const std::string& line) {
  std::vector<std::string> columns;
  std::size_t start = 0;
  while (true) {
    const auto tab = line.find('\t', start);
    columns.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return columns;
}

}  // namespace analyzertest
