#include <gtest/gtest.h>

#include <algorithm>
#include <span>

#include "Vantler/Analyzer/PacketAnalyzer.hpp"
#include "Vantler/Engine/Offline/OfflineRecordSummary.hpp"
#include "Vantler/Engine/PacketDescriptorBuilders.hpp"
#include "Vantler/Model/DescriptorConversions.hpp"
#include "tests/Engine/OfflineDocumentTestSupport.hpp"

namespace netloom::test {
namespace {

using namespace vantler;

// Both passes over a fixture through the offline summary step; every row's columns must be
// tshark's, and the DNS names of the built-in analyzer (with DNS over TCP merged) stay.
struct SummarizedFixture {
  std::vector<PacketSummary> rows;
  bool partial = false;  // some row is the built-in one
};

SummarizedFixture summarizeFixture(const std::string& relative, WiresharkEpanSession* session) {
  const auto file = loadFixture("../" + relative);
  for (const auto& record : file.records)
    if (session) (void)session->observePacket(record);
  if (session) (void)session->finishFirstPass();
  DNSTCPStreamParser dns;
  PacketRowSharing sharing;
  SummarizedFixture summarized;
  // Runs of seven, so that fixtures end runs in every place.
  const std::span<const NativePacketRecord> records = file.records;
  for (std::size_t at = 0; at < records.size();) {
    const auto run = wiresharkRowParts(
        records.subspan(at, std::min<std::size_t>(7, records.size() - at)), session, nullptr,
        [&](std::size_t i, const WiresharkRowPart& part) {
          summarized.rows.push_back(summarizeOfflineRecord(records[at + i], &part, dns, sharing));
          return true;
        });
    EXPECT_FALSE(run.failure.has_value());
    if (run.taken == 0) break;
    for (std::size_t i = run.summarized; i < run.taken; ++i) {
      summarized.partial = true;
      summarized.rows.push_back(summarizeOfflineRecord(records[at + i], nullptr, dns, sharing));
    }
    at += run.taken;
  }
  return summarized;
}

std::shared_ptr<WiresharkEpanSession> newSession() {
  auto session = WiresharkEpanSession::create(false, WiresharkEpanSessionKind::ordinary,
                                              sharedCriticalExceptionLogger());
  EXPECT_TRUE(session.has_value()) << session.error().localizedDescription;
  return session ? *session : nullptr;
}

TEST(OfflineRecordSummary, ColumnsAndStreamsMatchTshark) {
  for (const std::string fixture : {"applayers/dns.pcap", "applayers/http.pcap",
                                    "applayers/websocket.pcap", "dissection/dns-udp.pcap"}) {
    SCOPED_TRACE(fixture);
    const auto session = newSession();
    ASSERT_TRUE(session);
    const auto summarized = summarizeFixture(fixture, session.get());
    const auto& rows = summarized.rows;
    const auto oracle = tsharkFixtureRows(fixture);
    ASSERT_EQ(rows.size(), oracle.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE("packet " + std::to_string(i + 1));
      EXPECT_EQ(rows[i].protocolSummary().value_or(""), oracle[i].protocol);
      EXPECT_EQ(rows[i].infoSummary(), oracle[i].info);
      std::optional<std::uint64_t> stream;
      if (const auto id = rows[i].followStreamID())
        stream = (std::uint64_t{id->streamProtocol == FollowStreamProtocol::udp} << 32) |
                 id->streamID;
      EXPECT_EQ(stream, oracle[i].streamIdentifier);
    }
    EXPECT_FALSE(summarized.partial);
  }
}

TEST(OfflineRecordSummary, DNSOverTCPAnswersAreMergedIntoTheRow) {
  const auto rows = summarizeFixture("applayers/dns.pcap", nullptr).rows;
  const auto file = loadFixture("../applayers/dns.pcap");
  DNSTCPStreamParser dns;
  std::size_t merged = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    AnalyzedPacket expected = PacketAnalyzer(file.records[i]).analyzeSummary();
    const auto tcp = dns.ingestDNSTCPSegment(expected, file.records[i].timestamp);
    if (!tcp.empty()) ++merged;
    appendUniqueDNSResolutions(tcp, expected);
    const auto got = rows[i].dnsResolutions().value_or(std::vector<DNSResolutionObservation>{});
    EXPECT_EQ(got, expected.dnsResolutions) << "packet " << i + 1;
  }
  EXPECT_GT(merged, 0u) << "the fixture should carry DNS over TCP";
}

TEST(OfflineRecordSummary, WithoutASessionTheBuiltInRowMarksThePartialLoad) {
  const auto summarized = summarizeFixture("applayers/http.pcap", nullptr);
  ASSERT_FALSE(summarized.rows.empty());
  EXPECT_TRUE(summarized.partial);
  const auto file = loadFixture("../applayers/http.pcap");
  const AnalyzedPacket analysis = PacketAnalyzer(file.records[0]).analyzeSummary();
  EXPECT_EQ(summarized.rows[0].infoSummary(), analysis.infoSummary);
  EXPECT_FALSE(summarized.rows[0].followStreamID().has_value());
}

// The load builds its rows at once; the descriptors' road (which live captures take) must give
// the very same rows, field by field, for every kind of packet the fixtures hold.
TEST(OfflineRecordSummary, RowsAreTheDescriptorsRows) {
  for (const std::string fixture :
       {"applayers/dns.pcap", "applayers/tls.pcap", "applayers/websocket.pcap",
        "capturefiles/comments.pcapng", "analyzer/fragmented-udp.pcap"}) {
    SCOPED_TRACE(fixture);
    const auto session = newSession();
    ASSERT_TRUE(session);
    auto file = loadFixture("../" + fixture);
    ASSERT_FALSE(file.records.empty());
    file.records[0].textStyle = PacketTextStyle{PacketHighlightColor::teal, false};
    for (const auto& record : file.records) (void)session->observePacket(record);
    (void)session->finishFirstPass();
    PacketRowSharing sharing;
    for (const auto& record : file.records) {
      SCOPED_TRACE("packet " + std::to_string(record.packetNumber));
      auto summary = session->summarizePacket(record);
      ASSERT_TRUE(summary.has_value());
      const auto stream = session->streamIdentifier(record.identifier);
      const AnalyzedPacket analysis = PacketAnalyzer(record).analyzeSummary();
      const auto direct = makePacketSummary(record, analysis, summary->view(), stream,
                                            CaptureSource::offline, sharing);
      const auto described = packetSummaryFromDescriptor(
          *makePacketSummaryDescriptor(record, analysis, *summary, stream),
          CaptureSource::offline);
      EXPECT_EQ(direct, described);
      EXPECT_EQ(encodeJSON(direct), encodeJSON(described));
    }
  }
}

// Texts that repeat from row to row are one copy; what is the packet's own is not shared.
TEST(OfflineRecordSummary, RepeatedTextsAndLayerListsAreSharedBetweenRows) {
  const auto session = newSession();
  ASSERT_TRUE(session);
  const auto rows = summarizeFixture("applayers/http.pcap", session.get()).rows;
  ASSERT_GE(rows.size(), 3u);
  // Packets 1 and 3: the client's SYN and its ACK of the same connection.
  const auto& syn = rows[0];
  const auto& ack = rows[2];
  ASSERT_EQ(syn.protocolSummary(), "TCP");
  ASSERT_EQ(ack.protocolSummary(), "TCP");
  EXPECT_TRUE(syn.protocolSummary().sharesStorageWith(ack.protocolSummary()));
  EXPECT_TRUE(syn.endpoints().source.address.sharesStorageWith(ack.endpoints().source.address));
  EXPECT_TRUE(syn.layers()[0].name.sharesStorageWith(ack.layers()[0].name));
  EXPECT_FALSE(syn.layers().sharesStorageWith(ack.layers()));  // SYN and ACK differ in TCP's
  // The table keeps recent lists by their texts, and the fixture is far smaller than it.
  for (std::size_t i = 1; i < rows.size(); ++i) {
    for (std::size_t k = 0; k < i; ++k) {
      if (rows[i].layers() != rows[k].layers()) continue;
      EXPECT_TRUE(rows[i].layers().sharesStorageWith(rows[k].layers())) << i + 1 << " " << k + 1;
    }
  }
}

}  // namespace
}  // namespace netloom::test
