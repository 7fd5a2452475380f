#pragma once

// The tshark oracle of stream following and the record form the follow tests compare.

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "tests/Dissection/DissectionTestSupport.hpp"

namespace netloom::test {

struct FollowedRecord {
  bool isServer = false;
  std::uint64_t packet = 0;
  std::string hex;
  bool operator==(const FollowedRecord&) const = default;
};

inline std::string hexOf(const std::uint8_t* bytes, std::uint64_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::uint64_t i = 0; i < length; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

// `tshark -2 -q -z follow,<protocol>,raw,<stream>`: the two nodes and one line per record, the
// server's indented by a tab.
struct OracleFollow {
  std::string client;
  std::string server;
  std::vector<FollowedRecord> records;  // packet numbers are not printed
};

inline OracleFollow tsharkFollow(const std::string& name, const std::string& protocol,
                          std::uint32_t stream) {
  const std::string output = runCommand("tshark -2 -q -n -r '" + fixturePath(name) +
                                        "' -z follow," + protocol + ",raw," +
                                        std::to_string(stream));
  OracleFollow oracle;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("Node 0: ", 0) == 0) {
      oracle.client = line.substr(8);
    } else if (line.rfind("Node 1: ", 0) == 0) {
      oracle.server = line.substr(8);
    } else if (!line.empty() && line.find_first_not_of("\t0123456789abcdef") == std::string::npos) {
      const bool server = line[0] == '\t';
      oracle.records.push_back({server, 0, line.substr(server ? 1 : 0)});
    }
  }
  return oracle;
}

}  // namespace netloom::test
