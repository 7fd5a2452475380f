/*
 * Checks that packet inspection agrees with tshark for a few chosen fixture frames, and that the
 * inspector's limits cut its output where expected. The PDML test turns tshark's PDML and hex-dump
 * output into flat lists. It pairs them index by index with the inspector's detail tree, flattened
 * in preorder, and with its byte views. The limit tests build synthetic Ethernet, IPv4 and TCP
 * packets and run a first pass over them. They then inspect the last packet and walk the resulting
 * tree to count nodes, text, depth and truncation nodes. The TLS key log is a process-wide
 * setting, so the PDML test sets it per frame and clears it at the end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <set>

#include "tests/Dissection/FilterInspectionSupport.hpp"

namespace netloom::test {
namespace {

using Node = vantler::VNTLNativePacketDetailNodeDescriptor;
using NodeRef = vantler::NativeRef<Node>;

// One visible item of tshark's PDML, in document order.
struct PdmlItem {
  std::string name;
  std::string showname;
  std::string show;
  // Only a hide attribute of exactly "yes" sets this; any other value leaves it false.
  bool hidden = false;
};

// Replaces the five named XML entities and decimal or hex numeric references with one char each. A
// numeric reference is narrowed to a single char, and an entity not listed here adds nothing to
// the output.
std::string unescapeXML(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    const auto end = text.find(';', i);
    const std::string entity = text.substr(i + 1, end - i - 1);
    if (entity == "quot") out += '"';
    else if (entity == "amp") out += '&';
    else if (entity == "lt") out += '<';
    else if (entity == "gt") out += '>';
    else if (entity == "apos") out += '\'';
    else if (entity.starts_with("#x")) out += static_cast<char>(std::stoi(entity.substr(2), nullptr, 16));
    else if (entity.starts_with("#")) out += static_cast<char>(std::stoi(entity.substr(1)));
    // Moving to the ';' lets the loop's ++i resume after the entity: in "a&amp;b", i goes from 1
    // to 5 and the next character read is 'b'.
    i = end;
  }
  return out;
}

// The items of one packet of `tshark -2 -n -T pdml`, without its general-information block, the
// wrapper tshark puts around top-level fields, or hidden items (with everything below them).
// Values may hold raw line breaks, so the text is cut into tags, not lines.
std::vector<PdmlItem> pdmlItems(const std::string& fixture, std::uint64_t frame,
                                const std::string& options) {
  // tshark dissects the whole capture; the wanted frame is picked out below by counting packet
  // tags.
  const std::string text =
      runCommand("tshark -2 -n -T pdml " + options + " -r '" + fixturePath(fixture) + "'");
  // Matches each key="value" pair. A value cannot hold a raw quote, which fits PDML because quotes
  // inside values arrive as &quot;.
  static const std::regex attribute(R"re((\w+)="([^"]*)")re");
  std::vector<PdmlItem> items;
  std::uint64_t packet = 0;
  // -1 means nothing is being skipped. Otherwise it holds the depth at which a skipped subtree
  // opened, and every item is dropped until that subtree closes.
  int skippedDepth = -1;
  int depth = 0;
  for (std::size_t open = text.find('<'); open != std::string::npos;
       open = text.find('<', open + 1)) {
    std::size_t close = open;
    bool quoted = false;
    // Scans to the first '>' outside double quotes, so a '>' inside an attribute value does not
    // end the tag.
    while (++close < text.size() && (quoted || text[close] != '>'))
      if (text[close] == '"') quoted = !quoted;
    const std::string tag = text.substr(open, close - open + 1);
    // Counting every <packet> tag makes frame 1-based. Tags of earlier packets are skipped, and
    // the wanted packet's closing tag ends the scan.
    if (tag == "<packet>") ++packet;
    if (packet != frame) continue;
    if (tag == "</packet>") break;
    if (tag.starts_with("</")) {
      // Any closing tag leaves one level. For example, a hidden proto opened at depth 2 sets
      // skippedDepth to 2, and its close brings depth back to 2, which ends the skip.
      if (--depth == skippedDepth) skippedDepth = -1;
      continue;
    }
    // Only proto and field tags become items or open levels.
    if (!tag.starts_with("<proto") && !tag.starts_with("<field")) continue;
    // A self-closing tag is a leaf: it opens no level and has no closing tag.
    const bool leaf = tag.ends_with("/>");
    PdmlItem item;
    for (std::sregex_iterator it(tag.begin(), tag.end(), attribute), end; it != end; ++it) {
      const std::string key = (*it)[1];
      const std::string value = unescapeXML((*it)[2]);
      if (key == "name") item.name = value;
      else if (key == "showname") item.showname = value;
      else if (key == "show") item.show = value;
      else if (key == "hide") item.hidden = value == "yes";
    }
    // geninfo and hidden items are dropped together with their descendants. fake-field-wrapper is
    // dropped itself, but its children are kept.
    const bool subtreeSkipped = item.hidden || item.name == "geninfo";
    if (skippedDepth < 0 && !subtreeSkipped && item.name != "fake-field-wrapper")
      items.push_back(item);
    if (subtreeSkipped && skippedDepth < 0 && !leaf) skippedDepth = depth;
    if (!leaf) ++depth;
    // Resuming after this tag keeps a '<' inside a quoted value from being taken as a new tag.
    open = close;
  }
  return items;
}

// Parents come before their children, depth first, which is the document order of PDML.
void preorder(const std::vector<NodeRef>& nodes, std::vector<const Node*>& out) {
  for (const auto& node : nodes) {
    out.push_back(node.get());
    preorder(node->children, out);
  }
}

// frame is 1-based. keyLog adds the TLS key log both to the session and to tshark's command line.
// byteViews lists the expected views in order.
struct ChosenFrame {
  const char* fixture;
  std::uint64_t frame;
  bool keyLog;
  std::vector<std::pair<std::string, std::string>> byteViews;  // identifier, name
};

const ChosenFrame kChosenFrames[] = {
    {"http.pcap", 4, false, {{"frame", "Frame"}}},
    {"http.pcap", 8, false, {{"frame", "Frame"}, {"reassembled-tcp", "Reassembled TCP"}}},
    {"tls.pcap", 10, true, {{"frame", "Frame"}, {"decrypted-tls", "Decrypted TLS"}}},
    {"tls.pcap", 4, false, {{"frame", "Frame"}}},
    {"dns-udp.pcap", 8, false, {{"frame", "Frame"}}},
    {"dns-udp.pcap", 2, false, {{"frame", "Frame"}}},
    {"truncated.pcap", 4, false, {{"frame", "Frame"}}},
};

// tshark names the byte sources in its hex dump: "Reassembled TCP (385 bytes):".
std::vector<std::string> tsharkSourceNames(const ChosenFrame& chosen) {
  // The hex dump (-x) is limited by a display filter to the one chosen frame.
  std::istringstream lines(runCommand(
      "tshark -2 -n -x " + std::string(chosen.keyLog ? keyLogOption() : "") + " -r '" +
      fixturePath(chosen.fixture) + "' -Y 'frame.number == " + std::to_string(chosen.frame) +
      "'"));
  std::vector<std::string> names;
  std::string line;
  // Only lines that consist entirely of a name and a byte count are taken; the captured group is
  // the name.
  static const std::regex header(R"re(^(.*) \(\d+ bytes\):$)re");
  std::smatch match;
  while (std::getline(lines, line))
    if (std::regex_match(line, match, header)) names.push_back(match[1]);
  return names;
}

// Strips exactly one pair of enclosing brackets, so "[Stream index: 0]" becomes "Stream index: 0".
// Text shorter than two characters, or not bracketed at both ends, is returned unchanged.
std::string withoutBrackets(const std::string& label) {
  if (label.size() >= 2 && label.front() == '[' && label.back() == ']')
    return label.substr(1, label.size() - 2);
  return label;
}

TEST(Inspection, PreorderTreeEqualsPdml) {
  for (const auto& chosen : kChosenFrames) {
    SCOPED_TRACE(std::string(chosen.fixture) + " frame " + std::to_string(chosen.frame));
    const auto packets = readFixture(chosen.fixture);
    // The key log must be set before the session is made; nullptr clears it for frames that need
    // no decryption.
    NetloomWiresharkSetTLSKeyLogFile(chosen.keyLog ? fixturePath("tls-keylog.txt").c_str()
                                                   : nullptr);
    auto session = firstPassSession(packets);
    ASSERT_NE(session, nullptr);
    // Frames are 1-based while the packet vector is 0-based.
    const auto inspection =
        session->inspectPacket(recordFor(packets[chosen.frame - 1], chosen.frame));
    ASSERT_TRUE(inspection.has_value()) << inspection.error().localizedDescription;

    std::vector<std::pair<std::string, std::string>> views;
    for (const auto& view : inspection->byteViews) views.emplace_back(view->identifier, view->label);
    EXPECT_EQ(views, chosen.byteViews);
    std::vector<std::string> names;
    for (const auto& view : views) names.push_back(view.second);
    // tshark names the sources only when there is more than one.
    const auto tsharkNames = tsharkSourceNames(chosen);
    // When tshark prints no source names, the inspector must still report exactly one view, named
    // "Frame".
    EXPECT_EQ(names, tsharkNames.empty() ? std::vector<std::string>{"Frame"} : tsharkNames);
    // The first view must hold exactly the captured bytes of the frame.
    EXPECT_EQ(inspection->byteViews[0]->bytes.toVector(),
              vantler::Data(packets[chosen.frame - 1].rawBytes.begin(),
                            packets[chosen.frame - 1].rawBytes.end()));

    std::vector<const Node*> nodes;
    preorder(inspection->detailNodes, nodes);
    const auto items = pdmlItems(chosen.fixture, chosen.frame, chosen.keyLog ? keyLogOption() : "");
    // Equal counts are required so that the index-by-index pairing below compares matching items.
    ASSERT_EQ(nodes.size(), items.size());
    std::size_t valuesEqualToShow = 0;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const Node& node = *nodes[i];
      const PdmlItem& item = items[i];
      SCOPED_TRACE("item " + std::to_string(i) + " " + node.identifier);
      // Text items have no field name in PDML, so they are compared with an empty name.
      const bool textItem = node.fieldName == "text";
      EXPECT_EQ(textItem ? "" : node.fieldName, item.name);
      // PDML gives a text item's label as its show, and never brackets a generated item.
      const std::string label = node.label.value_or("");
      EXPECT_TRUE(label == (textItem ? item.show : item.showname) ||
                  withoutBrackets(label) == (textItem ? item.show : item.showname))
          << label << " | " << item.showname;
      // 4.0 keeps no value position: the value is the label's tail after "<field name>: ", which
      // PDML's show repeats whenever the label shows the bare value.
      const std::string value = node.value.value_or("");
      if (!item.show.empty() && value == item.show) ++valuesEqualToShow;
      const std::string tail = ": " + value;
      // A value is accepted if it is empty, if it equals show, or if it is the tail of either
      // showname or the label, with or without brackets.
      EXPECT_TRUE(value.empty() || value == item.show || item.showname.ends_with(tail) ||
                  label.ends_with(value) || withoutBrackets(label).ends_with(value))
          << value << " | " << item.show;
    }
    // More than a quarter of the nodes must carry the bare value: for 100 nodes, at least 26 must
    // match.
    EXPECT_GT(valuesEqualToShow * 4, nodes.size()) << "many values are the bare field value";
  }
  // Clears the global key log so that later tests do not decrypt.
  NetloomWiresharkSetTLSKeyLogFile(nullptr);
}

}  // namespace
}  // namespace netloom::test

namespace netloom::test {
namespace {

// Ethernet, IPv4 and TCP headers around `payload`, from 10.0.0.1 to 10.0.0.2.
FixturePacket tcpPacket(std::uint16_t sourcePort, std::uint16_t destinationPort,
                        std::uint32_t sequence, const std::string& payload) {
  // Builds 54 header bytes: 14 of Ethernet, 20 of IPv4 and 20 of TCP. Setting byte 12 to 0x08 with
  // byte 13 left at 0 gives the EtherType 0x0800, IPv4; the MAC addresses stay zero.
  std::vector<std::uint8_t> bytes(14 + 20 + 20);
  bytes[12] = 0x08;
  std::uint8_t* ip = bytes.data() + 14;
  // The IPv4 total length covers both headers and the payload. A 100-byte payload gives 140,
  // stored as 0x00 0x8c; a 64000-byte segment gives 64040, which still fits in 16 bits.
  const std::size_t ipLength = 20 + 20 + payload.size();
  // 0x45 is version 4 with a 5-word header. Then come ID 1, the don't-fragment flag (0x40), TTL 64
  // and protocol 6 (TCP); the checksum is left at zero.
  const std::uint8_t ipHeader[20] = {0x45, 0, static_cast<std::uint8_t>(ipLength >> 8),
                                     static_cast<std::uint8_t>(ipLength), 0, 1, 0x40, 0, 64, 6,
                                     0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
  std::memcpy(ip, ipHeader, 20);
  std::uint8_t* tcp = ip + 20;
  // The acknowledgement number is 1, 0x50 sets a 5-word header, 0x18 sets PSH and ACK, and the
  // window is 0xffff; the checksum and urgent pointer are zero.
  const std::uint8_t tcpHeader[20] = {
      static_cast<std::uint8_t>(sourcePort >> 8), static_cast<std::uint8_t>(sourcePort),
      static_cast<std::uint8_t>(destinationPort >> 8), static_cast<std::uint8_t>(destinationPort),
      static_cast<std::uint8_t>(sequence >> 24), static_cast<std::uint8_t>(sequence >> 16),
      static_cast<std::uint8_t>(sequence >> 8), static_cast<std::uint8_t>(sequence),
      0, 0, 0, 1, 0x50, 0x18, 0xff, 0xff, 0, 0, 0, 0};
  std::memcpy(tcp, tcpHeader, 20);
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  // The first http.pcap packet serves as a template: its other record fields are kept, and only
  // the length and bytes are replaced.
  FixturePacket packet = readFixture("http.pcap")[0];
  packet.originalLength = static_cast<std::int64_t>(bytes.size());
  packet.rawBytes = vantler::SharedBytes(std::move(bytes));
  return packet;
}

// Inspects the last of `packets` after a first pass over all of them.
std::expected<vantler::WiresharkPacketInspection, vantler::NativeBridgeError> inspectLast(
    const std::vector<FixturePacket>& packets) {
  // A null session is reported as an unavailable error, so callers need to check only the expected
  // result.
  auto session = firstPassSession(packets);
  if (!session) {
    return std::unexpected(
        vantler::makeNativeBridgeError(vantler::NativeBridgeErrorKind::unavailable, "no session"));
  }
  // The last packet's 1-based record number equals the count of packets.
  return session->inspectPacket(recordFor(packets.back(), packets.size()));
}

// nodes excludes truncation nodes. text adds up the string fields of every node, truncation nodes
// included.
struct TreeCounts {
  std::size_t nodes = 0;
  std::size_t truncation = 0;
  std::uint64_t text = 0;
};

void count(const std::vector<NodeRef>& nodes, TreeCounts& counts) {
  for (const auto& node : nodes) {
    // Each truncation node must be a childless warning with this fixed text; it counts toward
    // truncation, not toward nodes.
    if (node->fieldName == "netloom.inspector.truncated") {
      ++counts.truncation;
      EXPECT_EQ(node->name, "Inspector output truncated");
      EXPECT_EQ(node->value, "Wireshark returned more detail than Netloom can safely display.");
      EXPECT_EQ(node->kind, "warning");
      EXPECT_EQ(node->severity, "warning");
      EXPECT_TRUE(node->children.empty());
    } else {
      ++counts.nodes;
    }
    counts.text += node->identifier.size() + node->name.size() + node->label.value_or("").size() +
                   node->fieldName.size() + node->value.value_or("").size() +
                   node->rawValue.value_or("").size() +
                   node->displayFilterExpression.value_or("").size();
    count(node->children, counts);
  }
}

// Only the status line and headers are built here; the caller appends a body whose length must
// match Content-Length.
std::string httpResponse(std::size_t bodyLength) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(bodyLength) + "\r\n\r\n";
}

// `message` sent from port 80 to `destinationPort` in segments of 64000 bytes.
std::vector<FixturePacket> segmentsFromPort80(std::uint16_t destinationPort,
                                              const std::string& message) {
  std::vector<FixturePacket> packets;
  // Each segment's sequence number is 1 plus its offset, so the segments follow each other for
  // reassembly; the second one starts at 64001.
  constexpr std::size_t kSegment = 64000;
  for (std::size_t offset = 0; offset < message.size(); offset += kSegment)
    packets.push_back(tcpPacket(80, destinationPort, static_cast<std::uint32_t>(1 + offset),
                                message.substr(offset, kSegment)));
  return packets;
}

TEST(InspectionLimits, NodeBudgetStopsAtItsLimit) {
  std::string body;
  // 30000 lines yield more items than the 20480-node budget, so the count must stop exactly at
  // that limit.
  for (int i = 0; i < 30000; ++i) body += "x\n";  // one tree item per line
  const auto inspection = inspectLast({tcpPacket(80, 40000, 1, httpResponse(body.size()) + body)});
  ASSERT_TRUE(inspection.has_value()) << inspection.error().localizedDescription;
  TreeCounts counts;
  count(inspection->detailNodes, counts);
  EXPECT_EQ(counts.nodes, 20480u);
  EXPECT_LE(counts.truncation, 1u);
}

TEST(InspectionLimits, TextBudgetEndsTheTreeWithATruncationNode) {
  // About 9 MB of long text lines reassembled from many segments: each line's preview alone is
  // 12 KB of text.
  const std::string line = std::string(4199, 'a') + "\n";
  // Each line is 4200 bytes, so 2200 lines make a body of 9,240,000 bytes.
  const std::size_t lines = 2200;
  std::string message = httpResponse(line.size() * lines);
  for (std::size_t i = 0; i < lines; ++i) message += line;
  const auto inspection = inspectLast(segmentsFromPort80(40001, message));
  ASSERT_TRUE(inspection.has_value()) << inspection.error().localizedDescription;
  ASSERT_EQ(inspection->byteViews.size(), 2u);
  EXPECT_EQ(inspection->byteViews[1]->identifier, "reassembled-tcp");
  EXPECT_EQ(inspection->byteViews[1]->bytes.size(), message.size());
  TreeCounts counts;
  count(inspection->detailNodes, counts);
  EXPECT_EQ(counts.truncation, 1u);
  // Fewer than 2200 nodes is far below the 20480-node budget, so only the text budget can have
  // ended the tree.
  EXPECT_LT(counts.nodes, lines) << "the text budget, not the node budget, ended the tree";
  // The budget is 8 MiB, with 64 KiB of slack.
  EXPECT_LE(counts.text, 8u * 1024 * 1024 + 64 * 1024);
  // The truncation node is appended as the last child of the last top-level node.
  EXPECT_EQ(inspection->detailNodes.back()->fieldName, "data-text-lines");
  EXPECT_EQ(inspection->detailNodes.back()->children.back()->fieldName,
            "netloom.inspector.truncated");
}

// Searches depth first in preorder and returns the first node with fieldName, or nullptr if none
// has it.
const Node* findNode(const std::vector<NodeRef>& nodes, const std::string& fieldName) {
  for (const auto& node : nodes) {
    if (node->fieldName == fieldName) return node.get();
    if (const Node* found = findNode(node->children, fieldName)) return found;
  }
  return nullptr;
}

TEST(InspectionLimits, LongFieldsGetACutPreviewAndNoFilter) {
  // 5000 bytes of 0x5a are sent to port 9; the payload is longer than the 4096-byte preview.
  const auto inspection = inspectLast({tcpPacket(40002, 9, 1, std::string(5000, '\x5a'))});
  ASSERT_TRUE(inspection.has_value()) << inspection.error().localizedDescription;
  const Node* payload = findNode(inspection->detailNodes, "tcp.payload");
  ASSERT_NE(payload, nullptr);
  std::string preview;
  // The expected preview is the first 4096 bytes as space-separated hex pairs.
  for (int i = 0; i < 4096; ++i) preview += i == 0 ? "5a" : " 5a";
  EXPECT_EQ(payload->rawValue, preview + " \u2026 (truncated)");
  EXPECT_FALSE(payload->displayFilterExpression.has_value()) << "bytes longer than 4096";
  ASSERT_NE(payload->byteRange, nullptr);
  // The byte range still covers all 5000 bytes, even though the preview and the filter are cut.
  EXPECT_EQ(payload->byteRange->length, 5000);
  const Node* port = findNode(inspection->detailNodes, "tcp.dstport");
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->displayFilterExpression, "tcp.dstport == 9");
  EXPECT_EQ(port->value, "9");
  EXPECT_EQ(port->rawValue, "00 09");
}

// Deepest level below `nodes` (top-level nodes at 0) and where the truncation nodes sit.
void measureDepth(const std::vector<NodeRef>& nodes, int depth, int& deepest,
                  std::vector<int>& truncationDepths) {
  // A truncation node must be the only node in its sibling list. It does not count toward deepest
  // and is not descended into.
  for (const auto& node : nodes) {
    if (node->fieldName == "netloom.inspector.truncated") {
      truncationDepths.push_back(depth);
      EXPECT_EQ(nodes.size(), 1u) << "the other items past the cut are dropped";
      continue;
    }
    deepest = std::max(deepest, depth);
    measureDepth(node->children, depth + 1, deepest, truncationDepths);
  }
}

TEST(InspectionLimits, DepthCutsTheTreeBelowLevel127WithOneTruncationNode) {
  // 300 nested XML elements: libwireshark gives each its own subtree, one level per element.
  std::string body;
  // 300 levels of nesting is well past the depth limit.
  for (int i = 0; i < 300; ++i) body += "<a>";
  for (int i = 0; i < 300; ++i) body += "</a>";
  const auto inspection = inspectLast({tcpPacket(
      40003, 80, 1,
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Type: text/xml\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body)});
  ASSERT_TRUE(inspection.has_value()) << inspection.error().localizedDescription;
  int deepest = 0;
  std::vector<int> truncationDepths;
  measureDepth(inspection->detailNodes, 0, deepest, truncationDepths);
  // Levels 0 to 127 are kept, and one truncation node sits at level 128.
  EXPECT_EQ(deepest, 127);
  EXPECT_EQ(truncationDepths, std::vector<int>{128});
  // The walk goes on after the cut: the closing tags of the outer elements are still there.
  const Node* outer = findNode(inspection->detailNodes, "xml.tag");
  ASSERT_NE(outer, nullptr);
  ASSERT_EQ(outer->children.size(), 2u);
  EXPECT_EQ(outer->children.front()->fieldName, "xml.tag");
  EXPECT_EQ(outer->children.back()->label, "</a>");
}

// One HTTP response whose body is sent as a single chunk of `body`.
std::string chunkedResponse(const std::string& body) {
  // The chunk size is written in hex: "body0" is 5 bytes, so "5", and "body10" is 6 bytes, so "6".
  std::ostringstream size;
  size << std::hex << body.size();
  return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + size.str() + "\r\n" + body +
         "\r\n0\r\n\r\n";
}

TEST(InspectionLimits, ByteSourcesStopAt32) {
  // libwireshark makes one de-chunked body source per response in the segment.
  std::string responses;
  // 40 responses would give 41 sources counting the frame. The cap of 32 keeps the frame and the
  // first 31 bodies, the last of which is "body30".
  for (int i = 0; i < 40; ++i) responses += chunkedResponse("body" + std::to_string(i));
  const auto inspection = inspectLast({tcpPacket(80, 40004, 1, responses)});
  ASSERT_TRUE(inspection.has_value()) << inspection.error().localizedDescription;
  ASSERT_EQ(inspection->byteViews.size(), 32u);
  EXPECT_EQ(inspection->byteViews[0]->identifier, "frame");
  EXPECT_EQ(inspection->byteViews[1]->identifier, "de-chunked-entity-body");
  EXPECT_EQ(inspection->byteViews[31]->identifier, "de-chunked-entity-body-31");
  const std::string last = "body30";
  EXPECT_EQ(inspection->byteViews[31]->bytes.toVector(), vantler::Data(last.begin(), last.end()));
}

TEST(InspectionLimits, SourceBytesShareA16MiBBudget) {
  // A 17 MiB chunked body reassembled from many segments: the frame, the reassembled stream and
  // the de-chunked body are three sources with more bytes than the budget.
  const std::string message = chunkedResponse(std::string(17u << 20, 'b'));
  const auto inspection = inspectLast(segmentsFromPort80(40005, message));
  ASSERT_TRUE(inspection.has_value()) << inspection.error().localizedDescription;
  ASSERT_EQ(inspection->byteViews.size(), 3u);
  const auto& frame = inspection->byteViews[0]->bytes;
  const auto& reassembled = inspection->byteViews[1]->bytes;
  EXPECT_EQ(inspection->byteViews[1]->identifier, "reassembled-tcp");
  // The frame and the reassembled stream together fill exactly 16 MiB, so the stream keeps only
  // what remains after the frame.
  EXPECT_EQ(frame.size() + reassembled.size(), 16u << 20) << "the budget cuts the second source";
  // What is kept of the stream is a prefix of the message.
  EXPECT_TRUE(std::equal(reassembled.begin(), reassembled.end(), message.begin()));
  EXPECT_EQ(inspection->byteViews[2]->identifier, "de-chunked-entity-body");
  // The third source is still listed, but with no bytes, because the budget is used up.
  EXPECT_TRUE(inspection->byteViews[2]->bytes.empty()) << "kept without bytes";
}

// offset and length are in bytes within the frame. bitOffset counts from the most significant bit
// of the first byte, so ip.version at bit 0 with length 4 is the high nibble of byte 14.
struct BitCase {
  const char* fieldName;
  std::int64_t offset, length, bitOffset, bitLength;
};

// Where the bits sit in an Ethernet, IPv4 (offset 14) and TCP (offset 34) frame.
const BitCase kBitCases[] = {
    {"eth.dst.lg", 0, 1, 6, 1},       {"ip.version", 14, 1, 0, 4},
    {"ip.hdr_len", 14, 1, 4, 4},      {"ip.flags.df", 20, 1, 1, 1},
    {"ip.frag_offset", 20, 2, 3, 13}, {"tcp.hdr_len", 46, 1, 0, 4},
    {"tcp.flags", 46, 2, 4, 12},      {"tcp.flags.res", 46, 1, 4, 3},
    {"tcp.flags.ae", 46, 1, 7, 1},    {"tcp.flags.cwr", 47, 1, 0, 1},
    {"tcp.flags.ack", 47, 1, 3, 1},   {"tcp.flags.push", 47, 1, 4, 1},
    {"tcp.flags.fin", 47, 1, 7, 1},
};

TEST(Inspection, BitRangesPointAtTheirBits) {
  const auto packets = readFixture("http.pcap");
  auto session = firstPassSession(packets);
  ASSERT_NE(session, nullptr);
  // Frame 8 of http.pcap is at index 7.
  const auto inspection = session->inspectPacket(recordFor(packets[7], 8));
  ASSERT_TRUE(inspection.has_value());
  for (const auto& [fieldName, offset, length, bitOffset, bitLength] : kBitCases) {
    SCOPED_TRACE(fieldName);
    const Node* node = findNode(inspection->detailNodes, fieldName);
    ASSERT_NE(node, nullptr);
    ASSERT_NE(node->byteRange, nullptr);
    EXPECT_TRUE(node->byteRange->hasBitRange);
    EXPECT_EQ(node->byteRange->offset, offset);
    EXPECT_EQ(node->byteRange->length, length);
    EXPECT_EQ(node->byteRange->bitOffset, bitOffset);
    EXPECT_EQ(node->byteRange->bitLength, bitLength);
  }
  const Node* source = findNode(inspection->detailNodes, "ip.src");
  ASSERT_NE(source, nullptr);
  EXPECT_FALSE(source->byteRange->hasBitRange);
  EXPECT_EQ(source->rawValue, "7f 00 00 01");
  // Reassembled items point into their own source.
  const Node* code = findNode(inspection->detailNodes, "http.response.code");
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->byteRange->sourceIdentifier, "reassembled-tcp");
  // "200" in ASCII is 32 30 30, read from the reassembled source rather than from the frame.
  EXPECT_EQ(code->rawValue, "32 30 30");
  EXPECT_EQ(code->displayFilterExpression, "http.response.code == 200");
}

// Requires identifiers to be unique across the whole tree and prefixed with the node's field name
// and a dot. No node may have a jump target, and a bracketed (generated) label may not have normal
// severity.
void checkIdentifiers(const std::vector<NodeRef>& nodes, std::set<std::string>& seen) {
  for (const auto& node : nodes) {
    EXPECT_TRUE(seen.insert(node->identifier).second) << node->identifier;
    EXPECT_TRUE(node->identifier.starts_with(node->fieldName + "."));
    EXPECT_FALSE(node->jumpTargetPacketIdentifier.has_value());
    if (node->label && node->label->starts_with("[") && node->severity == "normal")
      ADD_FAILURE() << "a generated item is at least info: " << node->identifier;
    checkIdentifiers(node->children, seen);
  }
}

TEST(Inspection, NodesAreUniqueLayersAndServerNameFound) {
  const auto packets = readFixture("tls.pcap");
  auto session = firstPassSession(packets);
  ASSERT_NE(session, nullptr);
  // Packet 4 carries the server name that is checked; packet 1 has none.
  const auto hello = session->inspectPacket(recordFor(packets[3], 4));
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->serverName, "fixture.netloom.test");
  std::set<std::string> seen;
  checkIdentifiers(hello->detailNodes, seen);
  std::vector<std::string> layers;
  for (const auto& node : hello->detailNodes)
    if (node->kind == "layer") layers.push_back(node->fieldName);
  // Only top-level nodes are checked, and their layer kinds must appear in stack order.
  EXPECT_EQ(layers, (std::vector<std::string>{"frame", "eth", "ip", "tcp", "tls"}));
  const auto plain = session->inspectPacket(recordFor(packets[0], 1));
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->serverName.has_value());
}

TEST(Inspection, FailuresAndNullHandles) {
  const auto packet = readFixture("http.pcap")[0];
  const auto context = contextFor(packet, 1);
  // A null session or a null context must both still return a non-null failed result, which the
  // caller destroys. Destroying null must also be accepted.
  for (NetloomWiresharkInspectionResult* result :
       {NetloomWiresharkSessionInspectPacket(nullptr, &context),
        NetloomWiresharkSessionInspectPacket(makeSession().get(), nullptr)}) {
    ASSERT_NE(result, nullptr);
    EXPECT_FALSE(result->ok);
    EXPECT_STREQ(result->error, "Wireshark session is not available.");
    EXPECT_EQ(result->detailNodes, nullptr);
    NetloomWiresharkInspectionResultDestroy(result);
  }
  NetloomWiresharkInspectionResultDestroy(nullptr);
  auto session = firstPassSession({packet});
  ASSERT_NE(session, nullptr);
  auto unknownLinkType = recordFor(packet, 1);
  // 65000 is a link type that Wireshark does not support, so the inspection is refused.
  unknownLinkType.linkLayerType = 65000;
  const auto refused = session->inspectPacket(unknownLinkType);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().localizedDescription,
            "Wireshark does not support this packet link type.");
  // After its first pass a session cannot take in a packet it never saw.
  const auto unseen = session->inspectPacket(recordFor(packet, 2));
  ASSERT_FALSE(unseen.has_value());
  EXPECT_TRUE(vantler::isNativeBridgeError(unseen.error(),
                                           vantler::NativeBridgeErrorKind::unavailable));
}

}  // namespace
}  // namespace netloom::test
