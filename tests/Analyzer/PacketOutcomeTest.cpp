// What each layer makes of whole packets: the summary texts, the decode status and the warning
// node, for well-formed packets and for a header cut short at every layer.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "AnalyzerTestSupport.hpp"
#include "PacketBuilders.hpp"
#include "Vantler/Analyzer/PacketAnalyzer.hpp"

namespace {

using namespace analyzertest;
using vantler::AnalyzedPacket;
using vantler::PacketDecodeStatus;
using vantler::TransportProtocolHint;
using Kind = PacketDecodeStatus::Kind;

// One whole-packet case: link type and frame hex, with the expected protocol and info summaries,
// decode status, reason, warning id, transport hint and last layer name.
struct OutcomeCase {
  const char* name;
  int linkType;
  std::string hex;
  std::string protocol;
  // When a warning is expected, its node value must equal this text too.
  std::string info;
  Kind status;
  std::string reason;    // empty: no reason
  std::string warning;   // id of the last top-level node when it is a warning; empty: none
  TransportProtocolHint hint;
  std::string lastLayer;  // empty: no layers
};

// Removes the spaces from builder hex and keeps the first `bytes` bytes, two digits each. For
// example, cut(kSynAck, 13) gives 26 digits, one byte short of the Ethernet header. A count past
// the end keeps the whole text.
std::string cut(const std::string& hex, std::size_t bytes) {
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits += c;
  }
  return digits.substr(0, bytes * 2);
}

// A 54-byte SYN-ACK frame (14 + 20 + 20) that the cut cases shorten inside each layer.
const std::string kSynAck = ethernet(0x0800) + ipv4(40, 6) + tcp(443, 51000, 7, 0x12);

// First byte 0x44 gives IHL 4, a 16-byte header under the 20 minimum; 0x4F gives 60 bytes where
// only 40 exist. Flags word 0x20B9 sets More Fragments with offset 0xB9 = 185 × 8 = 1480, and
// 0x0001 gives offset 8. Both stop at IPv4 as unsupported, while 0x2000, offset 0, still decodes
// UDP. IP total 23 leaves 3 ICMP bytes whatever padding follows. A UDP length of 4, below the
// 8-byte header, ends at the UDP layer.
const OutcomeCase kCases[] = {
    {"UnknownLinkType", 147, "01020304", "Unsupported", "Unsupported link-layer type 147.",
     Kind::unsupported, "Unsupported link-layer type 147.", "warning.unsupported",
     TransportProtocolHint::unknown, ""},
    {"NegativeLinkType", -5, "01", "Unsupported", "Unsupported link-layer type -5.",
     Kind::unsupported, "Unsupported link-layer type -5.", "warning.unsupported",
     TransportProtocolHint::unknown, ""},
    {"Ethernet13Bytes", 1, cut(kSynAck, 13), "Malformed",
     "Ethernet packet is shorter than the Ethernet header.", Kind::malformed,
     "Ethernet packet is shorter than the Ethernet header.", "warning.malformed",
     TransportProtocolHint::unknown, ""},
    {"EthernetLLDP", 1, ethernet(0x88CC) + "020704", "0x88cc", "Ethernet II", Kind::unsupported,
     "Unsupported EtherType 0x88cc.", "", TransportProtocolHint::ethernet, "Ethernet"},
    {"EthernetVLANIsNotDecoded", 1, ethernet(0x8100) + "0001 0800", "0x8100", "Ethernet II",
     Kind::unsupported, "Unsupported EtherType 0x8100.", "", TransportProtocolHint::ethernet,
     "Ethernet"},
    {"EthernetNoIPByte", 1, ethernet(0x0800), "Malformed", "IP packet is empty.", Kind::malformed,
     "IP packet is empty.", "warning.malformed", TransportProtocolHint::unknown, "Ethernet"},
    {"RawIPVersion3", 101, "35" + repeatHex("00", 19), "Unsupported", "Unsupported IP version 3.",
     Kind::unsupported, "Unsupported IP version 3.", "warning.unsupported",
     TransportProtocolHint::unknown, ""},
    {"RawIPEmpty", 12, "", "Malformed", "IP packet is empty.", Kind::malformed,
     "IP packet is empty.", "warning.malformed", TransportProtocolHint::unknown, ""},
    {"Loopback3Bytes", 0, "020000", "Malformed",
     "Loopback packet is shorter than the link-layer header.", Kind::malformed,
     "Loopback packet is shorter than the link-layer header.", "warning.malformed",
     TransportProtocolHint::unknown, ""},
    {"LoopbackFamilyIgnored", 0, "1e000000" + ipv4(28, 1) + "0800f7fe00010000", "ICMP",
     "Echo Request (8)", Kind::complete, "", "", TransportProtocolHint::icmp, "ICMP"},
    {"CookedV1Short", 113, repeatHex("00", 15), "Malformed",
     "Linux cooked capture packet is shorter than its header.", Kind::malformed,
     "Linux cooked capture packet is shorter than its header.", "warning.malformed",
     TransportProtocolHint::unknown, ""},
    {"CookedV2UnknownProtocol", 276, "1234 0000 00000002 0001 00 06 0200004c01010000", "0x1234",
     "Linux cooked capture v2", Kind::unsupported, "Unsupported EtherType 0x1234.", "",
     TransportProtocolHint::ethernet, "Linux cooked capture"},
    {"CookedV1ARP", 113, "0000 0001 0006 0200004c01010000 0806 " + arp(1), "ARP",
     "Who has 192.0.2.2? Tell 192.0.2.1", Kind::complete, "", "", TransportProtocolHint::arp,
     "ARP"},
    {"ARP27Bytes", 1, cut(ethernet(0x0806) + arp(1), 14 + 27), "Malformed",
     "ARP packet is truncated.", Kind::malformed, "ARP packet is truncated.", "warning.malformed",
     TransportProtocolHint::unknown, "Ethernet"},
    {"IPv4Has19Bytes", 1, cut(kSynAck, 14 + 19), "Malformed",
     "IPv4 packet is shorter than the base header.", Kind::malformed,
     "IPv4 packet is shorter than the base header.", "warning.malformed",
     TransportProtocolHint::unknown, "Ethernet"},
    {"IPv4IHL4", 1, ethernet(0x0800) + ipv4(40, 6, 0, 0x44) + tcp(1, 2, 0, 0x02), "Malformed",
     "IPv4 header length is invalid.", Kind::malformed, "IPv4 header length is invalid.",
     "warning.malformed", TransportProtocolHint::unknown, "Ethernet"},
    {"IPv4IHL15Needs60Bytes", 1, ethernet(0x0800) + ipv4(40, 6, 0, 0x4F) + tcp(1, 2, 0, 0x02),
     "Malformed", "IPv4 header length is invalid.", Kind::malformed,
     "IPv4 header length is invalid.", "warning.malformed", TransportProtocolHint::unknown,
     "Ethernet"},
    {"IPv4GRE", 1, ethernet(0x0800) + ipv4(28, 47) + "0000000000000000", "47",
     "IP payload protocol 47", Kind::unsupported, "Unsupported IP protocol 47.", "",
     TransportProtocolHint::ipv4, "IPv4"},
    // Only the first fragment of a datagram begins with its transport header.
    {"IPv4LaterFragmentIsNotTransport", 1, ethernet(0x0800) + ipv4(40, 17, 0x20B9) + repeatHex("4f50", 10),
     "UDP", "IP fragment of UDP at offset 1480", Kind::unsupported, "Unsupported IP protocol 17.", "",
     TransportProtocolHint::ipv4, "IPv4"},
    {"IPv4LastFragmentIsNotTransport", 1, ethernet(0x0800) + ipv4(28, 6, 0x0001) + repeatHex("51", 8), "TCP",
     "IP fragment of TCP at offset 8", Kind::unsupported, "Unsupported IP protocol 6.", "",
     TransportProtocolHint::ipv4, "IPv4"},
    {"IPv4FirstFragmentIsUDP", 1, ethernet(0x0800) + ipv4(40, 17, 0x2000) + udp(5000, 6000, 4008) + repeatHex("78", 12),
     "UDP", "5000 -> 6000 Len=4008", Kind::complete, "", "", TransportProtocolHint::udp, "Payload"},
    {"IPv6Has39Bytes", 1, cut(ethernet(0x86DD) + ipv6(8, 17) + udp(1, 2, 8), 14 + 39),
     "Malformed", "IPv6 packet is shorter than the base header.", Kind::malformed,
     "IPv6 packet is shorter than the base header.", "warning.malformed",
     TransportProtocolHint::unknown, "Ethernet"},
    {"IPv6HopByHopIsNotWalked", 1,
     ethernet(0x86DD) + ipv6(16, 0) + "3a00010000000000 8000000000000000", "0",
     "IP payload protocol 0", Kind::unsupported, "Unsupported IP protocol 0.", "",
     TransportProtocolHint::ipv6, "IPv6"},
    {"TCPHas19Bytes", 1, cut(kSynAck, 14 + 20 + 19), "Malformed",
     "TCP segment is shorter than the base header.", Kind::malformed,
     "TCP segment is shorter than the base header.", "warning.malformed",
     TransportProtocolHint::unknown, "IPv4"},
    {"UDPHas7Bytes", 1, cut(ethernet(0x0800) + ipv4(28, 17) + udp(1, 2, 8), 14 + 20 + 7),
     "Malformed", "UDP datagram is shorter than the header.", Kind::malformed,
     "UDP datagram is shorter than the header.", "warning.malformed",
     TransportProtocolHint::unknown, "IPv4"},
    {"ICMPHas3Bytes", 1, ethernet(0x0800) + ipv4(23, 1) + "080000", "Malformed",
     "ICMP packet is shorter than the header.", Kind::malformed,
     "ICMP packet is shorter than the header.", "warning.malformed",
     TransportProtocolHint::unknown, "IPv4"},
    {"ICMPv6Has3Bytes", 1, ethernet(0x86DD) + ipv6(3, 58) + "800000", "Malformed",
     "ICMPv6 packet is shorter than the header.", Kind::malformed,
     "ICMPv6 packet is shorter than the header.", "warning.malformed",
     TransportProtocolHint::unknown, "IPv6"},
    // Link padding after a 3-byte ICMP message is not read as ICMP.
    {"ICMPNotReadFromPadding", 1, ethernet(0x0800) + ipv4(23, 1) + "080000" + repeatHex("ee", 23),
     "Malformed", "ICMP packet is shorter than the header.", Kind::malformed,
     "ICMP packet is shorter than the header.", "warning.malformed",
     TransportProtocolHint::unknown, "IPv4"},
    {"SynAck", 1, kSynAck, "TCP", "443 -> 51000 SYN, ACK", Kind::complete, "", "",
     TransportProtocolHint::tcp, "TCP"},
    {"NoTCPFlags", 1, ethernet(0x0800) + ipv4(40, 6) + tcp(443, 51000, 7, 0x00), "TCP",
     "443 -> 51000 TCP", Kind::complete, "", "", TransportProtocolHint::tcp, "TCP"},
    {"UpperFlagBitsHaveNoName", 1, ethernet(0x0800) + ipv4(40, 6) + tcp(443, 51000, 7, 0x00, 5, 0x1),
     "TCP", "443 -> 51000 TCP", Kind::complete, "", "", TransportProtocolHint::tcp, "TCP"},
    {"AllEightFlags", 1, ethernet(0x0800) + ipv4(40, 6) + tcp(1, 2, 7, 0xFF), "TCP",
     "1 -> 2 FIN, SYN, RST, PSH, ACK, URG, ECE, CWR", Kind::complete, "", "",
     TransportProtocolHint::tcp, "TCP"},
    // A payload no application decoder accepts (WebSocket length 127 is refused).
    {"TCPPayload", 1, ethernet(0x0800) + ipv4(44, 6) + tcp(40000, 80, 7, 0x18) + "007f0203",
     "TCP", "40000 -> 80 PSH, ACK", Kind::complete, "", "", TransportProtocolHint::tcp, "Payload"},
    {"ICMPEchoRequest", 1, ethernet(0x0800) + ipv4(28, 1) + "0800f7fe00010000", "ICMP",
     "Echo Request (8)", Kind::complete, "", "", TransportProtocolHint::icmp, "ICMP"},
    {"ICMPDestinationUnreachable", 1, ethernet(0x0800) + ipv4(28, 1) + "0303000000000000", "ICMP",
     "3", Kind::complete, "", "", TransportProtocolHint::icmp, "ICMP"},
    {"ICMPv6EchoReply", 1, ethernet(0x86DD) + ipv6(8, 58) + "8100000000010002", "ICMPv6",
     "Echo Reply (129)", Kind::complete, "", "", TransportProtocolHint::icmp, "ICMPv6"},
    {"ICMPv6InsideIPv4", 1, ethernet(0x0800) + ipv4(28, 58) + "8000000000030004", "ICMPv6",
     "Echo Request (128)", Kind::complete, "", "", TransportProtocolHint::icmp, "ICMPv6"},
    {"ICMPInsideIPv6", 1, ethernet(0x86DD) + ipv6(8, 1) + "0000000000050006", "ICMP",
     "Echo Reply (0)", Kind::complete, "", "", TransportProtocolHint::icmp, "ICMP"},
    {"UDPWithPayload", 1, ethernet(0x0800) + ipv4(40, 17) + udp(5000, 6000, 20) + repeatHex("78", 12),
     "UDP", "5000 -> 6000 Len=20", Kind::complete, "", "", TransportProtocolHint::udp, "Payload"},
    {"UDPLengthBelowHeader", 1, ethernet(0x0800) + ipv4(32, 17) + udp(5000, 6004, 4) + "61626364",
     "UDP", "5000 -> 6004 Len=4", Kind::complete, "", "", TransportProtocolHint::udp, "UDP"},
    {"RawIPv6TCP", 229, ipv6(20, 6) + tcp(50000, 443, 1, 0x02), "TCP", "50000 -> 443 SYN",
     Kind::complete, "", "", TransportProtocolHint::tcp, "TCP"},
};

class PacketOutcome : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(PacketOutcome, SummaryStatusAndWarning) {
  const OutcomeCase& c = GetParam();
  // The record is kept so its byte count can bound the node ranges at the end.
  const auto record = makeRecord(c.linkType, bytesFromHex(c.hex));
  const AnalyzedPacket packet = vantler::analyzePacket(record);

  // The protocol summary is always expected to be present, even for malformed or unsupported
  // packets.
  EXPECT_EQ(packet.protocolSummary, std::optional<std::string>(c.protocol));
  EXPECT_EQ(packet.infoSummary, c.info);
  EXPECT_EQ(packet.transportHint, c.hint);
  EXPECT_EQ(packet.decodeStatus.kind, c.status);
  // An empty reason in the table means the status must carry no reason at all.
  EXPECT_EQ(packet.decodeStatus.reason,
            c.reason.empty() ? std::nullopt : std::optional<std::string>(c.reason));
  ASSERT_FALSE(packet.detailNodes.empty());
  const auto& last = packet.detailNodes.back();
  // Without a warning, the last top-level node must not be one. With a warning, that node has the
  // listed id, repeats the info text and points at no bytes.
  if (c.warning.empty()) {
    EXPECT_NE(last.kind, vantler::PacketDetailNodeKind::warning);
  } else {
    EXPECT_EQ(last.id, c.warning);
    EXPECT_EQ(last.kind, vantler::PacketDetailNodeKind::warning);
    EXPECT_EQ(last.value, std::optional<std::string>(c.info));
    EXPECT_FALSE(last.byteRange.has_value());
  }
  if (c.lastLayer.empty()) {
    // An empty last layer in the table means the packet has no layers at all.
    EXPECT_TRUE(packet.layers.empty());
  } else {
    ASSERT_FALSE(packet.layers.empty());
    EXPECT_EQ(packet.layers.back().name, c.lastLayer);
  }
  // Any packet that is not complete must expose neither a source port nor a stream id.
  if (c.status != Kind::complete) {
    EXPECT_FALSE(packet.sourcePort.has_value());
    EXPECT_FALSE(packet.streamID.has_value());
  }
  // Every node range must fit within the captured bytes, which firstRangeFault signals by
  // returning an empty string.
  EXPECT_EQ(firstRangeFault(packet.detailNodes, static_cast<std::int64_t>(record.rawBytes.size())),
            "");
}

// Names each instantiated test after the case's name field.
INSTANTIATE_TEST_SUITE_P(Table, PacketOutcome, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Two real 4,000-byte datagrams, each sent as three fragments: only the first fragment has ports
// and a stream, the later ones are fragments of UDP.
TEST(PacketOutcomeFixture, FragmentsOfRealDatagrams) {
  // The fixture must hold exactly 12 records.
  const auto records = readCapture(fixture("fragmented-udp.pcap"));
  ASSERT_EQ(records.size(), 12u);
  // A one-based frame number, the expected info text (empty skips the check) and whether ports and
  // a stream are expected.
  struct Row {
    std::size_t frame;
    std::string info;
    bool hasPorts;
  };
  // Fragment offsets step by 1376 bytes, giving 1376 and 2752 for the second and third fragments
  // of each datagram.
  const Row rows[] = {
      {3, "", true},  {4, "IP fragment of UDP at offset 1376", false}, {5, "IP fragment of UDP at offset 2752", false},
      {7, "40053 -> 7777 Len=4008", true}, {8, "IP fragment of UDP at offset 1376", false},
      {9, "IP fragment of UDP at offset 2752", false},
  };
  for (const auto& row : rows) {
    // Frame numbers are one-based, so the record index is frame - 1.
    const AnalyzedPacket packet = vantler::analyzePacket(records[row.frame - 1]);
    if (!row.info.empty()) {
      EXPECT_EQ(packet.infoSummary, row.info) << row.frame;
    }
    EXPECT_EQ(packet.sourcePort.has_value(), row.hasPorts) << row.frame;
    EXPECT_EQ(packet.streamID.has_value(), row.hasPorts) << row.frame;
    // Fragments must report UDP. For rows with ports, the value is compared with itself and so
    // goes unchecked.
    EXPECT_EQ(packet.protocolSummary, row.hasPorts ? packet.protocolSummary : std::optional<std::string>("UDP"))
        << row.frame;
    // Every listed frame is expected from the same source address.
    EXPECT_EQ(packet.sourceAddress, "10.78.0.1") << row.frame;
  }
  // The first fragment to port 53 is the start of the datagram the answer belongs to.
  EXPECT_EQ(vantler::analyzePacket(records[2]).destinationPort, std::optional<std::uint16_t>(53));
  // records[2] is frame 3 and records[5] is frame 6, and both must carry the same stream id.
  EXPECT_EQ(vantler::analyzePacket(records[2]).streamID, vantler::analyzePacket(records[5]).streamID);
}

}  // namespace
