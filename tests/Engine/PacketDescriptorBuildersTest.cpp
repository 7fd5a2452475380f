#include <gtest/gtest.h>

#include <algorithm>
#include <span>

#include "Vantler/Analyzer/PacketAnalyzer.hpp"
#include "Vantler/Engine/OfflineRecordSummary.hpp"
#include "Vantler/Engine/PacketDescriptorBuilders.hpp"
#include "Vantler/Model/DescriptorConversions.hpp"
#include "tests/Engine/OfflineDocumentTestSupport.hpp"

namespace netloom::test {
namespace {

using namespace vantler;

TEST(TransportHintFromColumns, FirstRuleThatHoldsWins) {
  struct Case {
    std::optional<std::string> protocol;
    std::string info;
    std::optional<std::string> serverName;
    TransportProtocolHint fallback;
    VNTLNativeTransportHint expected;
  };
  const std::vector<Case> cases = {
      {"TLSv1.3", "Application Data", std::nullopt, TransportProtocolHint::tcp,
       VNTLNativeTransportHint::tls},
      {"TCP", "Client Hello (SNI=example.com)", std::nullopt, TransportProtocolHint::tcp,
       VNTLNativeTransportHint::tls},
      {"TCP", "Server Hello", std::nullopt, TransportProtocolHint::tcp,
       VNTLNativeTransportHint::tls},
      {"TCP", "443 > 50000 [ACK]", "example.com", TransportProtocolHint::tcp,
       VNTLNativeTransportHint::tls},
      {"TCP", "443 > 50000 [ACK]", "", TransportProtocolHint::tcp, VNTLNativeTransportHint::tcp},
      {"DNS", "Standard query", std::nullopt, TransportProtocolHint::udp,
       VNTLNativeTransportHint::dns},
      {"MDNS", "Standard query", std::nullopt, TransportProtocolHint::udp,
       VNTLNativeTransportHint::dns},
      {"WebSocket", "WebSocket Text [FIN]", std::nullopt, TransportProtocolHint::tcp,
       VNTLNativeTransportHint::websocket},
      {"HTTP2", "HEADERS", std::nullopt, TransportProtocolHint::tcp,
       VNTLNativeTransportHint::http1},
      {"HTTP", "GET / HTTP/1.1", std::nullopt, TransportProtocolHint::tcp,
       VNTLNativeTransportHint::http1},
      {std::nullopt, "Packet", std::nullopt, TransportProtocolHint::arp,
       VNTLNativeTransportHint::arp},
      {"ICMP", "Echo (ping) request", std::nullopt, TransportProtocolHint::icmp,
       VNTLNativeTransportHint::icmp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol.value_or("(none)") + " / " + c.info);
    EXPECT_EQ(transportHintFromColumns({c.protocol, c.info, c.serverName}, c.fallback),
              c.expected);
  }
}

TEST(CaptureMetadataDescriptor, LinkTypesAndTruncation) {
  const std::vector<std::pair<std::int32_t, VNTLNativeLinkType>> linkTypes = {
      {0, VNTLNativeLinkType::loopback},  {1, VNTLNativeLinkType::ethernet},
      {12, VNTLNativeLinkType::raw},      {101, VNTLNativeLinkType::raw},
      {228, VNTLNativeLinkType::raw},     {229, VNTLNativeLinkType::raw},
      {113, VNTLNativeLinkType::unknown}, {276, VNTLNativeLinkType::unknown}};
  for (const auto& [linkType, expected] : linkTypes) {
    NativePacketRecord record;
    record.linkLayerType = linkType;
    EXPECT_EQ(makeCaptureMetadataDescriptor(record)->linkType, expected) << linkType;
  }
  NativePacketRecord record;
  record.rawBytes = SharedBytes(std::vector<std::uint8_t>(60, 0));
  record.originalLength = 1514;
  record.packetComment = "note";
  record.interfaceName = "eth0";
  const auto metadata = makeCaptureMetadataDescriptor(record);
  EXPECT_TRUE(metadata->truncated);
  EXPECT_EQ(metadata->packetComment, "note");
  EXPECT_EQ(metadata->interfaceName, "eth0");
  const auto row = makePacketSummaryDescriptor(record, AnalyzedPacket{},
                                               WiresharkPacketSummary{std::nullopt, "Packet", {}},
                                               std::nullopt);
  EXPECT_EQ(row->capturedLength, 60);
  EXPECT_EQ(row->originalLength, 1514);
  EXPECT_TRUE(row->captureMetadata->truncated);
  record.originalLength = 60;
  EXPECT_FALSE(makeCaptureMetadataDescriptor(record)->truncated);
}

TEST(PacketSummaryDescriptor, TakesColumnsFromWiresharkAndTheRestFromTheAnalyzer) {
  const auto file = loadFixture("../applayers/tls.pcap");
  ASSERT_GE(file.records.size(), 4u);
  NativePacketRecord record = file.records[3];
  record.textStyle = PacketTextStyle{PacketHighlightColor::red, true};
  const AnalyzedPacket analysis = PacketAnalyzer(record).analyzeSummary();
  const FollowStreamID stream{FollowStreamProtocol::tcp, 7};
  const auto row = makePacketSummaryDescriptor(
      record, analysis, {"TLSv1.3", "Client Hello", "example.com"}, stream);
  EXPECT_EQ(row->identifier, record.identifier);
  EXPECT_EQ(row->packetNumber, record.packetNumber);
  EXPECT_EQ(row->timestamp, record.timestamp);
  EXPECT_EQ(row->transportHint, VNTLNativeTransportHint::tls);
  EXPECT_EQ(row->protocolSummary, "TLSv1.3");
  EXPECT_EQ(row->infoSummary, "Client Hello");
  EXPECT_EQ(row->sniDomainName, "example.com");
  EXPECT_EQ(row->sourceEndpoint->address, analysis.sourceAddress);
  EXPECT_EQ(row->sourceEndpoint->port, analysis.sourcePort);
  EXPECT_EQ(row->destinationEndpoint->address, analysis.destinationAddress);
  EXPECT_EQ(row->destinationEndpoint->port, analysis.destinationPort);
  EXPECT_EQ(row->streamIdentifier, analysis.streamID);
  EXPECT_EQ(row->followStreamIdentifier, stream);
  EXPECT_EQ(row->tcpFlags, analysis.tcpFlags);
  EXPECT_EQ(row->tcpPayloadLength, analysis.tcpPayloadLength);
  ASSERT_EQ(row->layers.size(), analysis.layers.size());
  for (std::size_t i = 0; i < analysis.layers.size(); ++i) {
    EXPECT_EQ(row->layers[i]->name, analysis.layers[i].name);
    EXPECT_EQ(row->layers[i]->detailSummary, analysis.layers[i].detailSummary);
  }
  EXPECT_EQ(row->textStyle, record.textStyle);
  EXPECT_FALSE(row->dnsResolutions.has_value());  // empty is absent
}

// The frame's bytes are the record's own buffer, not copies of it: the raw bytes, the view made
// when libwireshark gave none, and libwireshark's copy of the frame.
TEST(InspectionDescriptor, RecordBytesAreTheViewWhenWiresharkGaveNone) {
  NativePacketRecord record;
  record.identifier = 9;
  record.packetNumber = 4;
  record.rawBytes = SharedBytes(std::vector<std::uint8_t>{1, 2, 3});
  AnalyzedPacket analysis;
  analysis.decodeStatus = {PacketDecodeStatus::Kind::partial, "cut short"};
  const auto inspection = makeInspectionDescriptor(record, analysis, {}, {});
  ASSERT_EQ(inspection->byteViews.size(), 1u);
  EXPECT_EQ(inspection->byteViews[0]->identifier, "frame");
  EXPECT_EQ(inspection->byteViews[0]->label, "Frame");
  EXPECT_EQ(inspection->byteViews[0]->bytes.data(), record.rawBytes.data());
  EXPECT_EQ(inspection->rawBytes.data(), record.rawBytes.data());
  EXPECT_EQ(inspection->rawBytes.size(), 3u);
  EXPECT_EQ(inspection->packetIdentifier, 9u);
  EXPECT_EQ(inspection->packetNumber, 4u);
  EXPECT_EQ(inspection->decodeStatus->kind, VNTLNativeDecodeStatusKind::partial);
  EXPECT_EQ(inspection->decodeStatus->reason, "cut short");

  const SharedBytes decrypted(Data{7, 8});
  const auto views = std::vector{
      makeNative(VNTLNativePacketByteViewDescriptor{"frame", "Frame", SharedBytes(Data{1, 2, 3})}),
      makeNative(VNTLNativePacketByteViewDescriptor{"tls", "Decrypted TLS (2 bytes)", decrypted})};
  const auto withViews = makeInspectionDescriptor(record, analysis, views, {});
  ASSERT_EQ(withViews->byteViews.size(), 2u);
  EXPECT_EQ(withViews->byteViews[0]->identifier, "frame");
  EXPECT_EQ(withViews->byteViews[0]->bytes.data(), record.rawBytes.data());
  EXPECT_EQ(withViews->byteViews[1], views[1]);

  // The public inspection shares the same buffer.
  const PacketInspection converted = packetInspectionFromDescriptor(*withViews);
  EXPECT_EQ(converted.rawBytes.data(), record.rawBytes.data());
  EXPECT_EQ(converted.byteViews[0].bytes.data(), record.rawBytes.data());
  EXPECT_EQ(converted.byteViews[1].bytes.toVector(), (Data{7, 8}));
}

TEST(DNSResolutionMerge, KeepsOrderAndDropsEveryRepeat) {
  AnalyzedPacket analysis;
  analysis.dnsResolutions = {{"a.example", "192.0.2.1", 60}};
  appendUniqueDNSResolutions({{"a.example", "192.0.2.1", 60},
                              {"b.example", "192.0.2.2", 60},
                              {"a.example", "192.0.2.1", 61},
                              {"b.example", "192.0.2.2", 60}},
                             analysis);
  EXPECT_EQ(analysis.dnsResolutions,
            (std::vector<DNSResolutionObservation>{{"a.example", "192.0.2.1", 60},
                                                   {"b.example", "192.0.2.2", 60},
                                                   {"a.example", "192.0.2.1", 61}}));
  appendUniqueDNSResolutions({}, analysis);
  EXPECT_EQ(analysis.dnsResolutions.size(), 3u);
}

TEST(RecordIndex, MapsIdentifiersToFilePositions) {
  auto file = loadFixture("../capturefiles/comments.pcapng");
  ASSERT_GT(file.records.size(), 2u);
  auto expectEveryRecordFound = [](const NativeCaptureFile& file) {
    const RecordIndex index(file);
    for (std::size_t i = 0; i < file.records.size(); ++i)
      EXPECT_EQ(index.position(file.records[i].identifier), i);
    return index;
  };
  // As the readers number them, then renumbered out of order with gaps.
  const auto inOrder = expectEveryRecordFound(file);
  for (std::uint64_t missing : {std::uint64_t{0}, std::uint64_t{file.records.size() + 1}})
    EXPECT_EQ(inOrder.position(missing), std::nullopt) << missing;
  std::swap(file.records.front().identifier, file.records.back().identifier);
  file.records[1].identifier = 1'000;
  const auto renumbered = expectEveryRecordFound(file);
  EXPECT_EQ(renumbered.position(2), std::nullopt);
  EXPECT_EQ(renumbered.position(0), std::nullopt);
}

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
