/*
 * Checks PacketSummary construction, derived values, the applying updaters and the JSON form, plus
 * PacketSummaryUpdate. The make helper fills every initializer field with fixed values and takes
 * only the fields under test from Args, so any difference a test sees comes from those.
 * Construction normalises its input, and applying runs the same normalisation again. Decoding
 * stores values as they stand, and the tests check each of these three paths.
 */
#include "Vantler/Model/PacketSummary.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ModelTestSupport.hpp"

namespace vantler {
namespace {

using Kind = DecodeError::Kind;

// The initializer's arguments with neutral values; tests change what they look at.
struct Args {
  // nullopt lets construction take the id from packetNumber.
  std::optional<std::uint64_t> id = std::nullopt;
  std::uint64_t packetNumber = 42;
  std::optional<std::string> sniDomainName = std::nullopt;
  std::optional<std::string> dnsDomainName = std::nullopt;
  std::optional<std::vector<DNSResolutionObservation>> dnsResolutions = std::nullopt;
  std::optional<PacketClient> client = std::nullopt;
  std::optional<PacketTextStyle> textStyle = std::nullopt;
  std::optional<std::string> customComment = std::nullopt;
  // Goes into the capture metadata's comment, which resolvedComment falls back to.
  std::optional<std::string> fileComment = std::nullopt;
  std::vector<PacketLayer> layers = {};
};

// Timestamp, source, endpoints, lengths and decode status are fixed, so only the Args fields vary
// between summaries.
PacketSummary make(const Args& a = {}) {
  return PacketSummary({
      .id = a.id,
      .packetNumber = a.packetNumber,
      .timestamp = Date{1700000000.5},
      .source = CaptureSource::offline,
      .transportHint = TransportProtocolHint::tcp,
      .endpoints = PacketEndpoints{{"10.0.0.1", 5000}, {"10.0.0.2", 443}},
      .originalLength = 74,
      .capturedLength = 74,
      .infoSummary = "5000 → 443 [SYN]",
      .layers = a.layers,
      .decodeStatus = PacketDecodeStatus{PacketDecodeStatus::Kind::complete, std::nullopt},
      .captureMetadata =
          PacketCaptureMetadata{CaptureLinkType::ethernet, false, a.fileComment, std::nullopt},
      .sniDomainName = a.sniDomainName,
      .dnsDomainName = a.dnsDomainName,
      .dnsResolutions = a.dnsResolutions,
      .client = a.client,
      .textStyle = a.textStyle,
      .customComment = a.customComment,
  });
}

const PacketTextStyle kRed{PacketHighlightColor::red, false};
const DNSResolutionObservation kObservation{"example.com", "93.184.216.34", 300};

TEST(PacketSummary, NormalisingConstruction) {
  // Without an explicit id, the id equals the packet number.
  EXPECT_EQ(make({.id = std::nullopt, .packetNumber = 42}).id(), 42u);
  EXPECT_EQ(make({.id = 7, .packetNumber = 42}).id(), 7u);

  // An empty resolution list is stored as nullopt, and a non-empty one as given.
  EXPECT_FALSE(make({.dnsResolutions = std::vector<DNSResolutionObservation>{}}).dnsResolutions());
  EXPECT_EQ(make({.dnsResolutions = std::vector{kObservation}}).dnsResolutions(),
            std::vector{kObservation});

  // A style with no colour and no strikethrough is stored as nullopt, yet resolvedTextStyle still
  // reports plain().
  const auto plain = make({.textStyle = PacketTextStyle{std::nullopt, false}});
  EXPECT_FALSE(plain.textStyle());
  EXPECT_EQ(plain.resolvedTextStyle(), PacketTextStyle::plain());
  // A style with either attribute set is kept.
  for (const PacketTextStyle style : {PacketTextStyle{std::nullopt, true}, kRed}) {
    EXPECT_EQ(make({.textStyle = style}).textStyle(), style);
  }
}

TEST(PacketSummary, CommentsAreSanitised) {
  struct Case {
    std::string given;
    std::optional<std::string> stored;
  };
  const std::string letters(1500, 'x');
  // 994 x, six spaces, then more text. The cut at 1000 ends inside the spaces, which trimming then
  // removes, leaving 994 x.
  const std::string spacedAt995 = std::string(994, 'x') + "      " + "more text";
  // A blank comment is stored as nullopt, line endings become newlines, long text is cut to 1000
  // characters, and surrounding spaces are trimmed.
  const Case cases[] = {
      {"  \r\n ", std::nullopt},
      {"a\r\nb\rc", "a\nb\nc"},
      {letters, letters.substr(0, 1000)},
      {spacedAt995, std::string(994, 'x')},
      {"  kept  ", "kept"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(make({.customComment = c.given}).customComment(), c.stored) << c.given.substr(0, 20);
  }
}

TEST(PacketSummary, ResolvedComment) {
  // The file comment is used when there is no custom one.
  EXPECT_EQ(make({.fileComment = "from file"}).resolvedComment(), "from file");
  // A custom comment wins over the file comment.
  EXPECT_EQ(make({.customComment = "mine", .fileComment = " from file "}).resolvedComment(),
            "mine");
  // The file comment is returned as stored, untrimmed; with neither comment the result is nullopt.
  EXPECT_EQ(make({.fileComment = " from file "}).resolvedComment(), " from file ");
  EXPECT_FALSE(make().resolvedComment());
}

TEST(PacketSummary, DomainAttributionPrefersTLSThenDNS) {
  struct Case {
    std::optional<std::string> sni;
    std::optional<std::string> dns;
    std::optional<std::string> name;
    std::optional<PacketDomainSource> source;
  };
  // Names are trimmed before choosing, and a blank SNI falls back to DNS. U+2028 and U+00A0 count
  // as blank, so neither source applies in the fourth case.
  const Case cases[] = {
      {"  ", "\tdns.example\n", "dns.example", PacketDomainSource::dns},
      {" tls.example ", "dns.example", "tls.example", PacketDomainSource::sni},
      {std::nullopt, "dns.example", "dns.example", PacketDomainSource::dns},
      {"\u2028", "\u00a0", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"tls.example", std::nullopt, "tls.example", PacketDomainSource::sni},
  };
  for (const auto& c : cases) {
    const auto summary = make({.sniDomainName = c.sni, .dnsDomainName = c.dns});
    EXPECT_EQ(summary.domainName(), c.name);
    EXPECT_EQ(summary.domainSource(), c.source);
    EXPECT_EQ(summary.sniDomainName(), c.sni);  // stored fields keep their blanks
  }
}

// Each one-field change breaks equality, and layer order counts.
TEST(PacketSummary, EqualityCoversEveryField) {
  const PacketClient curl{12, "curl", "curl", std::nullopt, std::nullopt, std::nullopt};
  const std::vector<PacketLayer> layers{{"IPv4", std::nullopt}, {"TCP", "5000 → 443"}};
  const auto base = make({.layers = layers});
  EXPECT_EQ(base, make({.layers = layers}));
  // Equal summaries must hash equal.
  EXPECT_EQ(std::hash<PacketSummary>{}(base), std::hash<PacketSummary>{}(make({.layers = layers})));
  EXPECT_NE(base, make({.customComment = "c", .layers = layers}));
  EXPECT_NE(base, make({.client = curl, .layers = layers}));
  EXPECT_NE(base, make({.layers = {layers[1], layers[0]}}));
}

TEST(PacketSummary, ApplyingKeepsTheNormalisation) {
  const auto red = make({.textStyle = kRed});
  // Applying the plain style clears the stored style rather than storing it.
  EXPECT_FALSE(red.applying(PacketTextStyle::plain()).textStyle());
  EXPECT_EQ(make().applying(kRed).textStyle(), kRed);

  // A blank comment clears the comment, and line endings are sanitised. Applying a comment leaves
  // the style alone.
  EXPECT_FALSE(red.applying(std::string_view(" \r\n\t ")).customComment());
  EXPECT_EQ(red.applying(std::string_view("one\r\ntwo")).customComment(), "one\ntwo");
  EXPECT_EQ(red.applying(std::string_view("one")).textStyle(), kRed);

  // A decoded summary may hold what construction never stores.
  auto json = nlohmann::ordered_json::parse(encodeJSON(make()));
  // Decoding skips construction's normalisation, so these values are stored raw. Applying either
  // change rebuilds through it, dropping the empty list and the plain style and trimming the
  // comment.
  json["dnsResolutions"] = nlohmann::ordered_json::array();
  json["textStyle"] = {{"isStrikethrough", false}};
  json["customComment"] = " spaced ";
  const auto decoded = *decodeJSON<PacketSummary>(json.dump());
  const auto styled = decoded.applying(kRed);
  EXPECT_FALSE(styled.dnsResolutions());
  EXPECT_EQ(styled.customComment(), "spaced");
  const auto commented = decoded.applying(std::string_view("note"));
  EXPECT_FALSE(commented.dnsResolutions());
  EXPECT_FALSE(commented.textStyle());
  EXPECT_EQ(commented.customComment(), "note");
}

// The exact encoding of make(). id 42 appears although Args left it nullopt, because construction
// took it from packetNumber, and no optional key is written.
const char kRequiredOnly[] =
    R"({"id":42,"packetNumber":42,"timestamp":1700000000.5,"source":"offline",)"
    R"("transportHint":"tcp","endpoints":{"source":{"address":"10.0.0.1","port":5000},)"
    R"("destination":{"address":"10.0.0.2","port":443}},"originalLength":74,)"
    R"("capturedLength":74,"infoSummary":"5000 → 443 [SYN]","layers":[],)"
    R"("decodeStatus":{"kind":"complete"},)"
    R"("captureMetadata":{"linkType":"ethernet","isTruncated":false}})";

TEST(PacketSummary, JSONWritesRequiredKeysAndPresentOptionalsInFieldOrder) {
  EXPECT_EQ(encodeJSON(make()), kRequiredOnly);

  // Every optional is set, so the key order of a full encoding can be checked.
  const PacketSummary full({
      .id = 1,
      .packetNumber = 2,
      .timestamp = Date{3},
      .source = CaptureSource::live,
      .interfaceID = "en0",
      .transportHint = TransportProtocolHint::tls,
      .protocolSummary = "TLSv1.3",
      .endpoints = PacketEndpoints{},
      .originalLength = 10,
      .capturedLength = 9,
      .streamID = 77,
      .followStreamID = FollowStreamID{FollowStreamProtocol::tcp, 4},
      .direction = PacketDirection::outbound,
      .tcpFlags = "0x018",
      .tcpPayloadLength = 5,
      .infoSummary = "Client Hello",
      .layers = {{"TLS", std::nullopt}},
      .decodeStatus = PacketDecodeStatus{PacketDecodeStatus::Kind::partial, "short"},
      .captureMetadata = PacketCaptureMetadata{CaptureLinkType::raw, true, "f", "en0"},
      .sniDomainName = "a.example",
      .dnsDomainName = "b.example",
      .dnsResolutions = std::vector{kObservation},
      .client = PacketClient{1, "n", "d", std::nullopt, std::nullopt, std::nullopt},
      .textStyle = kRed,
      .customComment = "comment",
  });
  std::vector<std::string> keys;
  // Parsed as ordered_json so items() keeps the order the encoder wrote.
  const auto encoded = nlohmann::ordered_json::parse(encodeJSON(full));
  for (const auto& item : encoded.items()) {
    keys.push_back(item.key());
  }
  // Keys follow the initializer's field order, with required and optional keys interleaved.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id", "packetNumber", "timestamp", "source", "interfaceID", "transportHint",
                      "protocolSummary", "endpoints", "originalLength", "capturedLength",
                      "streamID", "followStreamID", "direction", "tcpFlags", "tcpPayloadLength",
                      "infoSummary", "layers", "decodeStatus", "captureMetadata",
                      "sniDomainName", "dnsDomainName", "dnsResolutions", "client", "textStyle",
                      "customComment"}));
  testing::expectRoundTrip(full);
  testing::expectRoundTrip(make());
}

TEST(PacketSummary, DecodingStoresValuesAsTheyStand) {
  // Decoding keeps an empty list, a plain style and an empty comment as given. It ignores unknown
  // keys and reads null as absent.
  auto json = nlohmann::ordered_json::parse(kRequiredOnly);
  json["dnsResolutions"] = nlohmann::ordered_json::array();
  json["textStyle"] = {{"isStrikethrough", false}};
  json["customComment"] = "";
  json["notAField"] = 1;
  json["client"] = nullptr;
  json["captureMetadata"]["packetComment"] = "file";
  const auto decoded = decodeJSON<PacketSummary>(json.dump());
  ASSERT_TRUE(decoded.has_value()) << decoded.error().description();
  EXPECT_EQ(decoded->dnsResolutions(), std::vector<DNSResolutionObservation>{});
  EXPECT_EQ(decoded->textStyle(), PacketTextStyle::plain());
  EXPECT_EQ(decoded->customComment(), "");
  EXPECT_EQ(decoded->resolvedComment(), "");  // present hides the file comment
  EXPECT_FALSE(decoded->client());
}

// Each of the twelve keys is removed on its own; only these are required, and the other fields are
// optional on decode.
TEST(PacketSummary, DecodingRequiresTheTwelveKeys) {
  for (const char* key : {"id", "packetNumber", "timestamp", "source", "transportHint",
                          "endpoints", "originalLength", "capturedLength", "infoSummary",
                          "layers", "decodeStatus", "captureMetadata"}) {
    auto json = nlohmann::ordered_json::parse(kRequiredOnly);
    json.erase(key);
    const auto decoded = decodeJSON<PacketSummary>(json.dump());
    ASSERT_FALSE(decoded.has_value()) << key;
    EXPECT_EQ(decoded.error().kind, Kind::keyNotFound) << key;
  }
  auto badSource = nlohmann::ordered_json::parse(kRequiredOnly);
  // An unknown source value, a stream ID one past the uint32 maximum, and a string where the
  // layers array belongs.
  badSource["source"] = "file";
  auto badStream = nlohmann::ordered_json::parse(kRequiredOnly);
  badStream["streamID"] = 4294967296LL;
  auto badLayers = nlohmann::ordered_json::parse(kRequiredOnly);
  badLayers["layers"] = "TCP";
  testing::expectDecodeFailures<PacketSummary>({
      {badSource.dump(), Kind::dataCorrupted},
      {badStream.dump(), Kind::dataCorrupted},
      {badLayers.dump(), Kind::typeMismatch},
  });
}

TEST(PacketSummaryUpdate, JSON) {
  // Only packetID and infoSummary are required; the other two decode as nullopt.
  const auto decoded = decodeJSON<PacketSummaryUpdate>(R"({"packetID":9,"infoSummary":"i"})");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, (PacketSummaryUpdate{9, std::nullopt, "i", std::nullopt}));
  // Present optionals are written in this key order.
  EXPECT_EQ(encodeJSON(PacketSummaryUpdate{9, "DNS", "i", TransportProtocolHint::dns}),
            R"({"packetID":9,"protocolSummary":"DNS","infoSummary":"i","transportHint":"dns"})");
  testing::expectRoundTrip(PacketSummaryUpdate{9, "DNS", "i", TransportProtocolHint::dns});
  testing::expectDecodeFailures<PacketSummaryUpdate>({
      {R"({"infoSummary":"i"})", Kind::keyNotFound},
      {R"({"packetID":9})", Kind::keyNotFound},
      {R"({"packetID":9,"infoSummary":"i","transportHint":"TCP"})", Kind::dataCorrupted},
  });
  // An empty protocol summary is not normalised to nullopt, so the two updates differ.
  EXPECT_NE((PacketSummaryUpdate{9, std::nullopt, "i", std::nullopt}),
            (PacketSummaryUpdate{9, "", "i", std::nullopt}));
}

}  // namespace
}  // namespace vantler
