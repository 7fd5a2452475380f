/*
 * Decodes a TCP segment into the packet's summary fields and a TCP layer entry; on the full-detail
 * path it also builds a detail node with ports, raw sequence numbers, flags, window, segment
 * length and options. analyzeTCP checks that the 20-byte base header is captured and then hands
 * over to decodeTCPSegment. That function reads the header, computes the stream ID, records
 * DNS-over-TCP segment data for port 53, finishes the layer stack and offers the payload to the
 * application dispatch. Flag names come from a table built at compile time, and options are walked
 * by kind and length up to the captured end.
 */
#include "Vantler/Analyzer/TCPLayer.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "Vantler/Analyzer/ApplicationDispatch.hpp"
#include "Vantler/Analyzer/StreamID.hpp"

namespace vantler {

namespace {

// Masks in the flag byte at offset 13, used for the DNS segment fields.
constexpr std::uint8_t kFIN = 0x01, kSYN = 0x02, kRST = 0x04;

// One child row of the flags node: its mask in the flag byte and its bit position counted from the
// most significant bit, so mask 0x80 is bit 0 and mask 0x01 is bit 7.
struct FlagChild {
  const char* id;
  const char* name;
  std::uint8_t bit;
  std::int64_t bitOffset;
};

constexpr std::array<FlagChild, 5> kFlagChildren{{
    {"tcp.flags.cwr", "Congestion Window Reduced", 0x80, 0},
    {"tcp.flags.ece", "ECN-Echo", 0x40, 1},
    {"tcp.flags.ack", "Acknowledgment", 0x10, 3},
    {"tcp.flags.syn", "Syn", 0x02, 6},
    {"tcp.flags.fin", "Fin", 0x01, 7},
}};

// 2^shift in 64 bits; shifts of 64 or more have no representable multiplier and give 0.
std::uint64_t windowScaleMultiplier(std::uint8_t shift) {
  // Example: shift 7 gives 128 and shift 14 gives 16384. A byte can hold up to 255, so the guard
  // keeps the shift within the 64-bit width.
  return shift >= 64 ? 0 : std::uint64_t{1} << shift;
}

// "FIN, SYN, ..." for each combination of the eight named flag bits, made at compile time.
struct FlagNameTable {
  static constexpr std::array<std::string_view, 8> kNames{"FIN", "SYN", "RST", "PSH",
                                                          "ACK", "URG", "ECE", "CWR"};
  static constexpr std::size_t kWidth = 8 * 5;  // every name, each with ", " before it

  // Each entry is a fixed 40-byte slot. The longest text, with all eight names, is 8 × 3 letters
  // plus 7 two-character separators, 38 characters in all. length[flags] holds the used part and
  // the string is built from it, so no terminator is needed.
  char text[256][kWidth]{};
  std::uint8_t length[256]{};

  constexpr FlagNameTable() {
    for (std::size_t flags = 0; flags < 256; ++flags) {
      std::size_t n = 0;
      for (std::size_t bit = 0; bit < kNames.size(); ++bit) {
        // Bit i of the byte selects kNames[i], so names appear in bit order from FIN (0x01) up to
        // CWR (0x80); for example, 0x12 gives "SYN, ACK".
        if ((flags & (1u << bit)) == 0) continue;
        if (n != 0) text[flags][n++] = ',', text[flags][n++] = ' ';
        for (const char c : kNames[bit]) text[flags][n++] = c;
      }
      length[flags] = static_cast<std::uint8_t>(n);
    }
  }
};

constexpr FlagNameTable kFlagNames;

}  // namespace

std::string tcpFlagNames(std::uint16_t flags) {
  // Example: flags 0x112 keep 0x12 and give "SYN, ACK"; flags 0x100 give an empty string.
  const std::size_t named = flags & 0xFF;  // the four high bits have no names
  return std::string(kFlagNames.text[named], kFlagNames.length[named]);
}

PacketDetailNode makeTCPFlagsNode(const PacketBuildContext& context, std::uint16_t flags,
                                  std::int64_t offset) {
  const std::string names = tcpFlagNames(flags);
  std::string value = formatHex12(flags);
  // The hex value gets the names in parentheses only when some named bit is set.
  if (!names.empty()) value += " (" + names + ")";

  std::vector<PacketDetailNode> children;
  children.reserve(kFlagChildren.size());
  // Every child row points at the flag byte (offset + 1) with a one-bit range, while the flags
  // node itself spans two bytes: the data-offset byte and the flag byte.
  for (const FlagChild& child : kFlagChildren) {
    children.push_back(context.bitFieldNode(child.id, child.name, child.id,
                                            (flags & child.bit) ? "Set" : "Not set", offset + 1, 1,
                                            child.bitOffset, 1));
  }
  return PacketDetailNode("tcp.flags", "Flags", std::nullopt, std::string("tcp.flags"),
                          std::move(value), std::nullopt, std::nullopt,
                          PacketDetailNodeKind::field, PacketDetailNodeSeverity::normal,
                          PacketBuildContext::frameRange(offset, 2), std::nullopt,
                          std::move(children));
}

PacketDetailNode makeTCPOptionNode(const PacketBuildContext& context, std::uint8_t kind,
                                   std::int64_t offset, std::int64_t length) {
  const ByteReader& reader = context.reader();
  // The option's offset goes into each id, so repeated options of one kind get distinct ids.
  const std::string at = std::to_string(offset);
  // Clamped so that the byte range length is never negative.
  const std::int64_t rangeLength = std::max<std::int64_t>(0, length);
  // Values are read where the standard layout puts them, whatever the option's length says.
  switch (kind) {
    case 2:
      // Bytes that cannot be read become 0 through value_or; the field's own range decides its
      // severity in fieldNode.
      return context.fieldNode(
          "tcp.option.mss." + at, "TCP Option - Maximum segment size", "tcp.options.mss",
          std::to_string(reader.readUInt16BigEndian(offset + 2).value_or(0)) + " bytes", offset,
          rangeLength);
    case 3: {
      const std::uint8_t shift = reader.readUInt8(offset + 2).value_or(0);
      return context.fieldNode("tcp.option.windowScale." + at, "TCP Option - Window scale",
                               "tcp.options.wscale",
                               std::to_string(shift) + " (multiply by " +
                                   std::to_string(windowScaleMultiplier(shift)) + ")",
                               offset, rangeLength);
    }
    case 4:
      return context.fieldNode("tcp.option.sackPermitted." + at, "TCP Option - SACK permitted",
                               "tcp.options.sack_perm", "Permitted", offset, rangeLength);
    case 8:
      return context.fieldNode(
          "tcp.option.timestamp." + at, "TCP Option - Timestamps", "tcp.options.timestamp",
          "TSval " + std::to_string(reader.readUInt32BigEndian(offset + 2).value_or(0)) +
              ", TSecr " + std::to_string(reader.readUInt32BigEndian(offset + 6).value_or(0)),
          offset, rangeLength);
    default: {
      const std::string kindText = std::to_string(kind);
      return context.fieldNode("tcp.option." + kindText + "." + at, "TCP Option - " + kindText,
                               "tcp.options", std::to_string(length) + " bytes", offset,
                               rangeLength);
    }
  }
}

PacketDetailNode analyzeTCPOptions(const PacketBuildContext& context, std::int64_t offset,
                                   std::int64_t length) {
  const ByteReader& reader = context.reader();
  // The walk stops at the end of the option area or at the end of the capture, whichever comes
  // first; with 40 bytes captured, offset 34 and length 12, it stops at 40.
  const std::int64_t limit = std::min(context.capturedLength(), offset + length);
  std::vector<PacketDetailNode> children;
  std::int64_t p = offset;
  while (p < limit) {
    const std::uint8_t kind = reader.readUInt8(p).value_or(0);
    if (kind == 1) {
      children.push_back(context.fieldNode("tcp.option.nop." + std::to_string(p),
                                           "TCP Option - No-Operation", "tcp.options.nop",
                                           "No-Operation", p, 1));
      p += 1;
      continue;
    }
    if (kind == 0) {
      // End of Option List does not end the walk: what follows is read as options too.
      children.push_back(context.fieldNode("tcp.option.eol." + std::to_string(p),
                                           "TCP Option - End of Option List", "tcp.options.eol",
                                           "End of Option List", p, 1));
      p += 1;
      continue;
    }
    // A kind other than 0 or 1 needs a length byte; if none is captured inside the limit, the walk
    // ends without a node for that option.
    if (p + 1 >= limit) break;
    const std::uint8_t optionLength = reader.readUInt8(p + 1).value_or(0);
    // Lengths 0 and 1 cannot cover the kind and length bytes and would stall or misalign the walk;
    // a length that runs past the limit cannot be decoded either. Example: kind 8 with length 10
    // and 6 bytes left gives one malformed node over those 6 bytes, and the walk ends.
    if (optionLength < 2 || p + optionLength > limit) {
      const std::int64_t remaining = limit - p;
      children.push_back(context.fieldNode("tcp.option.malformed." + std::to_string(p),
                                           "TCP Option - Malformed", "tcp.options.malformed",
                                           "Invalid option length", p,
                                           remaining < 2 ? 1 : remaining));
      break;
    }
    children.push_back(makeTCPOptionNode(context, kind, p, optionLength));
    // optionLength is at least 2 here, so p always advances.
    p += optionLength;
  }
  // The Options node spans the declared option area even where the capture ends earlier.
  return PacketDetailNode("tcp.options", "Options", std::nullopt, std::string("tcp.options"),
                          std::to_string(length) + " bytes", std::nullopt, std::nullopt,
                          PacketDetailNodeKind::field, PacketDetailNodeSeverity::normal,
                          PacketBuildContext::frameRange(offset, std::max<std::int64_t>(0, length)),
                          std::nullopt, std::move(children));
}

namespace {

// A segment with its whole base header captured. Its one return lets the compiler build the
// result in place (a second return would cost a move and a destruction per packet).
AnalyzedPacket decodeTCPSegment(const PacketBuildContext& context, std::int64_t offset,
                                std::int64_t end, std::string&& sourceAddress,
                                std::string&& destinationAddress, LayerStack stack) {
  const std::int64_t captured = context.capturedLength();
  const ByteReader& reader = context.reader();
  const std::uint16_t sourcePort = reader.readUInt16BigEndian(offset).value_or(0);
  const std::uint16_t destinationPort = reader.readUInt16BigEndian(offset + 2).value_or(0);
  const std::uint32_t sequence = reader.readUInt32BigEndian(offset + 4).value_or(0);
  const std::uint32_t acknowledgment = reader.readUInt32BigEndian(offset + 8).value_or(0);
  const std::uint8_t byte12 = reader.readUInt8(offset + 12).value_or(0);
  const std::uint8_t flagByte = reader.readUInt8(offset + 13).value_or(0);
  const std::uint16_t window = reader.readUInt16BigEndian(offset + 14).value_or(0);

  // The data offset is the high nibble, counted in 32-bit words: 0x80 gives 32 bytes, of which 12
  // are options.
  const std::int64_t headerLength = (byte12 >> 4) * 4;
  // A data offset below 5 still leaves the 20-byte base header before the payload.
  const std::int64_t payloadStart = offset + std::max<std::int64_t>(headerLength, 20);
  // Measured up to end rather than to the captured length, so it can exceed what was captured.
  const std::int64_t payloadLength = std::max<std::int64_t>(0, end - payloadStart);
  // Twelve flag bits: the low nibble of byte 12 placed above the eight bits of byte 13. Example:
  // byte12 0x51 and flag byte 0x18 give 0x118.
  const std::uint16_t flags = static_cast<std::uint16_t>((byte12 & 0x0F) << 8 | flagByte);
  std::string flagText = tcpFlagNames(flags);

  const std::string ports = portsText(sourcePort, destinationPort);
  const std::string_view segmentTail = flagText.empty() ? std::string_view("TCP") : flagText;
  std::string segmentText;
  segmentText.reserve(ports.size() + 1 + segmentTail.size());
  segmentText.append(ports).append(" ").append(segmentTail);

  std::vector<PacketDetailNode> children;
  if (context.buildsDetails()) {
    children.reserve(8);
    children.push_back(context.fieldNode("tcp.srcPort", "Source Port", "tcp.srcport",
                                         std::to_string(sourcePort), offset, 2));
    children.push_back(context.fieldNode("tcp.dstPort", "Destination Port", "tcp.dstport",
                                         std::to_string(destinationPort), offset + 2, 2));
    children.push_back(context.fieldNode("tcp.sequence.raw", "Raw Sequence Number", "tcp.seq_raw",
                                         std::to_string(sequence), offset + 4, 4));
    children.push_back(context.fieldNode("tcp.ack.raw", "Raw Acknowledgment Number", "tcp.ack_raw",
                                         std::to_string(acknowledgment), offset + 8, 4));
    children.push_back(makeTCPFlagsNode(context, flags, offset + 12));
    children.push_back(context.fieldNode("tcp.window", "Window", "tcp.window_size_value",
                                         std::to_string(window), offset + 14, 2));
    children.push_back(PacketBuildContext::unrangedFieldNode(
        "tcp.segmentLength", "TCP Segment Len", "tcp.len", std::to_string(payloadLength)));
    // Options are decoded only when the data offset exceeds the base header.
    if (headerLength > 20) {
      children.push_back(analyzeTCPOptions(context, offset + 20, headerLength - 20));
    }
  }

  // The payload is handed on only when its declared length is nonzero and it starts no later than
  // the captured end.
  const bool hasPayload = payloadLength >= 1 && captured >= payloadStart;
  const std::span<const std::uint8_t> payloadBytes =
      hasPayload ? reader.capturedSlice(payloadStart, payloadLength) : std::span<const std::uint8_t>{};

  AnalyzedPacket packet = makeDefaultAnalyzedPacket();
  packet.transportHint = TransportProtocolHint::tcp;
  packet.protocolSummary = "TCP";
  packet.sourcePort = sourcePort;
  packet.destinationPort = destinationPort;
  // Computed while the address strings are still owned here, because the next lines move them into
  // the packet.
  packet.streamID =
      computeStreamID(6, sourceAddress, sourcePort, destinationAddress, destinationPort);
  packet.sourceAddress = std::move(sourceAddress);
  packet.destinationAddress = std::move(destinationAddress);
  packet.tcpFlags = std::move(flagText);
  packet.tcpPayloadLength = payloadLength;
  // Either port 53 marks the segment for DNS over TCP; the payload bytes are copied into the
  // packet's own vector, which stays empty when hasPayload is false.
  if (sourcePort == 53 || destinationPort == 53) {
    // A SYN takes one sequence number, so data after it starts at sequence + 1; the third field is
    // set by SYN or RST and the fourth by FIN.
    const bool syn = flagByte & kSYN;
    packet.dnsTCPStreamSegment = DNSTCPStreamSegment{
        syn ? sequence + 1 : sequence,  // unsigned: wraps modulo 2^32
        std::vector<std::uint8_t>(payloadBytes.begin(), payloadBytes.end()),
        syn || (flagByte & kRST) != 0, (flagByte & kFIN) != 0};
  }
  // The node's length follows the data offset (also below 20), cut by the capture.
  context.finishStack(packet, std::move(stack), AnalyzedLayer{"TCP", std::move(segmentText)}, [&] {
    // The lambda reads packet.tcpFlags, so that field must be assigned before finishStack is
    // called; the lambda runs only when details are built.
    const std::string& names = *packet.tcpFlags;
    std::string nodeText = names.empty() ? ports : ports + " [" + names + "]";
    // Example: a data offset of 32 with 26 bytes captured from offset gives a node of 26 bytes.
    return PacketBuildContext::layerNode("tcp", "TCP", "tcp", std::move(nodeText), offset,
                                         context.capturedLengthFrom(offset, headerLength),
                                         std::move(children));
  });

  // The TCP entry is last at this point; its index is kept so that the entry can still be found
  // after dispatchTCPPayload has run.
  const std::size_t tcpLayer = packet.layers.size() - 1;
  // The row keeps the TCP text unless an application layer takes it over; copied only then.
  const bool takenOver =
      hasPayload && dispatchTCPPayload(context,
                                       TransportPayload{payloadBytes, payloadStart, payloadLength,
                                                        sourcePort, destinationPort},
                                       packet);
  if (!takenOver) packet.infoSummary = *packet.layers[tcpLayer].detailSummary;
  return packet;
}

}  // namespace

AnalyzedPacket analyzeTCP(const PacketBuildContext& context, std::int64_t offset,
                          std::int64_t end, std::string&& sourceAddress,
                          std::string&& destinationAddress, LayerStack stack) {
  // decodeTCPSegment reads the fixed 20-byte header without further length checks, so a shorter
  // capture ends here as malformed, with the stack kept and the addresses left unused.
  if (context.capturedLength() - offset < 20) {
    return PacketBuildContext::malformedResult("TCP segment is shorter than the base header.",
                                               std::move(stack));
  }
  return decodeTCPSegment(context, offset, end, std::move(sourceAddress),
                          std::move(destinationAddress), std::move(stack));
}

}  // namespace vantler
