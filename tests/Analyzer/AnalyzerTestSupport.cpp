/*
 * Test helpers that turn hex text into bytes, build packet records from bytes or from pcap files
 * read with libpcap, locate fixtures, and walk detail-node trees. findNode and firstRangeFault
 * both work depth-first, checking a parent before its children, so each returns the first match in
 * that order.
 */
#include "AnalyzerTestSupport.hpp"

#include <pcap/pcap.h>

#include <cctype>
#include <stdexcept>

namespace analyzertest {

// Digits pair up with the high nibble first, and white space is skipped even between the two
// digits of one byte. For example, "c0 a8" gives {0xC0, 0xA8}, while "c0 a" throws.
std::vector<std::uint8_t> bytesFromHex(std::string_view hex) {
  std::vector<std::uint8_t> bytes;
  int high = -1;
  for (char c : hex) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                              : std::tolower(c) - 'a' + 10;
    if (v < 0 || v > 15) throw std::invalid_argument("not hex");
    if (high < 0) {
      high = v;
    } else {
      bytes.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return bytes;
}

// identifier and packetNumber both take number, and originalLength equals the byte count, so the
// record looks wholly captured.
vantler::NativePacketRecord makeRecord(std::int32_t linkType, std::vector<std::uint8_t> bytes,
                                       std::uint64_t number) {
  vantler::NativePacketRecord record;
  record.identifier = number;
  record.packetNumber = number;
  record.originalLength = static_cast<std::int64_t>(bytes.size());
  record.rawBytes = vantler::SharedBytes(std::move(bytes));
  record.linkLayerType = linkType;
  return record;
}

// An open failure throws libpcap's message. Reading stops on the first pcap_next_ex result other
// than 1.
std::vector<vantler::NativePacketRecord> readCapture(const std::filesystem::path& path) {
  char error[PCAP_ERRBUF_SIZE] = {};
  pcap_t* handle = pcap_open_offline(path.c_str(), error);
  if (handle == nullptr) throw std::runtime_error(error);
  const int linkType = pcap_datalink(handle);
  std::vector<vantler::NativePacketRecord> records;
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  while (pcap_next_ex(handle, &header, &data) == 1) {
    auto record = makeRecord(linkType, std::vector<std::uint8_t>(data, data + header->caplen),
                             records.size() + 1);
    // Replaces makeRecord's length with the on-wire length, so truncated packets keep len greater
    // than caplen.
    record.originalLength = header->len;
    records.push_back(std::move(record));
  }
  pcap_close(handle);
  return records;
}

std::filesystem::path fixture(std::string_view name) {
  return std::filesystem::path(NETLOOM_FIXTURES_DIR) / "analyzer" / name;
}

const vantler::PacketDetailNode* findNode(const std::vector<vantler::PacketDetailNode>& nodes,
                                          std::string_view id) {
  for (const auto& node : nodes) {
    if (node.id == id) return &node;
    if (const auto* found = findNode(node.children, id)) return found;
  }
  return nullptr;
}

std::string firstRangeFault(const std::vector<vantler::PacketDetailNode>& nodes,
                            std::int64_t captured) {
  for (const auto& node : nodes) {
    if (node.byteRange) {
      const auto& range = *node.byteRange;
      if (range.sourceID != "frame" || range.offset < 0 || range.length < 0) return node.id;
      // Written as a subtraction to avoid overflowing offset + length. With captured 20, offset 16
      // length 4 lies inside, but offset 17 length 4 does not, because 4 > 3.
      const bool inside = range.offset <= captured && range.length <= captured - range.offset;
      // Beyond the capture only as an error field, or as the options node that states the
      // header's option length.
      if (!inside && (node.rawValue || (node.severity != vantler::PacketDetailNodeSeverity::error &&
                                        node.id != "tcp.options"))) {
        return node.id;
      }
      // Each byte is two hex digits, with one separator between bytes. For example, 4 bytes give
      // 11 characters and 0 bytes give an empty string.
      const auto hexLength = static_cast<std::size_t>(range.length == 0 ? 0 : range.length * 3 - 1);
      if (node.rawValue && node.rawValue->size() != hexLength) return node.id;
    } else if (node.rawValue) {
      return node.id;
    }
    // Children are checked even when their parent passed.
    std::string child = firstRangeFault(node.children, captured);
    if (!child.empty()) return child;
  }
  return {};
}

}  // namespace analyzertest
