// The detail tree that each layer builds: node values, byte ranges, bit ranges and raw values.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "AnalyzerTestSupport.hpp"
#include "PacketBuilders.hpp"
#include "Vantler/Analyzer/PacketAnalyzer.hpp"
#include "Vantler/Analyzer/StreamID.hpp"
#include "Vantler/Analyzer/TCPLayer.hpp"

namespace {

using namespace analyzertest;
using vantler::AnalyzedPacket;
using vantler::PacketByteRange;
using vantler::PacketDetailNode;
using vantler::PacketDetailNodeKind;
using vantler::PacketDetailNodeSeverity;

// Builds a record of the given link type from hex text and analyzes it. When `out` is given, the
// record is copied there before analysis, so the caller can later measure the captured byte count;
// the option table test uses that count to bound every byte range.
AnalyzedPacket analyze(int linkType, const std::string& hex, vantler::NativePacketRecord* out = nullptr) {
  auto record = makeRecord(linkType, bytesFromHex(hex));
  if (out != nullptr) *out = record;
  return vantler::analyzePacket(record);
}

// Searches the whole tree for the id and throws when it is absent. A missing node then fails the
// test with its id in the message, rather than dereferencing null.
const PacketDetailNode& node(const AnalyzedPacket& packet, const std::string& id) {
  const PacketDetailNode* found = findNode(packet.detailNodes, id);
  if (found == nullptr) throw std::runtime_error("no node " + id);
  return *found;
}

// Whole-byte range tagged "frame": bit offset and bit length are zero and the bit flag is false.
PacketByteRange range(std::int64_t offset, std::int64_t length) {
  return PacketByteRange{offset, length, 0, 0, false, "frame"};
}

// One-byte range holding a bit slice. For example, bits(14, 0, 4) is the top four bits of byte 14,
// which is the IPv4 version nibble right after the 14-byte Ethernet header.
PacketByteRange bits(std::int64_t offset, std::int64_t bitOffset, std::int64_t bitLength) {
  return PacketByteRange{offset, 1, bitOffset, bitLength, true, "frame"};
}

// Collects child ids in order, so one vector comparison checks both which children exist and their
// sequence.
std::vector<std::string> childIDs(const PacketDetailNode& parent) {
  std::vector<std::string> ids;
  for (const auto& child : parent.children) ids.push_back(child.id);
  return ids;
}

TEST(FrameNode, WireAndCapturedLengthsAndInterface) {
  // Ethernet 14 + IPv4 20 + UDP 8 gives 42 captured bytes. The IP total length of 1500 does not
  // change that count, and the wire length comes only from originalLength.
  auto record = makeRecord(1, bytesFromHex(ethernet(0x0800) + ipv4(1500, 17) + udp(1, 2, 1480)));
  record.packetNumber = 7;
  record.originalLength = 1514;
  record.interfaceIdentifier = "if-id";
  auto packet = vantler::analyzePacket(record);
  // The frame node is expected first among the top-level nodes.
  const auto& frame = packet.detailNodes.front();
  EXPECT_EQ(frame.id, "frame");
  EXPECT_EQ(frame.kind, PacketDetailNodeKind::layer);
  EXPECT_EQ(frame.value, "Frame 7: 1514 bytes on wire, 42 bytes captured");
  EXPECT_EQ(frame.byteRange, range(0, 42));
  EXPECT_EQ(childIDs(frame), (std::vector<std::string>{"frame.number", "frame.len",
                                                       "frame.cap_len", "frame.interface"}));
  EXPECT_EQ(frame.children[1].value, "1514 bytes");
  EXPECT_EQ(frame.children[2].value, "42 bytes");
  EXPECT_EQ(frame.children[3].value, "if-id");
  EXPECT_EQ(frame.children[3].fieldName, "frame.interface_name");
  // The interface child comes from the record rather than from packet bytes, so it carries no byte
  // range.
  EXPECT_FALSE(frame.children[3].byteRange.has_value());

  record.interfaceName = "veth0";  // the name wins over the identifier
  EXPECT_EQ(vantler::analyzePacket(record).detailNodes.front().children[3].value, "veth0");
  record.interfaceName.reset();
  record.interfaceIdentifier.reset();
  // With neither an interface name nor an identifier, the interface child is left out. Only the
  // number, wire length and captured length remain.
  EXPECT_EQ(vantler::analyzePacket(record).detailNodes.front().children.size(), 3u);
}

TEST(FrameNode, LoopbackCarriesTheFamilyAndAnUnknownInterface) {
  // Link type 0 puts a 4-byte family word before IPv4. The bytes 1e 00 00 00 read as 30, with the
  // low byte first.
  auto packet = analyze(0, "1e000000" + ipv4(28, 1) + "0800f7fe00010000");
  const auto& frame = packet.detailNodes.front();
  EXPECT_EQ(childIDs(frame),
            (std::vector<std::string>{"frame.number", "frame.interface", "null.family"}));
  // Here the interface child stays, valued unknown under the field name frame.interface instead of
  // frame.interface_name.
  EXPECT_EQ(frame.children[1].value, "unknown");
  EXPECT_EQ(frame.children[1].fieldName, "frame.interface");
  EXPECT_EQ(frame.children[2].value, "30");
  EXPECT_EQ(frame.children[2].rawValue, "1e 00 00 00");
  EXPECT_EQ(frame.children[2].byteRange, range(0, 4));
  EXPECT_EQ(packet.layers.front().name, "Loopback");
  // The loopback layer gets no detail summary, unlike the Ethernet layer in the next test.
  EXPECT_FALSE(packet.layers.front().detailSummary.has_value());
  EXPECT_EQ(packet.detailNodes[1].id, "ipv4");  // no node of its own for the loopback header
}

TEST(LinkNodes, EthernetAndCookedHeaders) {
  auto packet = analyze(1, ethernet(0x0806) + arp(2));
  const auto& eth = node(packet, "eth");
  EXPECT_EQ(eth.value, "Ethernet II");
  EXPECT_EQ(eth.byteRange, range(0, 14));
  // eth.dst is the first six bytes, so it shows the second address of the builder's pair.
  EXPECT_EQ(node(packet, "eth.dst").value, "02:00:00:00:00:02");
  EXPECT_EQ(node(packet, "eth.src").rawValue, "02 00 00 00 00 01");
  EXPECT_EQ(node(packet, "eth.type").value, "0x0806");
  EXPECT_EQ(packet.layers.front().detailSummary, "Ethernet II");

  // The cooked v2 header is 20 bytes: protocol 2, reserved 2, interface index 4, hardware type 2,
  // packet type 1, address length 1 and an 8-byte address. Its first two bytes, 86dd, select IPv6,
  // which carries an ICMPv6 Echo Request of type 0x80.
  auto cooked = analyze(276, "86dd 0000 00000002 0001 00 06 0200004c01010000" + ipv6(8, 58) +
                                 "8000000000090001");
  const auto& sll = node(cooked, "sll");
  EXPECT_EQ(sll.name, "Linux cooked capture v2");
  EXPECT_EQ(sll.byteRange, range(0, 20));
  EXPECT_EQ(node(cooked, "sll.etype").byteRange, range(0, 2));
  EXPECT_EQ(node(cooked, "sll.etype").value, "0x86dd");
  // The layer name drops the version that the sll node name carries.
  EXPECT_EQ(cooked.layers.front().name, "Linux cooked capture");
  EXPECT_EQ(cooked.infoSummary, "Echo Request (128)");
}

TEST(ARPNodes, ReplyKeepsTheQuestionText) {
  auto packet = analyze(1, ethernet(0x0806) + arp(2));
  // Operation 2 is a reply, yet the info text is still phrased as the question built from the
  // sender and target addresses.
  EXPECT_EQ(packet.infoSummary, "Who has 192.0.2.2? Tell 192.0.2.1");
  EXPECT_EQ(packet.layers.back().detailSummary, packet.infoSummary);
  EXPECT_EQ(node(packet, "arp").value, "Operation 2");
  // ARP for Ethernet and IPv4 is 28 bytes: 8 fixed, then sender MAC 6, sender IP 4, target MAC 6
  // and target IP 4. The sender IP therefore starts at 14 + 8 + 6 = 28.
  EXPECT_EQ(node(packet, "arp").byteRange, range(14, 28));
  EXPECT_EQ(node(packet, "arp.opcode").value, "2");
  EXPECT_EQ(node(packet, "arp.senderIP").byteRange, range(28, 4));
  EXPECT_EQ(node(packet, "arp.targetIP").fieldName, "arp.dst.proto_ipv4");
  EXPECT_EQ(packet.sourceAddress, "192.0.2.1");
  EXPECT_EQ(packet.destinationAddress, "192.0.2.2");
  // ARP has no ports, so no stream id is expected.
  EXPECT_FALSE(packet.streamID.has_value());
  // Only operation 1 gets a named value; operation 2 above shows the bare number.
  EXPECT_EQ(node(analyze(1, ethernet(0x0806) + arp(1)), "arp.opcode").value, "request (1)");
}

TEST(IPv4Nodes, FieldsBitsAndFlags) {
  // Flags word 0x4000 sets only Don't Fragment.
  auto packet = analyze(1, ethernet(0x0800) + ipv4(28, 1, 0x4000) + "0800f7fe00010000");
  EXPECT_EQ(node(packet, "ipv4").value, "192.0.2.1 -> 192.0.2.2");
  EXPECT_EQ(node(packet, "ipv4").fieldName, "ip");
  EXPECT_EQ(node(packet, "ipv4").byteRange, range(14, 20));
  EXPECT_EQ(node(packet, "ipv4.version").byteRange, bits(14, 0, 4));
  EXPECT_EQ(node(packet, "ipv4.headerLength").value, "20 bytes");
  // The version is a nibble range, while the header length (IHL 5 × 4 = 20 bytes) spans the whole
  // first byte.
  EXPECT_EQ(node(packet, "ipv4.headerLength").byteRange, range(14, 1));
  EXPECT_EQ(node(packet, "ipv4.flags.df").value, "Set");
  // The flags byte sits at 14 + 6 = 20. Counting bits from the most significant, bit 0 is reserved
  // and DF is bit 1.
  EXPECT_EQ(node(packet, "ipv4.flags.df").byteRange, bits(20, 1, 1));
  EXPECT_EQ(node(packet, "ipv4.protocol").value, "ICMP");
  EXPECT_EQ(node(packet, "ipv4.dst").rawValue, "c0 00 02 02");
  // 0x2000 sets More Fragments instead, so DF reads Not set.
  auto moreFragments = analyze(1, ethernet(0x0800) + ipv4(28, 1, 0x2000) + "0800f7fe00010000");
  EXPECT_EQ(node(moreFragments, "ipv4.flags.df").value, "Not set");
}

TEST(IPv4Nodes, TotalLengthBeyondTheCaptureEndsAtTheCapture) {
  // 1500 bytes claimed, 60 captured: the UDP payload runs to the end of the capture.
  auto packet = analyze(1, ethernet(0x0800) + ipv4(1500, 17) + udp(5000, 6000, 1480) +
                               repeatHex("61", 18));
  // Captured bytes total 14 + 20 + 8 + 18 = 60, so the payload is the 18 bytes from offset 42,
  // despite the UDP length of 1480.
  EXPECT_EQ(node(packet, "udp.payloadLength").value, "18 bytes");
  EXPECT_EQ(node(packet, "payload").byteRange, range(42, 18));
  // A total length below the header gives an empty payload.
  auto shortTotal = analyze(1, ethernet(0x0800) + ipv4(10, 17) + udp(5000, 6001, 12) + "79797979");
  // A total length of 10 is below the 20-byte IPv4 header. UDP is still decoded as the last layer,
  // but with zero payload.
  EXPECT_EQ(node(shortTotal, "udp.payloadLength").value, "0 bytes");
  EXPECT_EQ(shortTotal.layers.back().name, "UDP");
}

TEST(IPv6Nodes, CompressedAddressesAndNextHeader) {
  // The IPv6 header is 40 bytes from offset 14, and the source address follows 8 bytes of fixed
  // fields at 22.
  auto packet = analyze(1, ethernet(0x86DD) + ipv6(8, 17) + udp(5000, 6007, 8, 0));
  EXPECT_EQ(node(packet, "ipv6").value, "2001:db8::1 -> 2001:db8::2");
  EXPECT_EQ(node(packet, "ipv6").byteRange, range(14, 40));
  EXPECT_EQ(node(packet, "ipv6.version").byteRange, bits(14, 0, 4));
  // The payload length is shown as a bare number, without the bytes unit that the IPv4 header
  // length uses.
  EXPECT_EQ(node(packet, "ipv6.payloadLength").value, "8");
  EXPECT_EQ(node(packet, "ipv6.nextHeader").value, "UDP");
  EXPECT_EQ(node(packet, "ipv6.src").byteRange, range(22, 16));
  EXPECT_EQ(node(packet, "ipv6.dst").fieldName, "ipv6.dst");
}

TEST(ICMPNodes, ChildrenFollowTheMessageLength) {
  // ICMP starts at 14 + 20 = 34, and the 8-byte echo message gives five children.
  auto echo = analyze(1, ethernet(0x0800) + ipv4(28, 1) + "0800f7fe00010002");
  EXPECT_EQ(childIDs(node(echo, "icmp")),
            (std::vector<std::string>{"icmp.type", "icmp.code", "icmp.checksum", "icmp.identifier",
                                      "icmp.sequence"}));
  EXPECT_EQ(node(echo, "icmp.checksum").value, "0xf7fe");
  EXPECT_EQ(node(echo, "icmp.identifier").fieldName, "icmp.ident");
  EXPECT_EQ(node(echo, "icmp.sequence").value, "2");
  EXPECT_EQ(node(echo, "icmp").byteRange, range(34, 8));

  // Six bytes of message (padding after them is not read): three children.
  auto six = analyze(1, ethernet(0x0800) + ipv4(26, 1) + "0800f7fe0001" + repeatHex("ee", 20));
  // Total length 26 leaves 26 - 20 = 6 ICMP bytes. The node spans only those, and the 20 padding
  // bytes stay outside it.
  EXPECT_EQ(node(six, "icmp").children.size(), 3u);
  EXPECT_EQ(node(six, "icmp").byteRange, range(34, 6));

  // Type 0x87 is 135. The info text is the bare number because no name is given. ICMPv6 starts at
  // 14 + 40 = 54 and spans the whole 24-byte IPv6 payload.
  auto solicitation = analyze(1, ethernet(0x86DD) + ipv6(24, 58) + "87001234 00000000" +
                                     "20010db8000000000000000000000002");
  EXPECT_EQ(solicitation.infoSummary, "135");
  // The identifier and sequence children still appear, under the echo field names, although this
  // message is not an echo.
  EXPECT_EQ(node(solicitation, "icmpv6.identifier").fieldName, "icmpv6.echo.identifier");
  EXPECT_EQ(node(solicitation, "icmpv6.sequence").fieldName, "icmpv6.echo.sequence_number");
  EXPECT_EQ(node(solicitation, "icmpv6").byteRange, range(54, 24));
}

TEST(TCPNodes, SynAckHeaderTree) {
  // Flags byte 0x12 is SYN 0x02 plus ACK 0x10. The window of 8192 is the builder's fixed 0x2000.
  auto packet = analyze(1, ethernet(0x0800) + ipv4(40, 6) + tcp(443, 51000, 7, 0x12));
  const auto& tcpNode = node(packet, "tcp");
  EXPECT_EQ(tcpNode.value, "443 -> 51000 [SYN, ACK]");
  EXPECT_EQ(tcpNode.byteRange, range(34, 20));
  EXPECT_EQ(childIDs(tcpNode),
            (std::vector<std::string>{"tcp.srcPort", "tcp.dstPort", "tcp.sequence.raw",
                                      "tcp.ack.raw", "tcp.flags", "tcp.window",
                                      "tcp.segmentLength"}));
  EXPECT_EQ(node(packet, "tcp.sequence.raw").value, "7");
  EXPECT_EQ(node(packet, "tcp.window").fieldName, "tcp.window_size_value");
  EXPECT_EQ(node(packet, "tcp.window").value, "8192");
  EXPECT_EQ(node(packet, "tcp.segmentLength").value, "0");
  // The segment length is derived rather than read from bytes, hence it has no range.
  EXPECT_FALSE(node(packet, "tcp.segmentLength").byteRange.has_value());
  EXPECT_EQ(packet.tcpFlags, "SYN, ACK");
  EXPECT_EQ(packet.tcpPayloadLength, 0);
  // The layer summary drops the brackets that the node value uses around the flag list.
  EXPECT_EQ(packet.layers.back().detailSummary, "443 -> 51000 SYN, ACK");
  // The stream id must equal computeStreamID for protocol 6 with source then destination
  // endpoints.
  EXPECT_EQ(packet.streamID, vantler::computeStreamID(6, "192.0.2.1", 443, "192.0.2.2", 51000));
  // Neither port is 53, so no DNS segment is attached.
  EXPECT_FALSE(packet.dnsTCPStreamSegment.has_value());

  const auto& flags = node(packet, "tcp.flags");
  EXPECT_EQ(flags.value, "0x012 (SYN, ACK)");
  // The flags node covers bytes 46–47 (TCP offset 34 + 12), including the data-offset byte, and
  // shows the 12-bit value 0x012.
  EXPECT_EQ(flags.byteRange, range(46, 2));
  EXPECT_FALSE(flags.rawValue.has_value());
  // There are only five flag children, each one bit of byte 47 counted from the top: CWR 0x80 is
  // bit 0, ECE 0x40 bit 1, ACK 0x10 bit 3, SYN 0x02 bit 6 and FIN 0x01 bit 7.
  const std::vector<std::pair<std::string, std::int64_t>> expected{
      {"tcp.flags.cwr", 0}, {"tcp.flags.ece", 1}, {"tcp.flags.ack", 3},
      {"tcp.flags.syn", 6}, {"tcp.flags.fin", 7}};
  ASSERT_EQ(flags.children.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& child = flags.children[i];
    EXPECT_EQ(child.id, expected[i].first);
    EXPECT_EQ(child.byteRange, bits(47, expected[i].second, 1));
    // Every bit child carries the whole flags byte as its raw value.
    EXPECT_EQ(child.rawValue, "12");
  }
  EXPECT_EQ(flags.children[2].value, "Set");
  EXPECT_EQ(flags.children[4].value, "Not set");
}

TEST(TCPNodes, NoFlagsAndUpperFlagBits) {
  // upperFlags 1 makes byte 12 equal to 0x51. Its low nibble sits above the eight flag bits,
  // giving 0x100. No named flag is set, so the node has no bracket list and tcpFlags is an empty
  // string rather than absent.
  auto packet = analyze(1, ethernet(0x0800) + ipv4(40, 6) + tcp(443, 51000, 7, 0x00, 5, 0x1));
  EXPECT_EQ(node(packet, "tcp").value, "443 -> 51000");
  EXPECT_EQ(node(packet, "tcp.flags").value, "0x100");
  EXPECT_EQ(packet.tcpFlags, "");
}

TEST(TCPNodes, DataOffsetBelowFiveStillSkipsTwentyBytes) {
  // Data offset 4 claims a 16-byte header, and the node spans 16 bytes. The payload still starts
  // 20 bytes in, at 54, and IP total 44 leaves 44 - 20 - 20 = 4 payload bytes.
  auto packet = analyze(1, ethernet(0x0800) + ipv4(44, 6) + tcp(443, 51003, 1, 0x18, 4) + "64617461");
  EXPECT_EQ(node(packet, "tcp").byteRange, range(34, 16));
  EXPECT_EQ(findNode(packet.detailNodes, "tcp.options"), nullptr);
  EXPECT_EQ(packet.tcpPayloadLength, 4);
  EXPECT_EQ(node(packet, "payload").byteRange, range(54, 4));
}

// One option walk case: the hex placed after the 20-byte TCP header, and the option children
// expected from it in order.
struct OptionCase {
  const char* name;
  std::string optionHex;  // whole words
  std::vector<std::pair<std::string, std::string>> children;  // id, value
};

// Ids end in the option's absolute offset, starting at 54 = 14 + 20 + 20. MSS 05b4 is 1460. A
// window shift of 14 gives 2^14 = 16384, 63 gives 2^63, and 64 or more gives 0. An MSS of length 2
// still reads 0101 = 257, but the walk resumes at 56. A kind in the last byte, with no room for
// its length, yields no child. Window scale length 1, and length 0x40 running past the header,
// both become malformed.
const OptionCase kOptionCases[] = {
    {"MSS", "020405b4", {{"tcp.option.mss.54", "1460 bytes"}}},
    {"NopNopTimestamps", "0101080a0000000b00000016",
     {{"tcp.option.nop.54", "No-Operation"},
      {"tcp.option.nop.55", "No-Operation"},
      {"tcp.option.timestamp.56", "TSval 11, TSecr 22"}}},
    {"WindowScaleLengthOne", "03010e00",
     {{"tcp.option.malformed.54", "Invalid option length"}}},
    {"EndOfListDoesNotEndTheWalk", "00010101",
     {{"tcp.option.eol.54", "End of Option List"},
      {"tcp.option.nop.55", "No-Operation"},
      {"tcp.option.nop.56", "No-Operation"},
      {"tcp.option.nop.57", "No-Operation"}}},
    {"KindAsTheLastByte", "01010105",
     {{"tcp.option.nop.54", "No-Operation"},
      {"tcp.option.nop.55", "No-Operation"},
      {"tcp.option.nop.56", "No-Operation"}}},
    {"WindowScale14", "03030e01",
     {{"tcp.option.windowScale.54", "14 (multiply by 16384)"}, {"tcp.option.nop.57", "No-Operation"}}},
    {"WindowScale63", "03033f01",
     {{"tcp.option.windowScale.54", "63 (multiply by 9223372036854775808)"},
      {"tcp.option.nop.57", "No-Operation"}}},
    {"WindowScale64HasNoMultiplier", "03034001",
     {{"tcp.option.windowScale.54", "64 (multiply by 0)"}, {"tcp.option.nop.57", "No-Operation"}}},
    {"WindowScale255", "0303ff01",
     {{"tcp.option.windowScale.54", "255 (multiply by 0)"}, {"tcp.option.nop.57", "No-Operation"}}},
    {"MSSWithLengthTwoReadsOn", "02020101",
     {{"tcp.option.mss.54", "257 bytes"},
      {"tcp.option.nop.56", "No-Operation"},
      {"tcp.option.nop.57", "No-Operation"}}},
    {"SackPermittedAndUnknownKind", "04021e0661626364",
     {{"tcp.option.sackPermitted.54", "Permitted"}, {"tcp.option.30.56", "6 bytes"}}},
    {"LengthPastTheHeader", "05400000",
     {{"tcp.option.malformed.54", "Invalid option length"}}},
};

class TCPOptionWalk : public ::testing::TestWithParam<OptionCase> {};

TEST_P(TCPOptionWalk, Children) {
  const OptionCase& c = GetParam();
  // Each 8 hex digits is one 4-byte word. For example, "020405b4" gives 6 words, a 24-byte TCP
  // header, and an IP total of 20 + 24 = 44.
  const auto words = static_cast<std::uint8_t>(5 + c.optionHex.size() / 8);
  const auto total = static_cast<std::uint16_t>(20 + words * 4);
  vantler::NativePacketRecord record;
  // The record is copied out so the final range check can use its byte count.
  auto packet = analyze(1, ethernet(0x0800) + ipv4(total, 6) + tcp(40001, 80, 1000, 0x02, words) +
                               c.optionHex,
                        &record);
  const auto& options = node(packet, "tcp.options");
  // The options length is the header beyond 20 bytes: 24 - 20 = 4 in the MSS case, starting at
  // offset 54.
  EXPECT_EQ(options.value, std::to_string(words * 4 - 20) + " bytes");
  EXPECT_EQ(options.byteRange, range(54, words * 4 - 20));
  ASSERT_EQ(options.children.size(), c.children.size());
  for (std::size_t i = 0; i < c.children.size(); ++i) {
    EXPECT_EQ(options.children[i].id, c.children[i].first);
    EXPECT_EQ(options.children[i].value, c.children[i].second);
    // Even malformed options are expected at normal severity.
    EXPECT_EQ(options.children[i].severity, PacketDetailNodeSeverity::normal);
  }
  // Malformed options also leave the packet complete.
  EXPECT_EQ(packet.decodeStatus.kind, vantler::PacketDecodeStatus::Kind::complete);
  // firstRangeFault must return an empty string when given these nodes and the captured length.
  EXPECT_EQ(firstRangeFault(packet.detailNodes, static_cast<std::int64_t>(record.rawBytes.size())), "");
}

// Names each instantiated test after the case's name field.
INSTANTIATE_TEST_SUITE_P(Table, TCPOptionWalk, ::testing::ValuesIn(kOptionCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TCPNodes, OptionRangesAndMalformedLength) {
  // Data offset 6 gives exactly one 4-byte option word.
  auto packet = analyze(1, ethernet(0x0800) + ipv4(44, 6) + tcp(1, 2, 0, 0x02, 6) + "03010e00");
  const auto& malformed = node(packet, "tcp.option.malformed.54");
  EXPECT_EQ(malformed.name, "TCP Option - Malformed");
  EXPECT_EQ(malformed.fieldName, "tcp.options.malformed");
  // The malformed node spans all four option bytes.
  EXPECT_EQ(malformed.byteRange, range(54, 4));
  auto mss = analyze(1, ethernet(0x0800) + ipv4(44, 6) + tcp(1, 2, 0, 0x02, 6) + "020405b4");
  // The raw value includes the kind and length bytes along with the 05b4 value.
  EXPECT_EQ(node(mss, "tcp.option.mss.54").rawValue, "02 04 05 b4");
  EXPECT_EQ(node(mss, "tcp.option.mss.54").name, "TCP Option - Maximum segment size");
}

TEST(TCPNodes, OptionsCutByTheCapture) {
  // Data offset 15 but only 30 TCP bytes captured: the walk stops at the capture, the options
  // node states the header's length, and there is no payload.
  auto packet = analyze(1, ethernet(0x0800) + ipv4(40, 6) + tcp(1, 2, 0, 0x02, 15) +
                               "01010101010101010101");
  // The TCP node covers the 30 captured bytes. The options node states the 60 - 20 = 40 bytes the
  // header claims, and the ten NOP bytes give ten children.
  EXPECT_EQ(node(packet, "tcp").byteRange, range(34, 30));
  EXPECT_EQ(node(packet, "tcp.options").byteRange, range(54, 40));
  EXPECT_EQ(node(packet, "tcp.options").children.size(), 10u);
  // The claimed header runs past the capture, so no payload is left.
  EXPECT_EQ(packet.tcpPayloadLength, 0);
  EXPECT_EQ(packet.layers.back().name, "TCP");
}

TEST(TCPNodes, DNSSegmentForPort53) {
  // Port 53 on either side yields a DNS TCP segment. Flags 0x11 are FIN plus ACK, so the stream
  // ends; with no SYN, the payload sequence is the header's own 100.
  auto fin = analyze(1, ethernet(0x0800) + ipv4(40, 6) + tcp(53, 40000, 100, 0x11));
  ASSERT_TRUE(fin.dnsTCPStreamSegment.has_value());
  EXPECT_TRUE(fin.dnsTCPStreamSegment->payload.empty());
  EXPECT_TRUE(fin.dnsTCPStreamSegment->endsStream);
  EXPECT_FALSE(fin.dnsTCPStreamSegment->resetsStream);
  EXPECT_EQ(fin.dnsTCPStreamSegment->payloadSequenceNumber, 100u);
  EXPECT_EQ(fin.layers.back().name, "TCP");

  // SYN at the largest sequence number: the first payload byte wraps to 0.
  auto syn = analyze(1, ethernet(0x0800) + ipv4(40, 6) + tcp(40000, 53, 0xFFFFFFFF, 0x02));
  ASSERT_TRUE(syn.dnsTCPStreamSegment.has_value());
  EXPECT_EQ(syn.dnsTCPStreamSegment->payloadSequenceNumber, 0u);
  EXPECT_TRUE(syn.dnsTCPStreamSegment->resetsStream);

  // RST 0x04 resets the stream without moving the payload sequence.
  auto rst = analyze(1, ethernet(0x0800) + ipv4(40, 6) + tcp(40000, 53, 5, 0x04));
  EXPECT_TRUE(rst.dnsTCPStreamSegment->resetsStream);
  EXPECT_EQ(rst.dnsTCPStreamSegment->payloadSequenceNumber, 5u);

  // IP total 45 leaves 5 payload bytes: a two-byte length 0x0003 followed by "abc". The segment
  // keeps the length prefix as part of the payload.
  auto data = analyze(1, ethernet(0x0800) + ipv4(45, 6) + tcp(40000, 53, 9, 0x18) + "0003616263");
  EXPECT_EQ(data.dnsTCPStreamSegment->payload, (std::vector<std::uint8_t>{0, 3, 'a', 'b', 'c'}));
}

TEST(UDPNodes, ChecksumStatusAndLengths) {
  // Each case gives the frame hex and the expected checksum text and status text.
  struct Case {
    std::string hex;
    std::string checksum;
    std::string status;
  };
  // A zero checksum over IPv4 reads as not present, and over IPv6 as illegal. A nonzero value is
  // echoed in both fields.
  const Case cases[] = {
      {ethernet(0x0800) + ipv4(28, 17) + udp(1, 2, 8, 0), "0x0000", "Not present"},
      {ethernet(0x86DD) + ipv6(8, 17) + udp(1, 2, 8, 0), "0x0000", "Illegal zero checksum"},
      {ethernet(0x0800) + ipv4(28, 17) + udp(1, 2, 8, 0x1a2b), "0x1a2b", "0x1a2b"},
  };
  for (const auto& c : cases) {
    auto packet = analyze(1, c.hex);
    EXPECT_EQ(node(packet, "udp.checksum").value, c.checksum);
    EXPECT_EQ(node(packet, "udp.checksum.status").value, c.status);
    // The status is derived rather than read from bytes, so it has no range.
    EXPECT_FALSE(node(packet, "udp.checksum.status").byteRange.has_value());
  }

  // UDP length 20 leaves 20 - 8 = 12 payload bytes.
  auto packet = analyze(1, ethernet(0x0800) + ipv4(40, 17) + udp(5000, 6000, 20) + repeatHex("78", 12));
  EXPECT_EQ(node(packet, "udp").value, "5000 -> 6000");
  EXPECT_EQ(node(packet, "udp").byteRange, range(34, 8));
  // The payload length node points at the UDP length field, bytes 38–39 (34 + 4).
  EXPECT_EQ(node(packet, "udp.payloadLength").byteRange, range(38, 2));
  EXPECT_EQ(node(packet, "udp.payloadLength").value, "12 bytes");
  EXPECT_EQ(packet.layers.back().detailSummary, "12 bytes");
  EXPECT_EQ(packet.streamID, vantler::computeStreamID(17, "192.0.2.1", 5000, "192.0.2.2", 6000));
  // A UDP packet sets neither TCP field.
  EXPECT_FALSE(packet.tcpFlags.has_value());
  EXPECT_FALSE(packet.tcpPayloadLength.has_value());

  // A length field beyond the IP payload stops at the IP payload end.
  auto longField = analyze(1, ethernet(0x0800) + ipv4(32, 17) + udp(5000, 6005, 200) + "61626364");
  // IP total 32 leaves 12 UDP bytes and so 4 payload bytes. The info summary still quotes the
  // field's 200.
  EXPECT_EQ(node(longField, "udp.payloadLength").value, "4 bytes");
  EXPECT_EQ(longField.infoSummary, "5000 -> 6005 Len=200");
}

TEST(OpaquePayload, LengthPreviewAndWarning) {
  // 00 7f ...: no TLS record type, no request line, and a WebSocket length of 127 (refused).
  std::string payload;
  // Byte i is i modulo 256 as two hex digits, except byte 1, which is 0x7f.
  for (int i = 0; i < 1000; ++i) payload += hexOf(i == 1 ? 0x7f : static_cast<std::uint8_t>(i), 2);
  // IP total 1040 = 20 + 20 + 1000 payload bytes, starting at offset 54.
  auto packet = analyze(1, ethernet(0x0800) + ipv4(1040, 6) + tcp(40013, 80, 1, 0x18) + payload);
  EXPECT_EQ(packet.layers.back().name, "Payload");
  EXPECT_EQ(packet.layers.back().detailSummary, "1000 bytes");
  EXPECT_EQ(packet.protocolSummary, "TCP");
  EXPECT_EQ(packet.transportHint, vantler::TransportProtocolHint::tcp);
  const auto& top = node(packet, "payload");
  EXPECT_EQ(top.value, "1000 bytes");
  EXPECT_EQ(top.fieldName, "data");
  EXPECT_EQ(top.byteRange, range(54, 1000));
  EXPECT_EQ(childIDs(top),
            (std::vector<std::string>{"payload.length", "payload.preview", "warning.decode"}));
  const auto& preview = top.children[1];
  // The preview shows the first 32 bytes as two-digit groups joined by spaces: 32 × 3 - 1 = 95
  // characters. The raw value holds all 1000 bytes, 2999 characters.
  EXPECT_EQ(preview.value->size(), 32u * 3 - 1);
  EXPECT_EQ(preview.value->substr(0, 8), "00 7f 02");
  EXPECT_EQ(preview.rawValue->size(), 1000u * 3 - 1);
  // The length child carries the same full raw value as the preview.
  EXPECT_EQ(top.children[0].rawValue, preview.rawValue);
  // The decode warning is informational, not an error.
  EXPECT_EQ(top.children[2].severity, PacketDetailNodeSeverity::info);
  EXPECT_EQ(top.children[2].value,
            "The remaining payload is encrypted, unsupported, or needs stream reassembly.");
  // The informational warning leaves the packet complete.
  EXPECT_EQ(packet.decodeStatus.kind, vantler::PacketDecodeStatus::Kind::complete);
}

}  // namespace
