#include "Vantler/CaptureFiles/LibpcapCapture.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace vantler;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes a 20-byte header: 0x45 is version 4 with five 32-bit words. It has identification 1, the
// don't-fragment bit (0x40), TTL 64 and a zero checksum. For example, a 12-byte UDP datagram gives
// a total of 32.
Bytes ipv4(std::uint8_t protocol, const Bytes& transport) {
  // The total length is stored big-endian, truncated to 16 bits.
  const auto total = static_cast<std::uint16_t>(20 + transport.size());
  Bytes ip = {0x45,
              0,
              static_cast<std::uint8_t>(total >> 8),
              static_cast<std::uint8_t>(total),
              0,
              1,
              0x40,
              0,
              64,
              protocol,
              0,
              0,
              127,
              0,
              0,
              1,
              127,
              0,
              0,
              1};
  ip.insert(ip.end(), transport.begin(), transport.end());
  return ip;
}
// The length field covers the 8-byte header plus the payload, and the checksum is left zero. For
// example, udp(1000, 5353, 4) is a 12-byte datagram, a 32-byte IP packet and a 46-byte Ethernet
// frame.
Bytes udp(std::uint16_t sport, std::uint16_t dport, std::size_t payload) {
  const auto length = static_cast<std::uint16_t>(8 + payload);
  Bytes u = {static_cast<std::uint8_t>(sport >> 8),
             static_cast<std::uint8_t>(sport),
             static_cast<std::uint8_t>(dport >> 8),
             static_cast<std::uint8_t>(dport),
             static_cast<std::uint8_t>(length >> 8),
             static_cast<std::uint8_t>(length),
             0,
             0};
  // Growing from the 8 header bytes up to `length` fills the payload with 0x61 bytes.
  u.resize(length, 0x61);
  return ipv4(17, u);
}
// Only the ports and the data offset are set. No flags or sequence numbers are set, since the
// tests only filter on protocol and port.
Bytes tcp(std::uint16_t sport, std::uint16_t dport) {
  Bytes t(20, 0);
  t[0] = static_cast<std::uint8_t>(sport >> 8);
  t[1] = static_cast<std::uint8_t>(sport);
  t[2] = static_cast<std::uint8_t>(dport >> 8);
  t[3] = static_cast<std::uint8_t>(dport);
  // The upper nibble 5 declares a 20-byte header with no options.
  t[12] = 0x50;
  return ipv4(6, t);
}
// Zero MAC addresses and EtherType 0x0800 (IPv4) give a 14-byte header, matching DLT_EN10MB.
Bytes ethernet(const Bytes& ip) {
  Bytes e = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x08, 0x00};
  e.insert(e.end(), ip.begin(), ip.end());
  return e;
}
Bytes bsdLoopback(const Bytes& ip) {
  Bytes e = {2, 0, 0, 0};  // AF_INET in host order (little-endian here)
  e.insert(e.end(), ip.begin(), ip.end());
  return e;
}

// "port 1 or port 2 or ...": libpcap's compile time grows with the cube of such terms.
std::string joinedPorts(int terms) {
  // For example, joinedPorts(3) is "port 1 or port 2 or port 3", and any count below 2 gives just
  // "port 1".
  std::string expression = "port 1";
  for (int i = 2; i <= terms; ++i) expression += " or port " + std::to_string(i);
  return expression;
}

// Each case gives both the expected verdict and a substring the error text must contain. An empty
// substring is only reached when an error was not expected.
TEST(CaptureFilterValidation, CompilesOnADeadHandle) {
  struct Case {
    std::string expression;
    bool valid;
    std::string reasonContains;
  };
  // The expression with a NUL is built from 7 bytes so the NUL stays inside the string. The last
  // case is 5 + 65532 = 65537 bytes, one over the limit. The 500-term case is refused for its
  // compile time, not its syntax.
  const std::vector<Case> cases = {
      {"tcp port 80", true, ""},
      {"udp port 53 or (tcp and host 127.0.0.1)", true, ""},
      {"ether host 00:11:22:33:44:55", true, ""},
      {"", true, ""},
      {"tcp port", false, "syntax error"},
      {"port 99999", false, "port"},
      {"host not-a-host.invalid", false, "host"},
      {"tcp and and", false, "syntax error"},
      {std::string("udp\0tcp", 7), false, "NUL"},
      {joinedPorts(33), true, ""},
      // Larger ones are compiled in a child process first: refused only when they cost.
      {joinedPorts(50), true, ""},
      {joinedPorts(50) + " and and", false, "syntax error"},
      {"len" + std::string(4094, '+') + "1>0", false, "syntax error"},
      {joinedPorts(500), false, "more than half a second to compile"},
      {"len>0" + std::string(65532, ' '), false, "longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    // `captureFilterSyntaxError` returns no value for an accepted expression, and the reason text
    // otherwise.
    const auto error = captureFilterSyntaxError(c.expression, DLT_EN10MB, 65535);
    // Printing `value_or("")` shows the unexpected reason when a valid case fails.
    EXPECT_EQ(!error.has_value(), c.valid) << error.value_or("");
    if (error) {
      EXPECT_NE(error->find(c.reasonContains), std::string::npos) << *error;
    }
  }
  // A link type without a link-layer header cannot match Ethernet addresses.
  EXPECT_TRUE(captureFilterSyntaxError("ether host 00:11:22:33:44:55", DLT_RAW, 65535));
}

// The live handle and the user-space filter take what validation takes and refuse what it
// refuses, without compiling the costly one in the process.
TEST(CaptureFilterValidation, EveryCompileRefusesWhatCostsTooMuch) {
  // A dead handle can compile filters without any device or capture permission.
  PcapHandle dead(pcap_open_dead(DLT_EN10MB, 65535));
  ASSERT_TRUE(dead);
  // A dead handle takes no filter: getting that far means the expression compiled.
  const auto installed = applyCaptureFilter(joinedPorts(50), dead.get());
  ASSERT_FALSE(installed);
  // This prefix shows the failure came after compiling, at installing the filter on the dead
  // handle, so the 50-term expression passed the cost check.
  EXPECT_TRUE(installed.error().localizedDescription.starts_with(
      "libpcap could not apply the capture filter: "))
      << installed.error().localizedDescription;
  // With 500 terms the failure is the syntax kind, with the compile-time reason, rather than the
  // install failure above.
  const auto applied = applyCaptureFilter(joinedPorts(500), dead.get());
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().localizedDescription,
            "Invalid libpcap syntax: the capture filter takes libpcap more than half a second to "
            "compile.");

  // Source port 60 and destination port 1, so the "port 1" term matches, in a 46-byte frame.
  const Bytes matching = ethernet(udp(60, 1, 4));
  auto accepted = LibpcapUserFilter::make(joinedPorts(50), 65535);
  ASSERT_NE(accepted, nullptr);
  EXPECT_TRUE(accepted->accepts(matching, static_cast<std::int64_t>(matching.size()), DLT_EN10MB));
  // `make` still returns a filter for a refused expression; that filter then rejects every frame.
  auto refused = LibpcapUserFilter::make(joinedPorts(500), 65535);
  ASSERT_NE(refused, nullptr);
  EXPECT_FALSE(refused->accepts(matching, static_cast<std::int64_t>(matching.size()), DLT_EN10MB));
  // A null entry in `filters()` records that Ethernet got no usable program.
  EXPECT_EQ(refused->filters().at(DLT_EN10MB), nullptr);
}

TEST(LibpcapUserFilter, NoFilterForAnAbsentOrEmptyExpression) {
  // An absent or empty expression yields no filter object at all, so callers filter nothing.
  EXPECT_EQ(LibpcapUserFilter::make(std::nullopt, 65535), nullptr);
  EXPECT_EQ(LibpcapUserFilter::make(std::string(), 65535), nullptr);
  // A snapshot length of 0 is raised to 1. `filters()` stays empty because nothing is compiled
  // before the first `accepts`.
  auto filter = LibpcapUserFilter::make("udp", 0);
  ASSERT_NE(filter, nullptr);
  EXPECT_EQ(filter->snapshotLength(), 1);
  EXPECT_TRUE(filter->filters().empty());
}

TEST(LibpcapUserFilter, DecidesPerLinkTypeAndCompilesOncePerLinkType) {
  auto filter = LibpcapUserFilter::make("udp port 5353", 65535);
  ASSERT_NE(filter, nullptr);
  struct Case {
    const char* what;
    Bytes frame;
    std::int32_t linkType;
    bool accepted;
  };
  // In the loopback and raw cases 5353 is the source port, so "port" matches in either direction.
  // The empty frame shows that zero bytes are refused.
  const std::vector<Case> cases = {
      {"Ethernet, matching UDP", ethernet(udp(1000, 5353, 4)), DLT_EN10MB, true},
      {"Ethernet, other port", ethernet(udp(1000, 53, 4)), DLT_EN10MB, false},
      {"Ethernet, TCP", ethernet(tcp(1000, 5353)), DLT_EN10MB, false},
      {"BSD loopback, matching UDP", bsdLoopback(udp(5353, 9, 0)), DLT_NULL, true},
      {"raw IP, matching UDP", udp(5353, 9, 0), DLT_RAW, true},
      {"raw IP, TCP", tcp(5353, 9), DLT_RAW, false},
      {"empty frame", {}, DLT_EN10MB, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(filter->accepts(c.frame, static_cast<std::int64_t>(c.frame.size()), c.linkType),
              c.accepted);
  }
  // Seven frames across three link types leave one entry per link type.
  EXPECT_EQ(filter->filters().size(), 3u);
  // The program's address is kept so the next check can show it is reused, not recompiled. The
  // extra frame has 42 bytes and a wire length of 46.
  const auto* ethernetProgram = filter->filters().at(DLT_EN10MB).get();
  filter->accepts(ethernet(udp(1, 5353, 0)), 46, DLT_EN10MB);
  EXPECT_EQ(filter->filters().at(DLT_EN10MB).get(), ethernetProgram);
}

TEST(LibpcapUserFilter, LinkTypeThatCannotCompileDropsEveryFrameAndStaysRecorded) {
  // `ethernet()` writes zero MAC addresses, so Ethernet frames match. Raw IP has no link-layer
  // header, so the expression cannot compile there.
  auto filter = LibpcapUserFilter::make("ether host 00:00:00:00:00:00", 65535);
  ASSERT_NE(filter, nullptr);
  EXPECT_TRUE(filter->accepts(ethernet(udp(1, 2, 0)), 42, DLT_EN10MB));
  // The repeated raw frame is refused again, with the failed link type still recorded.
  EXPECT_FALSE(filter->accepts(udp(1, 2, 0), 28, DLT_RAW));
  EXPECT_FALSE(filter->accepts(udp(1, 2, 0), 28, DLT_RAW));
  // One program for Ethernet and one null entry for raw IP.
  ASSERT_EQ(filter->filters().size(), 2u);
  EXPECT_EQ(filter->filters().at(DLT_RAW), nullptr);
}

// A stream that changes link type on every frame keeps a bounded set of programs, and a link
// type whose program was let go is decided as before.
TEST(LibpcapUserFilter, KeepsABoundedNumberOfLinkTypes) {
  auto filter = LibpcapUserFilter::make("udp port 5353", 65535);
  ASSERT_NE(filter, nullptr);
  const Bytes matching = ethernet(udp(1000, 5353, 4));
  EXPECT_TRUE(filter->accepts(matching, static_cast<std::int64_t>(matching.size()), DLT_EN10MB));
  // The loop uses 300 unknown link types, from 1000 to 1299, and checks the cache bound after
  // every call, not only at the end.
  for (std::int32_t linkType = 1000; linkType < 1300; ++linkType) {
    filter->accepts(matching, static_cast<std::int64_t>(matching.size()), linkType);
    ASSERT_LE(filter->filters().size(), LibpcapUserFilter::maximumCachedLinkTypes) << linkType;
  }
  EXPECT_TRUE(filter->accepts(matching, static_cast<std::int64_t>(matching.size()), DLT_EN10MB));
  // A non-matching port is still refused after the churn, so an Ethernet program that was evicted
  // and rebuilt gives the same decision.
  EXPECT_FALSE(filter->accepts(ethernet(udp(1000, 53, 4)), 46, DLT_EN10MB));
  EXPECT_TRUE(filter->accepts(udp(5353, 9, 0), 28, DLT_RAW));
  EXPECT_LE(filter->filters().size(), LibpcapUserFilter::maximumCachedLinkTypes);
}

TEST(LibpcapUserFilter, WireLengthIsNeverBelowTheCapturedLength) {
  // "greater 100" tests the wire length, which `accepts` takes as the larger of the given length
  // and the frame's byte count. A negative or small given length therefore falls back to the real
  // size.
  auto filter = LibpcapUserFilter::make("greater 100", 65535);
  ASSERT_NE(filter, nullptr);
  const Bytes big = ethernet(udp(1, 2, 100));            // 142 bytes
  const Bytes small = ethernet(udp(1, 2, 10));           // 52 bytes
  EXPECT_TRUE(filter->accepts(big, 50, DLT_EN10MB));     // len 142
  EXPECT_TRUE(filter->accepts(small, 500, DLT_EN10MB));  // cut frame, len 500
  EXPECT_FALSE(filter->accepts(small, -5, DLT_EN10MB));  // len 52
  EXPECT_FALSE(filter->accepts({}, -5, DLT_EN10MB));
  EXPECT_TRUE(filter->accepts({}, 300, DLT_EN10MB));  // "len" needs no packet bytes
}

TEST(LastPcapErrorText, TrimsAndFallsBack) {
  PcapHandle dead(pcap_open_dead(DLT_EN10MB, 65535));
  ASSERT_TRUE(dead);
  // A fresh dead handle has no error text, so the fixed fallback comes back.
  EXPECT_EQ(lastPcapErrorText(dead.get()), "unknown libpcap error");
  bpf_program program{};
  // A nonzero result means compiling failed and left libpcap's message on the handle.
  ASSERT_NE(compileFilterExpression("tcp port", dead.get(), program), 0);
  const std::string text = lastPcapErrorText(dead.get());
  EXPECT_FALSE(text.empty());
  // The message is trimmed at both ends, with no trailing newline and no leading space.
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.front(), ' ');
}

}  // namespace

namespace {

// pcap_next_ex on a capture file: packets, then -2 at the end (stopped), or -1 with libpcap's
// text when the file is cut inside a record.
TEST(ReadNextPacket, MapsLibpcapResults) {
  // NETLOOM_FIXTURES_DIR is a compile-time definition giving the fixtures folder.
  const std::string fixture =
      std::string(NETLOOM_FIXTURES_DIR) + "/packetsources/loopback-udp-tcp.pcapng";
  const std::string cutFile = ::testing::TempDir() + "netloom-cut.pcap";
  {
    // editcap keeps records 1 and 2 and writes them as classic pcap, which `pcap_open_offline`
    // reads as a plain record stream.
    auto editcap = "editcap -F pcap -r '" + fixture + "' '" + cutFile + "' 1-2";
    ASSERT_EQ(std::system(editcap.c_str()), 0);
    std::FILE* file = std::fopen(cutFile.c_str(), "rb+");
    ASSERT_NE(file, nullptr);
    std::fseek(file, 0, SEEK_END);
    const long size = std::ftell(file);
    std::fclose(file);
    // Dropping the last 5 bytes cuts inside the second record's packet data, so only the first
    // read succeeds.
    ASSERT_EQ(::truncate(cutFile.c_str(), size - 5), 0);
  }
  char errorBuffer[PCAP_ERRBUF_SIZE] = {};
  PcapHandle handle(pcap_open_offline(cutFile.c_str(), errorBuffer));
  ASSERT_TRUE(handle) << errorBuffer;
  const auto first = readNextPacket(handle.get());
  ASSERT_TRUE(first.isPacket());
  const auto& packet = std::get<LibpcapPacketReadResult::Packet>(first.value);
  EXPECT_EQ(packet.bytes.size(), packet.header.caplen);
  // The first record holds 42 captured bytes, and `bytes` is sized to `caplen`.
  EXPECT_EQ(packet.header.caplen, 42u);
  const auto second = readNextPacket(handle.get());
  ASSERT_TRUE(second.isFailure());
  const auto& message = std::get<LibpcapPacketReadResult::Failure>(second.value).message;
  // libpcap's text for a cut record mentions truncation, and it comes back without its newline.
  EXPECT_NE(message.find("truncated"), std::string::npos) << message;
  EXPECT_NE(message.back(), '\n');
  std::remove(cutFile.c_str());

  PcapHandle whole(pcap_open_offline(fixture.c_str(), errorBuffer));
  ASSERT_TRUE(whole) << errorBuffer;
  int packets = 0;
  // The loop assigns `result` before each test, so its starting value is never examined.
  LibpcapPacketReadResult result{LibpcapPacketReadResult::Timeout{}};
  while ((result = readNextPacket(whole.get())).isPacket()) ++packets;
  // The fixture holds 21 packets, and the read after the last one reports stopped, not failure.
  EXPECT_EQ(packets, 21);
  EXPECT_TRUE(result.isStopped());
}

}  // namespace
