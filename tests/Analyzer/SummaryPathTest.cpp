/*
 * Runs every .pcap and .pcapng fixture under NETLOOM_FIXTURES_DIR through one PacketAnalyzer per
 * packet twice, once with analyzePacket and once with analyzeSummary. expectSameSummary then
 * requires each row field to match, while the summary must leave detailNodes empty. Files that
 * readCapture rejects with runtime_error are skipped. The test also demands more than 1000
 * packets, so an empty or unreadable fixture tree cannot pass.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "AnalyzerTestSupport.hpp"
#include "Vantler/Analyzer/PacketAnalyzer.hpp"

namespace {

// Every field of the result except the detail tree.
void expectSameSummary(const vantler::AnalyzedPacket& full,
                       const vantler::AnalyzedPacket& summary) {
  EXPECT_EQ(full.transportHint, summary.transportHint);
  EXPECT_EQ(full.protocolSummary, summary.protocolSummary);
  EXPECT_EQ(full.infoSummary, summary.infoSummary);
  EXPECT_EQ(full.sourceAddress, summary.sourceAddress);
  EXPECT_EQ(full.destinationAddress, summary.destinationAddress);
  EXPECT_EQ(full.sourcePort, summary.sourcePort);
  EXPECT_EQ(full.destinationPort, summary.destinationPort);
  EXPECT_EQ(full.streamID, summary.streamID);
  EXPECT_EQ(full.tcpFlags, summary.tcpFlags);
  EXPECT_EQ(full.tcpPayloadLength, summary.tcpPayloadLength);
  // An ASSERT here returns only from this helper, so the dereferences below run only when both
  // sides agree on holding a segment.
  ASSERT_EQ(full.dnsTCPStreamSegment.has_value(), summary.dnsTCPStreamSegment.has_value());
  if (full.dnsTCPStreamSegment) {
    const auto& a = *full.dnsTCPStreamSegment;
    const auto& b = *summary.dnsTCPStreamSegment;
    EXPECT_EQ(a.payloadSequenceNumber, b.payloadSequenceNumber);
    EXPECT_EQ(a.payload, b.payload);
    EXPECT_EQ(a.resetsStream, b.resetsStream);
    EXPECT_EQ(a.endsStream, b.endsStream);
  }
  EXPECT_EQ(full.sniDomainName, summary.sniDomainName);
  EXPECT_EQ(full.dnsResolutions, summary.dnsResolutions);
  EXPECT_EQ(full.layers, summary.layers);
  EXPECT_EQ(full.decodeStatus, summary.decodeStatus);
  // The detail tree is the single field the summary path may leave out.
  EXPECT_TRUE(summary.detailNodes.empty());
}

// The summary-only path gives the row exactly as the full path does, on every capture fixture.
TEST(SummaryPath, MatchesFullAnalysisOnEveryFixture) {
  std::size_t packets = 0;
  // The walk is recursive, so fixtures in subdirectories count as well.
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(NETLOOM_FIXTURES_DIR)) {
    const auto extension = entry.path().extension();
    if (extension != ".pcap" && extension != ".pcapng") continue;
    std::vector<vantler::NativePacketRecord> records;
    try {
      records = analyzertest::readCapture(entry.path());
    } catch (const std::runtime_error&) {
      continue;  // a deliberately broken capture-file fixture
    }
    for (const auto& record : records) {
      // The trace puts the file and packet number into any failure raised for this record.
      SCOPED_TRACE(entry.path().string() + " packet " + std::to_string(record.packetNumber));
      // Both calls go through the same analyzer object, so any difference comes from the two
      // paths, not from the input.
      const vantler::PacketAnalyzer analyzer(record);
      expectSameSummary(analyzer.analyzePacket(), analyzer.analyzeSummary());
      ++packets;
    }
  }
  // This lower bound stops the test from passing when few or no fixtures were found or read.
  EXPECT_GT(packets, 1000u);
}

}  // namespace
