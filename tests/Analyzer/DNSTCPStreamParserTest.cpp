// DNS over TCP reassembly: scenario tables of segments fed in order, each with the number of
// observations it must complete.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AnalyzerTestSupport.hpp"
#include "DNSTestMessages.hpp"
#include "Vantler/Analyzer/PacketAnalyzer.hpp"
#include "Vantler/Analyzer/DNSTCPStreamParser.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Prepends the 2-byte big-endian length that DNS over TCP puts before each message. For example, a
// 300-byte message gets 0x01 0x2C.
Bytes framed(const Bytes& message) {
  Bytes out{static_cast<std::uint8_t>(message.size() >> 8), static_cast<std::uint8_t>(message.size())};
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

Bytes concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The end is clamped to the buffer size. The start must not exceed it.
Bytes slice(const Bytes& bytes, std::size_t from, std::size_t to) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
               bytes.begin() + static_cast<std::ptrdiff_t>(std::min(to, bytes.size())));
}

vantler::AnalyzedPacket segmentPacket(std::uint32_t sequence, Bytes payload, bool resets = false,
                                      bool ends = false, std::uint16_t clientPort = 40000) {
  vantler::AnalyzedPacket packet;
  packet.sourceAddress = "127.0.0.1";
  packet.sourcePort = 53;
  packet.destinationAddress = "127.0.0.2";
  packet.destinationPort = clientPort;
  packet.dnsTCPStreamSegment = vantler::DNSTCPStreamSegment{sequence, std::move(payload), resets, ends};
  return packet;
}

// A response padded with a long question name so that it is long enough to split.
const Bytes kResponse = framed(dnstest::simpleResponse(
    std::string(60, 'a') + "." + std::string(60, 'b') + ".example.test", 1));
// A second, shorter response, so a scenario can tell which message completed.
const Bytes kOther = framed(dnstest::simpleResponse("other.example.test", 2));

// One fed segment. `expected` is the number of observations that segment must complete, and `time`
// is the capture time in seconds.
struct Step {
  std::uint32_t sequence;
  Bytes payload;
  std::size_t expected;
  double time = 0;
  bool resets = false;
  bool ends = false;
};

// `streamsAfter` is the number of streams the parser still tracks after the last step.
struct Scenario {
  const char* name;
  std::vector<Step> steps;
  std::size_t streamsAfter;
};

TEST(DNSTCPStreamParser, Scenarios) {
  const std::size_t n = kResponse.size();
  // 2^32 - 10, so the first 10 bytes take sequence numbers up to 2^32 - 1 and the next segment
  // starts at 0.
  const std::uint32_t wrapStart = 0xFFFFFFFFu - 9;  // the split falls 10 bytes before the wrap
  // Key numbers in the scenarios below. The overlap case resends bytes 91–100, and only bytes from
  // 101 on are added. In the idle cases a pause of 121 s starts afresh and 120 s does not.
  // Sixty-six zero bytes are 33 empty frames: 32 are consumed and the rest, including the response
  // behind them, is cleared. The largest frame is 2+65535 bytes over two segments, followed by
  // kOther at 1+30002+35535 = 65538.
  const Scenario scenarios[] = {
      {"whole message", {{1000, kResponse, 1}}, 1},
      {"split in two", {{1000, slice(kResponse, 0, 152), 0}, {1152, slice(kResponse, 152, n), 1}}, 1},
      {"two messages in one segment", {{1, concat(kResponse, kOther), 2}}, 1},
      {"the same message twice gives no duplicate", {{1, concat(kResponse, kResponse), 1}}, 1},
      {"retransmission adds nothing",
       {{1, slice(kResponse, 0, 100), 0}, {1, slice(kResponse, 0, 100), 0}, {101, slice(kResponse, 100, n), 1}}, 1},
      {"overlap contributes only new bytes",
       {{1, slice(kResponse, 0, 100), 0}, {91, slice(kResponse, 90, n), 1}}, 1},
      {"gap drops the partial message",
       {{1, slice(kResponse, 0, 100), 0}, {151, slice(kResponse, 150, n), 0}, {5000, kOther, 1}}, 1},
      {"sequence wraps past 2^32 - 1",
       {{wrapStart, slice(kResponse, 0, 10), 0}, {0, slice(kResponse, 10, n), 1}}, 1},
      {"FIN with payload is processed, then forgotten", {{1, kResponse, 1, 0, false, true}}, 0},
      {"FIN without payload forgets",
       {{1, slice(kResponse, 0, 100), 0}, {101, {}, 0, 0, false, true}, {101, slice(kResponse, 100, n), 0}}, 1},
      {"SYN or RST forgets and is not processed",
       {{1, slice(kResponse, 0, 100), 0}, {101, kOther, 0, 0, true}, {101, slice(kResponse, 100, n), 0}}, 1},
      {"idle stream starts afresh",
       {{1, slice(kResponse, 0, 100), 0, 0}, {101, slice(kResponse, 100, n), 0, 121}}, 1},
      {"not yet idle at the timeout",
       {{1, slice(kResponse, 0, 100), 0, 0}, {101, slice(kResponse, 100, n), 1, 120}}, 1},
      {"33 zero-length frames: 32 consumed, the rest cleared",
       {{1, concat(Bytes(66, 0), kResponse), 0}, {static_cast<std::uint32_t>(67 + n), kOther, 1}}, 1},
      {"a segment of 65538 new bytes forgets the stream",
       {{1, slice(kResponse, 0, 100), 0}, {101, Bytes(65538, 0), 0}}, 0},
      {"the largest frame completes over two segments",
       {{1, concat(Bytes{0xFF, 0xFF}, Bytes(30000, 0)), 0}, {30003, Bytes(35535, 0), 0}, {65538, kOther, 1}}, 1},
  };
  for (const auto& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    // Each scenario starts with a fresh parser, so no stream carries over between scenarios.
    vantler::DNSTCPStreamParser parser;
    for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
      const Step& step = scenario.steps[i];
      const auto observations = parser.ingestDNSTCPSegment(
          segmentPacket(step.sequence, step.payload, step.resets, step.ends), vantler::Date{step.time});
      EXPECT_EQ(observations.size(), step.expected) << "step " << i;
    }
    // `streams` is the parser's stream table, keyed by source address, source port, destination
    // address and destination port.
    EXPECT_EQ(parser.streams.size(), scenario.streamsAfter);
  }
}

TEST(DNSTCPStreamParser, DirectionsAreSeparateStreams) {
  vantler::DNSTCPStreamParser parser;
  auto first = segmentPacket(1, slice(kResponse, 0, 100));
  auto reverse = segmentPacket(1, slice(kOther, 0, 5));
  // Swapping both address and port gives the reverse direction its own key. Its partial bytes must
  // not mix with the first stream's.
  std::swap(reverse.sourceAddress, reverse.destinationAddress);
  std::swap(reverse.sourcePort, reverse.destinationPort);
  EXPECT_TRUE(parser.ingestDNSTCPSegment(first, {}).empty());
  EXPECT_TRUE(parser.ingestDNSTCPSegment(reverse, {}).empty());
  EXPECT_EQ(parser.streams.size(), 2u);
  // The first stream still completes from its own buffered 100 bytes.
  EXPECT_EQ(parser.ingestDNSTCPSegment(segmentPacket(101, slice(kResponse, 100, kResponse.size())), {}).size(), 1u);
}

TEST(DNSTCPStreamParser, EvictsExactlyOneStreamWhenFull) {
  vantler::DNSTCPStreamParser parser;
  // Each single byte is half a length prefix, so every one of the 256 streams stays buffered.
  for (std::uint16_t port = 1; port <= 256; ++port)
    parser.ingestDNSTCPSegment(segmentPacket(1, Bytes{0x00}, false, false, port), {});
  ASSERT_EQ(parser.streams.size(), 256u);
  // A 257th stream evicts one existing stream, keeps the count at 256, and the new stream is among
  // those kept.
  parser.ingestDNSTCPSegment(segmentPacket(1, Bytes{0x00}, false, false, 999), {});
  EXPECT_EQ(parser.streams.size(), 256u);
  EXPECT_EQ(parser.streams.count({"127.0.0.1", 53, "127.0.0.2", 999}), 1u);
  // A segment of a known stream evicts nothing.
  parser.ingestDNSTCPSegment(segmentPacket(2, Bytes{0x00}, false, false, 999), {});
  EXPECT_EQ(parser.streams.size(), 256u);
}

TEST(DNSTCPStreamParser, PacketsWithoutSegmentOrEndpointsAreIgnored) {
  vantler::DNSTCPStreamParser parser;
  auto noSegment = segmentPacket(1, kResponse);
  noSegment.dnsTCPStreamSegment.reset();
  auto noPort = segmentPacket(1, kResponse);
  noPort.sourcePort.reset();
  // A packet without a segment, or one missing a port, creates no stream and yields nothing.
  EXPECT_TRUE(parser.ingestDNSTCPSegment(noSegment, {}).empty());
  EXPECT_TRUE(parser.ingestDNSTCPSegment(noPort, {}).empty());
  EXPECT_TRUE(parser.streams.empty());
}

TEST(DNSTCPStreamParser, ExtractionLimits) {
  Bytes buffer;
  // Forty framed messages, one observation each.
  for (int i = 0; i < 40; ++i) buffer = concat(buffer, framed(dnstest::simpleResponse("h" + std::to_string(i) + ".test", static_cast<std::uint8_t>(i))));
  const auto observations = vantler::extractDNSMessagesFromTCPBuffer(buffer);
  EXPECT_EQ(observations.size(), 32u);
  // After 32 frames the limit is reached and the whole buffer is cleared, including the 8 unread
  // frames.
  EXPECT_TRUE(buffer.empty());  // 32 frames consumed: the rest is dropped

  Bytes partial = slice(kResponse, 0, 50);
  EXPECT_TRUE(vantler::extractDNSMessagesFromTCPBuffer(partial).empty());
  EXPECT_EQ(partial.size(), 50u);  // an incomplete frame stays
}

// Reading frames in place reports what the buffer form consumes, and agrees with it.
TEST(DNSTCPStreamParser, ReadingFramesInPlace) {
  // Reads the same inputs both ways and checks that the two forms agree.
  Bytes forty;
  for (int i = 0; i < 40; ++i) forty = concat(forty, framed(dnstest::simpleResponse("h" + std::to_string(i) + ".test", static_cast<std::uint8_t>(i))));
  struct Case {
    const char* name;
    Bytes bytes;
    std::size_t observations;
    std::size_t consumed;
    bool limitReached;
  };
  const std::vector<Case> cases = {
      {"empty", {}, 0, 0, false},
      {"one length byte", {0x00}, 0, 0, false},
      {"whole frame and a partial one", concat(kOther, slice(kResponse, 0, 50)), 1, kOther.size(), false},
      {"duplicate answers once", concat(kOther, kOther), 1, 2 * kOther.size(), false},
      {"33 empty frames", Bytes(66, 0x00), 0, 0, true},
      {"frame limit", forty, 32, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto frames = vantler::readDNSTCPFrames(c.bytes);
    EXPECT_EQ(frames.observations.size(), c.observations);
    EXPECT_EQ(frames.limitReached, c.limitReached);
    // Once the limit is reached, the consumed count is not checked, because the buffer form clears
    // everything.
    if (!c.limitReached) {
      EXPECT_EQ(frames.consumedBytes, c.consumed);
    }
    Bytes buffer = c.bytes;
    EXPECT_EQ(vantler::extractDNSMessagesFromTCPBuffer(buffer), frames.observations);
    // Without the limit, the buffer keeps exactly the bytes not consumed. For example, the
    // whole-plus-partial case leaves the 50 partial bytes.
    EXPECT_EQ(buffer.size(), c.limitReached ? 0 : c.bytes.size() - c.consumed);
  }
}

// The fixture's TCP answers through the analyzer and the parser, as the engine feeds them: the
// transfer of bulk.test is one message over three segments; the large transfer's messages hold
// more than 64 records each and name nothing.
TEST(DNSTCPStreamParser, RealTCPAnswersFromTheFixture) {
  vantler::DNSTCPStreamParser parser;
  std::vector<vantler::DNSResolutionObservation> seen;
  for (const auto& record : analyzertest::readCapture(
           std::filesystem::path(NETLOOM_FIXTURES_DIR) / "applayers" / "dns.pcap")) {
    const auto packet = vantler::analyzePacket(record);
    // Only server-to-client segments that the analyzer marked as DNS-over-TCP are fed, each with
    // its capture timestamp for the idle rule.
    if (packet.sourcePort != 53 || !packet.dnsTCPStreamSegment) continue;
    for (auto& o : parser.ingestDNSTCPSegment(packet, record.timestamp)) seen.push_back(std::move(o));
  }
  const auto has = [&](const vantler::DNSResolutionObservation& o) {
    return std::find(seen.begin(), seen.end(), o) != seen.end();
  };
  EXPECT_TRUE(has({"www.example.test", "127.0.0.10", 300}));
  EXPECT_TRUE(has({"chain1.example.test", "fd00::10", 90}));
  EXPECT_TRUE(has({"multi.example.test", "127.0.0.22", 30}));
  EXPECT_TRUE(has({"ns.bulk.test", "127.0.0.1", 300}));
  EXPECT_TRUE(has({"h30.bulk.test", "10.6.0.30", 120}));
  // 36 observations in all. The large transfer's messages hold more than 64 records each, so they
  // add none.
  EXPECT_EQ(seen.size(), 1u + 1u + 3u + 31u);
  EXPECT_TRUE(parser.streams.empty());  // every stream ended with FIN
}

}  // namespace
