#pragma once

// Runs the Wireshark command-line tools as independent oracles.

#include <array>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace capturetest {

// Standard output of a shell command (paths are ours, without quotes in them).
inline std::string commandOutput(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return out;
  std::array<char, 4096> chunk{};
  std::size_t n = 0;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) out.append(chunk.data(), n);
  ::pclose(pipe);
  return out;
}

inline std::vector<std::string> splitOn(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  if (!text.empty() && text.back() == separator) parts.emplace_back();
  return parts;
}

struct TsharkFrame {
  std::string timeEpoch;
  std::string length;
  std::string capturedLength;
  std::string interfaceID;
  std::string comment;
  std::string encapsulation;
};

// One entry per packet; tshark's pseudo-frames for unknown blocks (no encapsulation) are left out.
inline std::vector<TsharkFrame> tsharkFrames(const std::filesystem::path& file) {
  const auto out = commandOutput("tshark -n -r '" + file.string() +
                                 "' -T fields -E separator=/t -e frame.time_epoch -e frame.len -e frame.cap_len"
                                 " -e frame.interface_id -e frame.comment -e frame.encap_type");
  std::vector<TsharkFrame> frames;
  for (const auto& line : splitOn(out, '\n')) {
    if (line.empty()) continue;
    auto f = splitOn(line, '\t');
    f.resize(6);
    if (f[5].empty()) continue;
    frames.push_back({f[0], f[1], f[2], f[3], f[4], f[5]});
  }
  return frames;
}

inline bool tsharkAvailable() { return !commandOutput("command -v tshark").empty(); }

}  // namespace capturetest
