// The fallback row and inspection. Each test runs in its own process (CTest runs test cases
// one by one), so the once-per-process log starts empty in each.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "AnalyzerTestSupport.hpp"
#include "Vantler/Analyzer/PacketAnalyzer.hpp"
#include "Vantler/Analyzer/WiresharkFallbackSummary.hpp"

namespace {

using vantler::makeFallbackPacketDescriptors;

// Collects each line the code under test hands to its sink, so a test can count what was logged
// across several calls; the returned lambda captures this, so the sink must not outlive the Log.
struct Log {
  std::vector<std::string> lines;
  vantler::WiresharkLogSink sink() {
    return [this](const std::string& line) { lines.push_back(line); };
  }
};

// Reads the DNS fixture and returns its second record; at throws if the capture holds fewer than
// two records.
vantler::NativePacketRecord dnsRecord() {
  auto records = analyzertest::readCapture(std::filesystem::path(NETLOOM_FIXTURES_DIR) / "applayers" / "dns.pcap");
  return records.at(1);  // the A answer for www.example.test
}

// Passing true as the second argument selects the disabled case: the reason argument is ignored
// and the fixed disabled message becomes the first detail node, a warning with no byte range.
TEST(WiresharkFallback, DisabledLogsOnceAndHeadsEveryTree) {
  Log log;
  const auto record = dnsRecord();
  // Two identical calls: each must still head its own tree with the warning node, but only the
  // first may add a log line.
  for (int capture = 0; capture < 2; ++capture) {
    const auto result = makeFallbackPacketDescriptors(record, true, std::nullopt, false, "ignored", log.sink());
    const auto& first = *result.inspection->detailNodes.front();
    EXPECT_EQ(first.identifier, "wireshark.fallback");
    EXPECT_EQ(first.name, "Wireshark Dissector Unavailable");
    EXPECT_EQ(first.fieldName, "netloom.wireshark.fallback");
    EXPECT_EQ(first.value, "Wireshark libwireshark backend is disabled for this capture.");
    EXPECT_EQ(first.kind, "warning");
    EXPECT_EQ(first.severity, "warning");
    EXPECT_EQ(first.byteRange, nullptr);
  }
  // One line after two calls shows the disabled warning is deduplicated across calls, not just
  // within one.
  ASSERT_EQ(log.lines.size(), 1u);
  // Expected shape: a fixed prefix, a UTC timestamp to the second, a fixed three-byte marker, then
  // the level and message; regex_match must cover the whole line, so nothing may follow the
  // message.
  const std::regex line(
      R"(\[Netloom\]\[Wireshark\] \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \xE2\x9D\x8C WARNING: Wireshark libwireshark backend is disabled for this capture\.)");
  EXPECT_TRUE(std::regex_match(log.lines[0], line)) << log.lines[0];
}

// The first and third reasons are the same text, so three calls give two log lines: deduplication
// goes by message, yet every call still shows its own reason as the first node's value.
TEST(WiresharkFallback, EachActualReasonIsLoggedOnceAndShown) {
  Log log;
  const auto record = dnsRecord();
  for (const char* reason : {"Wireshark libwireshark backend is unavailable.", "Wireshark is busy with another capture.",
                             "Wireshark libwireshark backend is unavailable."}) {
    const auto result = makeFallbackPacketDescriptors(record, false, std::nullopt, false, reason, log.sink());
    EXPECT_EQ(result.inspection->detailNodes.front()->value, reason);
  }
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_TRUE(log.lines[1].ends_with("WARNING: Wireshark is busy with another capture."));
}

// Thirteen zero bytes with link type 1 fall one byte short of the 14-byte Ethernet header, so the
// analyzer reports the packet malformed; the last makeRecord argument becomes the packet number
// shown as #7. With the fourth argument true no fallback node is added, so the tree matches the
// analyzer's node for node.
TEST(WiresharkFallback, OmittedWarningKeepsTheAnalyzersTreeButLogsBadPackets) {
  Log log;
  auto record = analyzertest::makeRecord(1, std::vector<std::uint8_t>(13, 0), 7);
  const auto analysis = vantler::analyzePacket(record);
  const auto result = makeFallbackPacketDescriptors(record, false, analysis, true, "x", log.sink());
  ASSERT_EQ(result.inspection->detailNodes.size(), analysis.detailNodes.size());
  EXPECT_EQ(result.inspection->detailNodes.front()->identifier, "warning.malformed");
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_TRUE(log.lines[0].ends_with(
      "ERROR: Packet #7 detail decode failed: Ethernet packet is shorter than the Ethernet header."));
}

// Two identical malformed calls still give two lines, unlike the fallback warning; a malformed
// status without a reason is logged as No reason provided., and a partial status logs a WARNING
// carrying its reason text.
TEST(WiresharkFallback, DecodeStatusLinesAreNotDeduplicated) {
  Log log;
  auto record = analyzertest::makeRecord(1, std::vector<std::uint8_t>(13, 0), 3);
  auto analysis = vantler::analyzePacket(record);
  analysis.decodeStatus = {vantler::PacketDecodeStatus::Kind::malformed, std::nullopt};
  for (int i = 0; i < 2; ++i) makeFallbackPacketDescriptors(record, false, analysis, true, "x", log.sink());
  analysis.decodeStatus = {vantler::PacketDecodeStatus::Kind::partial, "cut"};
  makeFallbackPacketDescriptors(record, false, analysis, true, "x", log.sink());
  ASSERT_EQ(log.lines.size(), 3u);
  EXPECT_TRUE(log.lines[1].ends_with("ERROR: Packet #3 detail decode failed: No reason provided."));
  EXPECT_TRUE(log.lines[2].ends_with("WARNING: Packet #3 detail decode warning: cut"));
}

// Raising originalLength to 1514 is what makes captureMetadata report the record as truncated; the
// summary and the inspection must agree on the decode status.
TEST(WiresharkFallback, SummaryCarriesTheAnalysis) {
  Log log;
  auto record = dnsRecord();
  record.originalLength = 1514;
  const auto result = makeFallbackPacketDescriptors(record, true, std::nullopt, false, "", log.sink());
  const auto& summary = *result.summary;
  EXPECT_EQ(summary.transportHint, vantler::VNTLNativeTransportHint::dns);
  EXPECT_EQ(summary.protocolSummary, "DNS");
  EXPECT_EQ(summary.infoSummary, "Standard query response www.example.test");
  EXPECT_EQ(summary.sourceEndpoint->port, 53);
  ASSERT_TRUE(summary.dnsResolutions);
  EXPECT_EQ(summary.dnsResolutions->front().domainName, "www.example.test");
  EXPECT_TRUE(summary.captureMetadata->truncated);
  EXPECT_EQ(summary.captureMetadata->linkType, vantler::VNTLNativeLinkType::ethernet);
  EXPECT_EQ(summary.decodeStatus, result.inspection->decodeStatus);
  EXPECT_EQ(result.inspection->byteViews.front()->identifier, "frame");

  // The first record is the query, which carries no answer, so dnsResolutions must be an empty
  // optional rather than an empty vector.
  const auto query = makeFallbackPacketDescriptors(analyzertest::readCapture(
      std::filesystem::path(NETLOOM_FIXTURES_DIR) / "applayers" / "dns.pcap").at(0), true, std::nullopt, false, "", log.sink());
  EXPECT_FALSE(query.summary->dnsResolutions);  // absent, not empty

  // Link type numbers map onto the summary's link type: 0 to loopback, both 12 and 228 to raw, and
  // 113 falls to unknown; a one-byte payload is enough for the metadata.
  for (const auto& [linkType, expected] : std::vector<std::pair<int, vantler::VNTLNativeLinkType>>{
           {0, vantler::VNTLNativeLinkType::loopback}, {12, vantler::VNTLNativeLinkType::raw},
           {228, vantler::VNTLNativeLinkType::raw}, {113, vantler::VNTLNativeLinkType::unknown}}) {
    const auto r = makeFallbackPacketDescriptors(analyzertest::makeRecord(linkType, {0x45}), true,
                                                 std::nullopt, false, "", log.sink());
    EXPECT_EQ(r.summary->captureMetadata->linkType, expected) << linkType;
  }
}

// Only rows whose summary has a server name contribute, in capture order, so the fixture must
// yield exactly these two names.
TEST(WiresharkFallback, TLSRowsCarryTheServerName) {
  Log log;
  const auto records = analyzertest::readCapture(std::filesystem::path(NETLOOM_FIXTURES_DIR) / "applayers" / "tls.pcap");
  std::vector<std::string> names;
  for (const auto& record : records) {
    const auto result = makeFallbackPacketDescriptors(record, true, std::nullopt, false, "", log.sink());
    if (result.summary->sniDomainName) names.push_back(*result.summary->sniDomainName);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"tls13.example.test", "tls12.example.test"}));
}

}  // namespace
