// The application layers against tshark on real loopback captures: DNS names, answers and
// TTLs; TLS record and handshake types, SNI and supported versions; HTTP request lines and
// hosts; WebSocket opcode, FIN, mask and length. tshark runs with TCP reassembly off, so that
// it too sees one segment at a time.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "AnalyzerTestSupport.hpp"
#include "Vantler/Analyzer/PacketAnalyzer.hpp"

namespace {

using Values = std::vector<std::string>;
using Row = std::map<std::string, Values>;

// Every fixture in these tests lives in the `applayers` subdirectory of the directory named by
// NETLOOM_FIXTURES_DIR.
std::filesystem::path appFixture(const std::string& name) {
  return std::filesystem::path(NETLOOM_FIXTURES_DIR) / "applayers" / name;
}

// Splits one tshark column on '|', the aggregator `tsharkFields` asks for, so each occurrence
// becomes one item. For example, "a|b" gives {"a", "b"}. Empty text gives an empty vector rather
// than {""}, so an absent field compares as empty.
Values splitValues(const std::string& text) {
  Values values;
  if (text.empty()) return values;
  std::stringstream stream(text);
  std::string item;
  while (std::getline(stream, item, '|')) values.push_back(item);
  return values;
}

// frame number -> field -> values, for the fields asked.
std::map<std::uint64_t, Row> tsharkFields(const std::filesystem::path& file,
                                          const std::vector<std::string>& fields) {
  // tshark flags: `-n` turns off name resolution. `occurrence=a` keeps every occurrence of a
  // field. Tab separates fields and '|' joins repeated values. Frame number is always the first
  // column. The path is single-quoted so the shell keeps it as one argument.
  std::string command = "tshark -n -r '" + file.string() +
                        "' -o tcp.desegment_tcp_streams:FALSE -T fields -E separator=/t"
                        " -E occurrence=a -E 'aggregator=|' -e frame.number";
  // Each requested field becomes the next column, so column i+1 holds `fields[i]`.
  for (const auto& field : fields) command += " -e " + field;
  // Discards tshark's stderr so that only its field lines are parsed.
  command += " 2>/dev/null";
  std::map<std::uint64_t, Row> rows;
  std::stringstream lines(analyzertest::commandOutput(command));
  std::string line;
  while (std::getline(lines, line)) {
    const std::vector<std::string> columns = analyzertest::tabColumns(line);
    // Skips any line whose column count is not the frame number plus one per field, so such a line
    // never becomes a row.
    if (columns.size() != fields.size() + 1) continue;
    Row row;
    for (std::size_t i = 0; i < fields.size(); ++i) row[fields[i]] = splitValues(columns[i + 1]);
    // Rows are keyed by frame number so tests can look them up by `record.packetNumber`. `stoull`
    // throws if the first column is not numeric.
    rows[std::stoull(columns[0])] = std::move(row);
  }
  return rows;
}

// Searches only the top-level detail nodes and returns the first whose field name matches, or
// nullptr when the layer is absent.
const vantler::PacketDetailNode* layerNode(const vantler::AnalyzedPacket& packet,
                                           const std::string& fieldName) {
  for (const auto& node : packet.detailNodes)
    if (node.fieldName == fieldName) return &node;
  return nullptr;
}

// Walks the tree depth-first, a node before its children, and appends only nodes that carry a
// value. This order is what the comparisons with tshark's occurrence order rely on.
void collect(const vantler::PacketDetailNode& node, const std::string& fieldName, Values& out) {
  if (node.fieldName == fieldName && node.value) out.push_back(*node.value);
  for (const auto& child : node.children) collect(child, fieldName, out);
}

Values ours(const vantler::PacketDetailNode& node, const std::string& fieldName) {
  Values values;
  collect(node, fieldName, values);
  return values;
}

// An empty prefix always matches, and a prefix longer than `whole` never does. For example, {"1"}
// against {"1", "2"} is true, and {"2"} against it is false.
bool isPrefix(const Values& prefix, const Values& whole) {
  return prefix.size() <= whole.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

// Maps the standard TLS version codes to names. Any other text, including an unknown code, is
// returned unchanged.
std::string versionName(const std::string& hex) {
  static const std::map<std::string, std::string> names{{"0x0301", "TLSv1.0"},
                                                        {"0x0302", "TLSv1.1"},
                                                        {"0x0303", "TLSv1.2"},
                                                        {"0x0304", "TLSv1.3"}};
  const auto it = names.find(hex);
  return it == names.end() ? hex : it->second;
}

// Takes the text after the last '(' and drops one trailing character, which assumes the closing
// parenthesis ends the text. Text with no '(' is returned whole, so a plain number passes through
// unchanged.
std::string firstNumber(const std::string& text) {  // "Handshake (22)" -> "22"
  const auto open = text.rfind('(');
  return open == std::string::npos ? text : text.substr(open + 1, text.size() - open - 2);
}

// Each capture frame is analyzed and compared with tshark's row for the same frame number.
// `oracle.at` throws if tshark did not list a frame. `udp.port` is used only to tell UDP frames
// from TCP frames.
TEST(AppLayersDifferential, DNSAgreesWithTshark) {
  const auto file = appFixture("dns.pcap");
  const auto records = analyzertest::readCapture(file);
  const auto oracle = tsharkFields(file, {"dns.id", "dns.qry.name", "dns.a", "dns.aaaa",
                                          "dns.cname", "dns.resp.ttl", "udp.port"});
  int compared = 0;
  for (const auto& record : records) {
    const auto packet = vantler::analyzePacket(record);
    const auto& row = oracle.at(record.packetNumber);
    const auto* dns = layerNode(packet, "dns");
    // On UDP, our DNS layer must be present exactly when tshark decodes a DNS id. TCP frames are
    // exempt from this check for the reason given below.
    if (!row.at("udp.port").empty()) {
      ASSERT_EQ(dns != nullptr, !row.at("dns.id").empty()) << "frame " << record.packetNumber;
    }
    // A TCP segment in the middle of a long answer may pass the lenient length test; tshark
    // shows it as continuation data.
    if (dns == nullptr || row.at("dns.id").empty()) continue;
    SCOPED_TRACE("frame " + std::to_string(record.packetNumber));
    // A mismatched transaction id makes the field comparisons that follow meaningless, so it stops
    // the test rather than only failing.
    ASSERT_EQ(row.at("dns.id"), ours(*dns, "dns.id"));
    EXPECT_EQ(row.at("dns.qry.name"), ours(*dns, "dns.qry.name"));
    // tshark lists every section; the layer shows the answers, which come first.
    for (const char* field : {"dns.a", "dns.aaaa", "dns.cname", "dns.resp.ttl"}) {
      EXPECT_TRUE(isPrefix(ours(*dns, field), row.at(field))) << field;
    }
    // The answer count is read from our own `dns.count.answers` node. `front()` assumes that node
    // exists on every decoded message.
    const auto answers = std::stoul(ours(*dns, "dns.count.answers").front());
    // We show one TTL per answer, while tshark also lists TTLs from the later sections. For
    // example, 2 answers plus 1 additional record gives tshark 3 TTLs, and we must show min(2, 3)
    // = 2.
    EXPECT_EQ(ours(*dns, "dns.resp.ttl").size(), std::min(answers, row.at("dns.resp.ttl").size()));
    ++compared;
  }
  // Requires a floor of 20 compared frames, so an empty capture or a missing tshark cannot pass by
  // skipping every frame.
  EXPECT_GE(compared, 20);
}

// Each listed frame must name exactly these (domain, address, TTL) observations. Every frame not
// in the table must name none.
TEST(AppLayersDifferential, DNSResolutionsFromRealResponses) {
  using vantler::DNSResolutionObservation;
  // From the zone in make-captures.sh: chained answers carry the smallest TTL on the way.
  const std::map<std::uint64_t, std::vector<DNSResolutionObservation>> expected{
      {2, {{"www.example.test", "127.0.0.10", 300}}},
      {4, {{"www.example.test", "fd00::10", 600}}},
      {6, {{"alias.example.test", "127.0.0.10", 60}}},
      {8, {{"chain1.example.test", "127.0.0.10", 90}}},
      {10, {{"mixed.example.test", "127.0.0.11", 120}}},
      {12,
       {{"multi.example.test", "127.0.0.21", 30},
        {"multi.example.test", "127.0.0.23", 30},
        {"multi.example.test", "127.0.0.22", 30}}},
      {16, {{"www.example.test", "fd00::10", 600}}},
      {22, {{"www.example.test", "127.0.0.10", 300}}},
      {32, {{"chain1.example.test", "fd00::10", 90}}},
      {42,
       {{"multi.example.test", "127.0.0.21", 30},
        {"multi.example.test", "127.0.0.22", 30},
        {"multi.example.test", "127.0.0.23", 30}}},
  };
  for (const auto& record : analyzertest::readCapture(appFixture("dns.pcap"))) {
    const auto packet = vantler::analyzePacket(record);
    const auto it = expected.find(record.packetNumber);
    // The server rotates the order of the multi answers from run to run.
    const auto sorted = [](std::vector<DNSResolutionObservation> list) {
      std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
        return a.ipAddress < b.ipAddress;
      });
      return list;
    };
    // A frame missing from the table is compared against an empty vector, so any stray observation
    // on an unlisted frame fails.
    EXPECT_EQ(sorted(packet.dnsResolutions),
              it == expected.end() ? std::vector<DNSResolutionObservation>{} : sorted(it->second))
        << "frame " << record.packetNumber;
  }
}

// Only the first record of each frame is compared field by field. Handshake types, SNI and
// supported versions cover the whole segment.
TEST(AppLayersDifferential, TLSAgreesWithTshark) {
  const auto file = appFixture("tls.pcap");
  const auto oracle = tsharkFields(
      file, {"tls.record.content_type", "tls.record.opaque_type", "tls.record.version", "tls.record.length",
             "tls.handshake.type", "tls.handshake.extensions_server_name",
             "tls.handshake.extensions.supported_version"});
  int hellos = 0;
  int compared = 0;
  for (const auto& record : analyzertest::readCapture(file)) {
    const auto packet = vantler::analyzePacket(record);
    const auto& row = oracle.at(record.packetNumber);
    SCOPED_TRACE("frame " + std::to_string(record.packetNumber));
    const auto& types = row.at("tls.handshake.type");
    // Handshake type 1 is ClientHello and 2 is ServerHello. Only the first handshake of the frame
    // decides this.
    const bool hello = !types.empty() && (types.front() == "1" || types.front() == "2");
    const auto* tls = layerNode(packet, "tls");
    if (hello) {
      ++hellos;
      // Every hello tshark sees must also produce our TLS layer. Other frames are compared only
      // when we produce a layer.
      ASSERT_NE(tls, nullptr);
    }
    if (tls == nullptr) continue;
    ++compared;
    // TLS 1.3 protected records carry their type as the opaque type.
    const auto& type = row.at("tls.record.content_type").empty() ? row.at("tls.record.opaque_type")
                                                                  : row.at("tls.record.content_type");
    ASSERT_FALSE(type.empty());
    // Our content type text looks like "Handshake (22)". Its number is compared with tshark's
    // plain number, such as "22".
    EXPECT_EQ(firstNumber(ours(*tls, "tls.record.content_type").front()), type.front());
    // Our version reads as the name followed by tshark's hex code. For example, "0x0303" must
    // appear as "TLSv1.2 (0x0303)".
    EXPECT_EQ(ours(*tls, "tls.record.version").front(),
              versionName(row.at("tls.record.version").front()) + " (" +
                  row.at("tls.record.version").front() + ")");
    EXPECT_EQ(ours(*tls, "tls.record.length").front(), row.at("tls.record.length").front());
    Values ourTypes;
    // Our handshake types are reduced to their numbers and need only be a prefix of tshark's list
    // for the frame.
    for (const auto& text : ours(*tls, "tls.handshake.type")) ourTypes.push_back(firstNumber(text));
    EXPECT_TRUE(isPrefix(ourTypes, types));
    const auto& sni = row.at("tls.handshake.extensions_server_name");
    // The SNI is checked on the packet summary, not on a detail node. An absent value on either
    // side counts as the empty string.
    EXPECT_EQ(packet.sniDomainName.value_or(""), sni.empty() ? "" : sni.front());
    // tshark lists each supported version as hex. Here the list is mapped to names and joined with
    // ", " to match our single node text. For example, {"0x0304", "0x0303"} becomes "TLSv1.3,
    // TLSv1.2", and no versions on both sides gives "".
    Values versions;
    for (const auto& hex : row.at("tls.handshake.extensions.supported_version"))
      versions.push_back(versionName(hex));
    const auto ourVersions = ours(*tls, "tls.handshake.extensions.supported_versions");
    std::string joined;
    for (const auto& v : versions) joined += (joined.empty() ? "" : ", ") + v;
    EXPECT_EQ(ourVersions.empty() ? "" : ourVersions.front(), joined);
  }
  EXPECT_EQ(hellos, 4);  // two ClientHellos with SNI, two ServerHellos
  EXPECT_GE(compared, 10);
}

// A ClientHello names its version by supported_versions, else by its record version (the TLS
// 1.2 client sends none).
TEST(AppLayersDifferential, TLSNamesPacketsAndVersions) {
  // Collects the protocol summary of every packet that carries an SNI, keyed by SNI. A later
  // packet with the same SNI overwrites an earlier one.
  const auto records = analyzertest::readCapture(appFixture("tls.pcap"));
  std::map<std::string, std::string> protocolBySNI;
  for (const auto& record : records) {
    const auto packet = vantler::analyzePacket(record);
    // Dereferences `protocolSummary` on the assumption that any packet with an SNI also has a
    // summary.
    if (packet.sniDomainName) protocolBySNI[*packet.sniDomainName] = *packet.protocolSummary;
  }
  // The TLS 1.2 client sends no supported_versions, so it is named by its record version, which
  // reads TLSv1.0 here.
  const std::map<std::string, std::string> expected{{"tls13.example.test", "TLSv1.3"},
                                                    {"tls12.example.test", "TLSv1.0"}};
  EXPECT_EQ(protocolBySNI, expected);
}

TEST(AppLayersDifferential, HTTPRequestsAgreeWithTshark) {
  // `tls.pcap` is included so that encrypted traffic is checked to produce no HTTP request at all.
  for (const char* name : {"http.pcap", "websocket.pcap", "tls.pcap"}) {
    const auto file = appFixture(name);
    const auto oracle = tsharkFields(file, {"http.request.method", "http.request.uri",
                                            "http.request.version", "http.host"});
    for (const auto& record : analyzertest::readCapture(file)) {
      const auto packet = vantler::analyzePacket(record);
      const auto& row = oracle.at(record.packetNumber);
      SCOPED_TRACE(std::string(name) + " frame " + std::to_string(record.packetNumber));
      const auto* http = layerNode(packet, "http.request");
      // Requests inside TLS are encrypted for us; tshark without keys sees none either.
      ASSERT_EQ(http != nullptr, !row.at("http.request.method").empty());
      if (http == nullptr) continue;
      // Each field is compared as a whole list, order included, so a frame with several requests
      // must match one for one.
      EXPECT_EQ(ours(*http, "http.request.method"), row.at("http.request.method"));
      EXPECT_EQ(ours(*http, "http.request.uri"), row.at("http.request.uri"));
      EXPECT_EQ(ours(*http, "http.request.version"), row.at("http.request.version"));
      EXPECT_EQ(ours(*http, "http.host"), row.at("http.host"));
    }
  }
}

// Only frames where tshark decodes a WebSocket opcode are checked. Each of them must carry our
// layer.
TEST(AppLayersDifferential, WebSocketFramesAgreeWithTshark) {
  const auto file = appFixture("websocket.pcap");
  const auto oracle =
      tsharkFields(file, {"websocket.opcode", "websocket.fin", "websocket.mask",
                          "websocket.payload_length", "websocket.payload_length_ext_16"});
  int frames = 0;
  for (const auto& record : analyzertest::readCapture(file)) {
    const auto& row = oracle.at(record.packetNumber);
    if (row.at("websocket.opcode").empty()) continue;
    SCOPED_TRACE("frame " + std::to_string(record.packetNumber));
    const auto packet = vantler::analyzePacket(record);
    const auto* ws = layerNode(packet, "websocket");
    ASSERT_NE(ws, nullptr);
    ++frames;
    EXPECT_EQ(firstNumber(ours(*ws, "websocket.opcode").front()), row.at("websocket.opcode").front());
    // tshark's boolean, printed as "1" or "True", maps to our "Set". Any other value maps to "Not
    // set".
    const auto flag = [](const std::string& v) { return v == "1" || v == "True" ? "Set" : "Not set"; };
    EXPECT_EQ(ours(*ws, "websocket.fin").front(), flag(row.at("websocket.fin").front()));
    EXPECT_EQ(ours(*ws, "websocket.mask").front(), flag(row.at("websocket.mask").front()));
    // A 7-bit length of 126 means the real length sits in the 16-bit extended field. Our node
    // shows the real length directly, so tshark's extended value is preferred when it is present.
    const auto& extended = row.at("websocket.payload_length_ext_16");
    EXPECT_EQ(ours(*ws, "websocket.payload_length").front(),
              extended.empty() ? row.at("websocket.payload_length").front() : extended.front());
  }
  EXPECT_EQ(frames, 10);
}

}  // namespace
