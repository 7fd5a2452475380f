// Crafted TLS hellos (SNI and version edge cases), HTTP request heads and WebSocket length forms.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AnalyzerTestSupport.hpp"
#include "DNSTestMessages.hpp"
#include "Vantler/Analyzer/HTTPLayer.hpp"
#include "Vantler/Analyzer/TLSLayer.hpp"
#include "Vantler/Analyzer/WebSocketLayer.hpp"

namespace {

using Builder = dnstest::MessageBuilder;  // plain big-endian byte builder
using vantler::PacketBuildContext;
using Bytes = std::vector<std::uint8_t>;

const vantler::PacketDetailNode* child(const vantler::PacketDetailNode& node, const std::string& id) {
  return analyzertest::findNode(node.children, id);
}

// Lays out a type, a 16-bit length and the data; for example extension(43, {3, 4}) gives 00 2b 00
// 02 03 04.
Bytes extension(std::uint16_t type, const Bytes& data) {
  Builder b;
  b.u16(type).u16(static_cast<std::uint16_t>(data.size()));
  b.bytes.insert(b.bytes.end(), data.begin(), data.end());
  return b.bytes;
}

// Each entry is a type byte, a 16-bit name length and the name bytes, and the whole list is
// prefixed by its own 16-bit byte length.
Bytes serverNameData(const std::vector<std::pair<std::uint8_t, std::string>>& entries) {
  Builder list;
  for (const auto& [type, name] : entries) list.u8(type).u16(static_cast<std::uint16_t>(name.size())).raw(name);
  Builder b;
  b.u16(list.size());
  b.bytes.insert(b.bytes.end(), list.bytes.begin(), list.bytes.end());
  return b.bytes;
}

Bytes supportedVersions(const std::vector<std::uint16_t>& versions) {
  Builder b;
  // The one-byte prefix counts bytes, two per version, so {0x0a0a, 0x0304, 0x0303} gives 06 0a 0a
  // 03 04 03 03.
  b.u8(static_cast<std::uint8_t>(versions.size() * 2));
  for (auto v : versions) b.u16(v);
  return b.bytes;
}

// One record holding the given handshake messages.
Bytes record(std::uint8_t type, std::uint16_t version, const std::vector<Bytes>& messages) {
  // All messages are concatenated into one fragment, so several handshake messages can share a
  // record, as HandshakeWalk needs.
  Bytes fragment;
  for (const auto& m : messages) fragment.insert(fragment.end(), m.begin(), m.end());
  Builder b;
  // The 5-byte record header holds the content type, the version and the fragment length.
  b.u8(type).u16(version).u16(static_cast<std::uint16_t>(fragment.size()));
  b.bytes.insert(b.bytes.end(), fragment.begin(), fragment.end());
  return b.bytes;
}

Bytes handshake(std::uint8_t type, const Bytes& body) {
  Builder b;
  // The length takes 3 bytes with the top byte fixed at 0; byte 3 of the result is its low byte.
  b.u8(type).u8(0).u16(static_cast<std::uint16_t>(body.size()));
  b.bytes.insert(b.bytes.end(), body.begin(), body.end());
  return b.bytes;
}

Bytes clientHello(const std::vector<Bytes>& extensions) {
  Builder b;
  // The fixed body has version 0x0303, 32 random bytes of 'r', an empty session id, a 4-byte list
  // of two cipher suites and one compression method 0.
  b.u16(0x0303).raw(std::string(32, 'r')).u8(0).u16(4).u16(0x1301).u16(0x1302).u8(1).u8(0);
  Bytes all;
  for (const auto& e : extensions) all.insert(all.end(), e.begin(), e.end());
  // The extensions length is written even for an empty list, so the "no extensions" case ends in
  // 00 00.
  b.u16(static_cast<std::uint16_t>(all.size()));
  b.bytes.insert(b.bytes.end(), all.begin(), all.end());
  return handshake(1, b.bytes);
}

Bytes serverHello(const std::vector<Bytes>& extensions) {
  Builder b;
  b.u16(0x0303).raw(std::string(32, 's')).u8(0).u16(0x1301).u8(0);
  Bytes all;
  for (const auto& e : extensions) all.insert(all.end(), e.begin(), e.end());
  b.u16(static_cast<std::uint16_t>(all.size()));
  b.bytes.insert(b.bytes.end(), all.begin(), all.end());
  return handshake(2, b.bytes);
}

std::optional<vantler::TLSRecordResult> tls(const Bytes& payload) {
  // Base offset 0 makes every node range relative to the start of the payload.
  return vantler::analyzeTLSRecord(PacketBuildContext(payload), payload, 0);
}

TEST(TLSRecord, ClientHelloWithGreaseAndSNI) {
  // The record says 0x0301, but supported_versions offers TLSv1.3 after a GREASE value, and the
  // expected texts show which version wins where.
  const auto bytes = record(22, 0x0301, {clientHello({extension(0, serverNameData({{0, "api.example.test"}})),
                                                      extension(43, supportedVersions({0x0a0a, 0x0304, 0x0303}))})});
  const auto result = tls(bytes);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->infoText, "TLSv1.3, Handshake: Client Hello");
  EXPECT_EQ(result->protocolText, "TLSv1.3");
  EXPECT_EQ(result->serverName, "api.example.test");
  EXPECT_EQ(child(*result->node, "tls.record.version")->value, "TLSv1.0 (0x0301)");
  // The GREASE value is shown as raw hex, while known versions are shown by name.
  EXPECT_EQ(analyzertest::findNode(result->node->children, "tls.handshake.0.supportedVersions")->value,
            "0x0a0a, TLSv1.3, TLSv1.2");
  EXPECT_EQ(analyzertest::findNode(result->node->children, "tls.handshake.0.extensionCount")->value, "2");
  EXPECT_EQ(analyzertest::firstRangeFault({*result->node}, static_cast<std::int64_t>(bytes.size())), "");
}

// In the "name longer" case the list length is 8 and the entry claims 0x0020 = 32 name bytes, but
// only 'a' and 'b' follow, so no name is taken.
TEST(TLSRecord, ServerNameEdgeCases) {
  struct Case {
    const char* what;
    std::vector<Bytes> extensions;
    std::optional<std::string> expected;
  } cases[] = {
      {"type 1 entry before the type 0 one", {extension(0, serverNameData({{1, "ignored"}, {0, "host.test"}}))}, "host.test"},
      {"only spaces", {extension(0, serverNameData({{0, "   "}}))}, std::nullopt},
      {"trimmed", {extension(0, serverNameData({{0, " Host.Test\n"}}))}, "Host.Test"},
      {"invalid UTF-8 skipped", {extension(0, serverNameData({{0, "\xff\xfe"}, {0, "next.test"}}))}, "next.test"},
      {"name longer than the extension", {extension(0, Bytes{0x00, 0x08, 0x00, 0x00, 0x20, 'a', 'b'})}, std::nullopt},
      {"first server_name extension wins", {extension(0, serverNameData({{0, "one.test"}})), extension(0, serverNameData({{0, "two.test"}}))}, "one.test"},
      {"no extensions", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto result = tls(record(22, 0x0303, {clientHello(c.extensions)}));
    ASSERT_TRUE(result) << c.what;
    EXPECT_EQ(result->serverName, c.expected) << c.what;
    // None of these hellos carries supported_versions, so the text comes from the record version
    // 0x0303.
    EXPECT_EQ(result->protocolText, "TLSv1.2") << c.what;  // no supported_versions: record version
  }
}

TEST(TLSRecord, HandshakeWalk) {
  // A server supported_versions holds one bare version without a list length. Certificate has a
  // 10-byte zero body and Server Hello Done has an empty body.
  const auto three = tls(record(22, 0x0303, {serverHello({extension(43, Bytes{0x03, 0x04})}),
                                             handshake(11, Bytes(10, 0)), handshake(14, {})}));
  ASSERT_TRUE(three);
  EXPECT_EQ(three->infoText, "TLSv1.3, Handshake: Server Hello, Certificate, Server Hello Done");
  EXPECT_EQ(child(*three->node, "tls.handshake.count")->value, "3");

  Bytes overlong = handshake(11, Bytes(10, 0));
  overlong[3] = 50;  // claims 50 body bytes, has 10
  const auto cut = tls(record(22, 0x0303, {overlong, handshake(14, {})}));
  ASSERT_TRUE(cut);
  // The walk stops at the overlong message, so the Server Hello Done after it is not counted.
  EXPECT_EQ(analyzertest::findNode(cut->node->children, "tls.handshake.0.complete")->value, "No");
  EXPECT_EQ(child(*cut->node, "tls.handshake.count")->value, "1");

  // Three bytes are shorter than the 4-byte handshake header, so no message is read and infoText
  // names none.
  const auto tiny = tls(record(22, 0x0303, {Bytes{1, 0, 0}}));
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->infoText, "TLSv1.2, Handshake");
  EXPECT_EQ(child(*tiny->node, "tls.handshake.count")->value, "0");
}

TEST(TLSRecord, ApplicationDataAndRefusals) {
  const auto data = tls(record(23, 0x0303, {Bytes(40, 0xab)}));
  ASSERT_TRUE(data);
  EXPECT_EQ(data->infoText, "TLSv1.2, Application Data");
  EXPECT_EQ(child(*data->node, "tls.appdata")->value, "40 bytes");
  // The preview shows 16 of the 40 bytes as space-separated hex pairs: 16 × 3 − 1 = 47 characters.
  EXPECT_EQ(child(*data->node, "tls.appdata.preview")->value->size(), 16u * 3 - 1);

  auto longer = record(23, 0x0303, {Bytes(40, 0xab)});
  // The header still claims 40 bytes but only 39 follow.
  longer.pop_back();  // the record no longer fits the segment
  EXPECT_FALSE(tls(longer));
  // Content type 24 is refused, and the 4-byte input is shorter than the 5-byte record header.
  EXPECT_FALSE(tls(record(24, 0x0303, {Bytes(4, 0)})));
  EXPECT_FALSE(tls(Bytes{22, 3, 3, 0}));
}

std::optional<vantler::ApplicationLayerResult> http(const std::string& text, std::int64_t base = 0) {
  // Prepending base zero bytes puts the request at offset base, which then shows up in node ids
  // such as "http.request.54".
  Bytes packet(static_cast<std::size_t>(base), 0);
  packet.insert(packet.end(), text.begin(), text.end());
  return vantler::analyzeHTTPRequest(PacketBuildContext(packet), std::span(packet).subspan(static_cast<std::size_t>(base)), base);
}

TEST(HTTPRequest, RequestHead) {
  const auto get = http("GET /index.html HTTP/1.1\r\nHost: example\r\nAccept: */*\r\n\r\n", 54);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->infoText, "GET /index.html HTTP/1.1");
  EXPECT_EQ(get->node->id, "http.request.54");
  const auto host = analyzertest::findNode(get->node->children, "http.request.54.header.0.value");
  EXPECT_EQ(host->fieldName, "http.host");
  // rawValue is the hex of the value bytes "example".
  EXPECT_EQ(host->rawValue, "65 78 61 6d 70 6c 65");
  EXPECT_EQ(analyzertest::findNode(get->node->children, "http.request.54.header.complete")->value, "Yes");

  // Without the blank line that ends the head, the header block is reported as incomplete.
  EXPECT_EQ(analyzertest::findNode(http("GET / HTTP/1.1\r\nHost: x\r\n")->node->children, "http.request.0.header.complete")->value, "No");
  const auto spaced = http("POST /a HTTP/1.1\r\nX-Test  :   value  \r\nnocolon\r\n\r\n");
  // The name keeps its spaces before the colon while the value is trimmed on both sides; the line
  // without a colon yields no second header.
  EXPECT_EQ(analyzertest::findNode(spaced->node->children, "http.request.0.header.0.name")->value, "X-Test  ");
  EXPECT_EQ(analyzertest::findNode(spaced->node->children, "http.request.0.header.0.value")->value, "value");
  EXPECT_FALSE(analyzertest::findNode(spaced->node->children, "http.request.0.header.1.name"));

  // In order, these use a method other than those accepted, a lowercase method, a line without a
  // version, and a line without CRLF.
  for (const char* refused : {"OPTIONS * HTTP/1.1\r\n\r\n", "get / HTTP/1.1\r\n", "GET /\r\n", "GET / HTTP/1.1"})
    EXPECT_FALSE(http(refused)) << refused;
  EXPECT_EQ(http("GET /a b c HTTP/1.1\r\n")->infoText, "GET /a b c HTTP/1.1");  // the third part keeps spaces
}

std::optional<vantler::ApplicationLayerResult> webSocket(const Bytes& payload) {
  return vantler::analyzeWebSocketFrame(PacketBuildContext(payload), payload, 0);
}

TEST(WebSocketFrame, LengthForms) {
  // 0x81 is FIN with the text opcode, and 0x05 has the mask bit clear with length 5, so no masking
  // key node appears.
  Bytes text{0x81, 0x05, 'h', 'e', 'l', 'l', 'o'};
  auto frame = webSocket(text);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->infoText, "Text, 5 bytes");
  EXPECT_FALSE(child(*frame->node, "websocket.0.maskingKey"));

  // 0xfe sets the mask bit with length code 126, so a 16-bit length 0x0100 = 256 follows, then key
  // 01 02 03 04; the payload starts at 2 + 2 + 4 = 8.
  Bytes extended{0x82, 0xfe, 0x01, 0x00, 1, 2, 3, 4};
  extended.resize(8 + 256, 0x5a);
  frame = webSocket(extended);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->infoText, "Binary, 256 bytes");
  EXPECT_EQ(child(*frame->node, "websocket.0.maskingKey")->value, "01 02 03 04");
  EXPECT_EQ(child(*frame->node, "websocket.0.payload")->byteRange->offset, 8);
  EXPECT_EQ(child(*frame->node, "websocket.0.payloadLength")->byteRange,
            (vantler::PacketByteRange{1, 1, 1, 7, true, "frame"}));

  // Length code 127 (64-bit form) is refused here even though the length, 1, would fit.
  EXPECT_FALSE(webSocket(Bytes{0x82, 0x7f, 0, 0, 0, 0, 0, 0, 0, 1, 0}));  // 64-bit length
  EXPECT_FALSE(webSocket(Bytes{0x81, 0x06, 'h'}));                      // longer than the segment
  // The mask bit asks for a 4-byte key but only 2 bytes follow.
  EXPECT_FALSE(webSocket(Bytes{0x81, 0x80, 1, 2}));                     // key cut off
  frame = webSocket(Bytes{0x00, 0x00});
  ASSERT_TRUE(frame);  // the heuristic takes any two bytes that fit
  // Opcode 0 has no name here, so the info shows the bare number.
  EXPECT_EQ(frame->infoText, "0, 0 bytes");
}

}  // namespace
