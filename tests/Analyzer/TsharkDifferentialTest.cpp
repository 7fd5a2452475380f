// Differential test against tshark 4.0 on every analyzer fixture: addresses, ports, IP protocol,
// TCP flags and lengths, UDP lengths, ICMP type and code, ARP opcode, and the grouping of packets
// into TCP and UDP conversations. Differences are allowed only where the analyzer knowingly
// stops (a header shorter than its base length, IPv6 extension headers, VLAN tags, the packet
// quoted inside an ICMP error) or decodes by rule what tshark refuses (listed below).

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AnalyzerTestSupport.hpp"
#include "Vantler/Analyzer/PacketAnalyzer.hpp"

namespace {

using namespace analyzertest;
using vantler::AnalyzedPacket;
using Fields = std::map<std::string, std::string>;

const std::vector<std::string> kFields{
    "eth.src",     "eth.dst",     "ip.src",      "ip.dst",      "ipv6.src",
    "ipv6.dst",    "arp.src.proto_ipv4",         "arp.dst.proto_ipv4",
    "arp.opcode",  "ip.proto",    "ipv6.nxt",    "tcp.srcport", "tcp.dstport",
    "tcp.flags",   "tcp.len",     "udp.srcport", "udp.dstport", "udp.length",
    "icmp.type",   "icmp.code",   "icmpv6.type", "icmpv6.code", "tcp.stream",
    "udp.stream"};

// Packets where the analyzer follows its own rule and tshark another; "*" is every field.
const std::map<std::string, std::set<std::string>> kAllowed{
    // The loopback family word says IPv6 (30); the analyzer trusts the version nibble (IPv4).
    {"crafted-null.pcap:2", {"*"}},
    // IPv4 total length 10 (below the header): tshark stops, the analyzer reads UDP with an
    // empty payload.
    {"crafted-ethernet.pcap:13", {"*"}},
    // TCP data offset 4: the analyzer still skips the 20-byte base header, tshark 16 bytes.
    {"crafted-ethernet.pcap:25", {"tcp.len", "tcp.flags"}},
    // Data offset 15 with the options cut by the capture: tshark gives no segment length, the
    // analyzer a payload of 0 bytes.
    {"crafted-ethernet.pcap:39", {"tcp.len"}},
};

std::optional<long long> number(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 0);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return value;
}

// "Echo Request (8)" -> "8", "request (1)" -> "1", "3" -> "3".
std::string trailingNumber(const std::string& text) {
  const auto open = text.rfind('(');
  if (open == std::string::npos || text.back() != ')') return text;
  return text.substr(open + 1, text.size() - open - 2);
}

std::string protocolNumber(const std::string& name) {
  static const std::map<std::string, std::string> kNumbers{
      {"ICMP", "1"}, {"TCP", "6"}, {"UDP", "17"}, {"ICMPv6", "58"}};
  const auto it = kNumbers.find(name);
  return it == kNumbers.end() ? name : it->second;
}

std::optional<std::string> tsharkPath() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
    const std::filesystem::path p = std::filesystem::path(dir) / "tshark";
    if (std::filesystem::exists(p)) return p.string();
  }
  return std::nullopt;
}

std::vector<Fields> runTshark(const std::string& tshark, const std::filesystem::path& file) {
  // Fragments are not reassembled by the analyzer: tshark reads each fragment alone too.
  std::string command = "'" + tshark + "' -n -o ip.defragment:FALSE -r '" + file.string() +
                        "' -T fields -E separator=/t -E occurrence=f -e frame.number";
  for (const auto& field : kFields) command += " -e " + field;
  command += " 2>/dev/null";
  std::vector<Fields> rows;
  std::istringstream lines(analyzertest::commandOutput(command));
  std::string line;
  while (std::getline(lines, line)) {
    const std::vector<std::string> columns = analyzertest::tabColumns(line);
    Fields row;
    for (std::size_t i = 0; i < kFields.size() && i + 1 < columns.size(); ++i) {
      if (!columns[i + 1].empty()) row[kFields[i]] = columns[i + 1];
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The same fields read from the analyzer's detail tree.
Fields analyzerFields(const AnalyzedPacket& packet) {
  Fields out;
  auto take = [&](const char* id, const char* field, std::string (*convert)(const std::string&)) {
    if (const auto* node = findNode(packet.detailNodes, id); node && node->value) {
      out[field] = convert ? convert(*node->value) : *node->value;
    }
  };
  take("eth.src", "eth.src", nullptr);
  take("eth.dst", "eth.dst", nullptr);
  take("ipv4.src", "ip.src", nullptr);
  take("ipv4.dst", "ip.dst", nullptr);
  take("ipv6.src", "ipv6.src", nullptr);
  take("ipv6.dst", "ipv6.dst", nullptr);
  take("arp.senderIP", "arp.src.proto_ipv4", nullptr);
  take("arp.targetIP", "arp.dst.proto_ipv4", nullptr);
  take("arp.opcode", "arp.opcode", trailingNumber);
  take("ipv4.protocol", "ip.proto", protocolNumber);
  take("ipv6.nextHeader", "ipv6.nxt", protocolNumber);
  take("tcp.srcPort", "tcp.srcport", nullptr);
  take("tcp.dstPort", "tcp.dstport", nullptr);
  take("tcp.flags", "tcp.flags", [](const std::string& v) { return v.substr(0, v.find(' ')); });
  take("udp.srcPort", "udp.srcport", nullptr);
  take("udp.dstPort", "udp.dstport", nullptr);
  take("udp.length", "udp.length", nullptr);
  take("icmp.type", "icmp.type", trailingNumber);
  take("icmp.code", "icmp.code", nullptr);
  take("icmpv6.type", "icmpv6.type", trailingNumber);
  take("icmpv6.code", "icmpv6.code", nullptr);
  if (packet.tcpPayloadLength) out["tcp.len"] = std::to_string(*packet.tcpPayloadLength);
  return out;
}

bool sameValue(const std::string& a, const std::string& b) {
  const auto na = number(a), nb = number(b);
  if (na && nb) return *na == *nb;
  return a == b;
}

bool knowinglyUndecoded(const AnalyzedPacket& packet, const std::string& field) {
  using Kind = vantler::PacketDecodeStatus::Kind;
  // A header shorter than its base length is not decoded at all; tshark shows what it can.
  if (packet.decodeStatus.kind == Kind::malformed) return true;
  if (packet.decodeStatus.kind == Kind::unsupported) {
    const std::string reason = packet.decodeStatus.reason.value_or("");
    // IPv6 extension headers and VLAN tags are not walked.
    for (const char* stop : {"Unsupported IP protocol 0.", "Unsupported IP protocol 43.",
                             "Unsupported IP protocol 44.", "Unsupported IP protocol 60.",
                             "Unsupported EtherType 0x8100."}) {
      if (reason == stop) return true;
    }
  }
  // An ICMP error quotes the packet that caused it; the quoted headers are not decoded.
  if (packet.transportHint == vantler::TransportProtocolHint::icmp &&
      (field.starts_with("tcp.") || field.starts_with("udp.") || field.starts_with("icmp"))) {
    return true;
  }
  return false;
}

std::vector<std::string> fixtureFiles() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(fixture(""))) {
    if (entry.path().extension() == ".pcap") names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Both sides must partition the packets the same way: a bijection between stream ids.
void expectSameGrouping(const std::string& file, const char* protocol,
                        const std::vector<std::pair<std::uint32_t, std::string>>& pairs) {
  std::map<std::uint32_t, std::set<std::string>> ours;
  std::map<std::string, std::set<std::uint32_t>> theirs;
  for (const auto& [id, index] : pairs) {
    ours[id].insert(index);
    theirs[index].insert(id);
  }
  for (const auto& [id, indexes] : ours) {
    EXPECT_EQ(indexes.size(), 1u) << file << ": " << protocol << " stream id " << id
                                  << " spans several tshark streams";
  }
  for (const auto& [index, ids] : theirs) {
    EXPECT_EQ(ids.size(), 1u) << file << ": " << protocol << ".stream " << index
                              << " is split by the analyzer";
  }
}

TEST(TsharkDifferential, FieldsAndStreamGroupingAgree) {
  const auto tshark = tsharkPath();
  if (!tshark) GTEST_SKIP() << "tshark is not installed (scripts/setup installs it)";
  std::size_t compared = 0;
  std::set<std::string> filesSeen;
  for (const auto& name : fixtureFiles()) {
    const auto records = readCapture(fixture(name));
    const auto rows = runTshark(*tshark, fixture(name));
    ASSERT_EQ(rows.size(), records.size()) << name << ": tshark read another packet count";
    std::vector<std::pair<std::uint32_t, std::string>> tcpPairs, udpPairs;
    for (std::size_t i = 0; i < records.size(); ++i) {
      const AnalyzedPacket packet = vantler::analyzePacket(records[i]);
      const Fields ours = analyzerFields(packet);
      const Fields& theirs = rows[i];
      const std::string where = name + ":" + std::to_string(i + 1);
      const auto allowed = kAllowed.find(where);
      auto isAllowed = [&](const std::string& field) {
        return allowed != kAllowed.end() &&
               (allowed->second.contains("*") || allowed->second.contains(field));
      };
      for (const auto& field : kFields) {
        if (field == "tcp.stream" || field == "udp.stream") continue;
        const auto a = ours.find(field);
        const auto b = theirs.find(field);
        if (a == ours.end() && b == theirs.end()) continue;
        if (isAllowed(field)) continue;
        if (a != ours.end() && b != theirs.end()) {
          EXPECT_TRUE(sameValue(a->second, b->second))
              << where << " " << field << ": analyzer " << a->second << ", tshark " << b->second;
          ++compared;
        } else if (a != ours.end()) {
          ADD_FAILURE() << where << " " << field << ": analyzer " << a->second
                        << ", tshark has none";
        } else if (!knowinglyUndecoded(packet, field)) {
          ADD_FAILURE() << where << " " << field << ": tshark " << b->second
                        << ", analyzer has none (" << packet.infoSummary << ")";
        }
      }
      // The summary's endpoints agree with the network layer's nodes.
      if (const auto src = ours.find("ip.src");
          src != ours.end() && packet.decodeStatus.kind != vantler::PacketDecodeStatus::Kind::malformed) {
        EXPECT_EQ(packet.sourceAddress, src->second) << where;
      }
      if (packet.streamID && !isAllowed("*")) {
        const bool isTCP = packet.tcpFlags.has_value();
        const auto index = theirs.find(isTCP ? "tcp.stream" : "udp.stream");
        if (index != theirs.end()) {
          (isTCP ? tcpPairs : udpPairs).emplace_back(*packet.streamID, index->second);
        }
      }
    }
    expectSameGrouping(name, "tcp", tcpPairs);
    expectSameGrouping(name, "udp", udpPairs);
    filesSeen.insert(name);
  }
  // Every link-layer family of the fixtures took part, and the comparison was not vacuous.
  for (const char* must : {"loopback.pcap", "veth.pcap", "any-sll.pcap", "any-sll2.pcap",
                           "crafted-null.pcap", "crafted-raw101.pcap", "fragmented-udp.pcap"}) {
    EXPECT_TRUE(filesSeen.contains(must)) << must;
  }
  EXPECT_GT(compared, 2000u);
  std::printf("compared %zu field values with tshark\n", compared);
}

}  // namespace
