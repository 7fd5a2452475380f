/*
 * Checks the small value types a packet summary is built from: comment sanitising, endpoints,
 * layers, capture metadata, clients, DNS observations and direction flags from a process header.
 * Each test pairs exact JSON or round trips with tables of malformed input. The shared
 * ModelTestSupport helpers check each failing input against the expected DecodeError kind.
 */
#include "Vantler/Model/PacketSummaryComponents.hpp"

#include <gtest/gtest.h>

#include <string>

#include "ModelTestSupport.hpp"
#include "Vantler/Model/NativeRemoteCaptureMetadata.hpp"

namespace vantler {
namespace {

using Kind = DecodeError::Kind;

// Concatenates count copies of piece to build long inputs for the truncation cases.
std::string repeated(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

TEST(PacketComment, Sanitizes) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // Two regional-indicator code points that display as one character.
  const std::string flag = "\U0001F1E9\U0001F1EA";
  // Carriage returns become newlines, surrounding whitespace including U+2028 is trimmed, and
  // inner blank lines stay. Text is cut to 1000 perceived characters, not bytes, so 1000 flags or
  // 1000 e-plus-accent pairs survive whole and the 1001st is dropped. 999 x plus " y" is cut to
  // 999 x and a space, and the trailing space is then trimmed.
  const Case cases[] = {
      {"a\r\nb\rc", "a\nb\nc"},
      {"a\nb", "a\nb"},
      {"  note \n", "note"},
      {" \t\r\n\u2028 ", ""},
      {"a\n\nb", "a\n\nb"},
      {repeated("x", 1500), repeated("x", 1000)},
      {repeated("x", 999) + " y", repeated("x", 999)},
      {repeated(flag, 1000), repeated(flag, 1000)},
      {repeated(flag, 1001), repeated(flag, 1000)},
      {repeated("e\u0301", 1001), repeated("e\u0301", 1000)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PacketComment::sanitized(c.input), c.expected) << c.input.substr(0, 40);
  }
  // An invalid UTF-8 byte becomes U+FFFD.
  EXPECT_EQ(PacketComment::sanitized("bad\xff"), "bad\uFFFD");
}

TEST(PacketSummaryComponents, ExactJSON) {
  EXPECT_EQ(encodeJSON(PacketEndpoint{"10.0.0.1", std::nullopt}), R"({"address":"10.0.0.1"})");
  EXPECT_EQ(encodeJSON(PacketEndpoint{}), "{}");
  // Absent optionals are omitted, so only the present bundle path follows displayName.
  EXPECT_EQ(encodeJSON(PacketClient{42, "curl", "curl", std::nullopt, std::nullopt, "/b"}),
            R"({"pid":42,"name":"curl","displayName":"curl","bundlePath":"/b"})");
  EXPECT_EQ(encodeJSON(DNSResolutionObservation{"example.com", "93.184.216.34", 300}),
            R"({"domainName":"example.com","ipAddress":"93.184.216.34","timeToLive":300})");
}

// Boundary values: port 65535, a negative pid, and a time-to-live of 4294967295, the largest
// uint32.
TEST(PacketSummaryComponents, RoundTrips) {
  testing::expectEveryCaseRoundTrips<PacketDirection>();
  testing::expectEveryCaseRoundTrips<PacketDomainSource>();
  testing::expectEveryCaseRoundTrips<PacketBatchDisposition>();
  testing::expectRoundTrip(PacketEndpoint{"::1", 65535});
  testing::expectRoundTrip(PacketEndpoints{{"10.0.0.1", 1}, {std::nullopt, std::nullopt}});
  testing::expectRoundTrip(PacketLayer{"ARP", "Who has 10.0.0.1?"});
  testing::expectRoundTrip(PacketLayer{"IPv4", std::nullopt});
  testing::expectRoundTrip(PacketCaptureMetadata{CaptureLinkType::loopback, true, "c", "lo"});
  testing::expectRoundTrip(PacketCaptureMetadata{CaptureLinkType::raw, false, {}, {}});
  testing::expectRoundTrip(PacketClient{-1, "n", "d", "/e", "com.x", "/b"});
  testing::expectRoundTrip(DNSResolutionObservation{"a.example", "::1", 4294967295u});
}

TEST(PacketSummaryComponents, DecodeFailures) {
  // pid must be a whole number within int32. 1.5 and 2147483648, one past the int32 maximum, are
  // dataCorrupted, while a bool or a string is typeMismatch.
  testing::expectDecodeFailures<PacketClient>({
      {R"({"pid":1,"name":"n"})", Kind::keyNotFound},
      {R"({"pid":1.5,"name":"n","displayName":"d"})", Kind::dataCorrupted},
      {R"({"pid":2147483648,"name":"n","displayName":"d"})", Kind::dataCorrupted},
      {R"({"pid":true,"name":"n","displayName":"d"})", Kind::typeMismatch},
      {R"({"pid":"1","name":"n","displayName":"d"})", Kind::typeMismatch},
  });
  // Only pid, name and displayName are required.
  EXPECT_TRUE(decodeJSON<PacketClient>(R"({"pid":1,"name":"n","displayName":"d"})").has_value());
  // Ports outside 0 to 65535 are dataCorrupted.
  testing::expectDecodeFailures<PacketEndpoint>({
      {R"({"port":70000})", Kind::dataCorrupted},
      {R"({"port":-1})", Kind::dataCorrupted},
      {R"({"address":4})", Kind::typeMismatch},
  });
  // null counts as absent, an integral float such as 80.0 is accepted as a port, and unknown keys
  // are ignored.
  EXPECT_EQ(decodeJSON<PacketEndpoint>(R"({"address":null,"port":80.0,"x":[]})"),
            (PacketEndpoint{std::nullopt, 80}));
  testing::expectDecodeFailures<PacketCaptureMetadata>({
      {R"({"linkType":"Ethernet","isTruncated":false})", Kind::dataCorrupted},
      {R"({"linkType":"ethernet"})", Kind::keyNotFound},
      {R"({"linkType":"ethernet","isTruncated":0})", Kind::typeMismatch},
  });
  // 4294967296 is one past the uint32 maximum.
  testing::expectDecodeFailures<DNSResolutionObservation>({
      {R"({"domainName":"a","ipAddress":"b","timeToLive":4294967296})", Kind::dataCorrupted},
  });
  EXPECT_EQ(fromRaw<PacketDirection>("inbound"), PacketDirection::inbound);
  EXPECT_FALSE(fromRaw<PacketDirection>("Inbound").has_value());
}

TEST(PacketSummaryComponents, InvalidUTF8FromPacketsEncodesAsReplacementCharacter) {
  const PacketLayer layer{"HTTP", "GET /\xff\xfe HTTP/1.1"};
  const std::string text = encodeJSON(layer);
  // Each invalid byte is replaced with U+FFFD when encoding, so the output is valid JSON text.
  EXPECT_EQ(text, "{\"name\":\"HTTP\",\"detailSummary\":\"GET /\uFFFD\uFFFD HTTP/1.1\"}");
  const auto decoded = decodeJSON<PacketLayer>(text);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, layer);  // equal as texts: the repair is what the text means
}

// Precomposed and decomposed é compare and hash equal, so both go by canonically equivalent text.
// nullopt still differs from an empty string, and a missing port differs from a present one.
TEST(PacketSummaryComponents, EqualityAndHashingFollowCanonicalText) {
  const PacketLayer a{"Caf\u00e9", std::nullopt};
  const PacketLayer b{"Cafe\u0301", std::nullopt};
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<PacketLayer>{}(a), std::hash<PacketLayer>{}(b));
  EXPECT_NE(a, (PacketLayer{"Caf\u00e9", ""}));
  EXPECT_NE((PacketEndpoint{"a", 1}), (PacketEndpoint{"a", std::nullopt}));
}

TEST(NativeRemoteCaptureMetadata, FromProcessHeader) {
  struct Case {
    std::uint32_t flags;
    std::optional<PacketDirection> direction;
  };
  // Bit 0 means inbound and wins when bit 1 is also set. Bit 1 alone means outbound, and no known
  // bit gives nullopt.
  for (const Case& c : {Case{0x1, PacketDirection::inbound}, Case{0x3, PacketDirection::inbound},
                        Case{0x2, PacketDirection::outbound}, Case{0x0, std::nullopt},
                        Case{0x4, std::nullopt}}) {
    EXPECT_EQ(packetDirectionFromHeaderFlags(c.flags), c.direction) << c.flags;
  }
  // A name without a pid still yields a process, with pid 0 and the name used as the display name
  // too; flags 2 give outbound.
  const auto named = NativeRemoteCaptureMetadata::fromProcessHeader(std::nullopt, "Safari", 2);
  ASSERT_TRUE(named->process.has_value());
  EXPECT_EQ(*named->process,
            (PacketClient{0, "Safari", "Safari", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(named->direction, PacketDirection::outbound);
  // A pid without a name yields no process.
  EXPECT_FALSE(NativeRemoteCaptureMetadata::fromProcessHeader(7, std::nullopt, 1)->process);
}

}  // namespace
}  // namespace vantler
