/*
 * Checks the builders that turn a packet record, its analysis and the Wireshark column texts into
 * native descriptors. Covered are the transport hint, capture metadata and truncation, where each
 * summary field comes from, the inspection's byte views, and the merging of DNS resolutions. Each
 * test builds records by hand or loads a fixture, calls one builder and compares fields. The
 * inspection test compares buffer addresses to show that bytes are shared, not copied.
 */
#include <gtest/gtest.h>

#include "Vantler/Analyzer/PacketAnalyzer.hpp"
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
  // Any one of these gives tls even when the column says TCP: a TLS protocol column, a Client or
  // Server Hello in the info, or a non-empty server name. An empty server name leaves the tcp
  // fallback. DNS and MDNS both give dns, and HTTP2 gives http1 as HTTP does. With no protocol
  // column the fallback decides, as the arp row shows.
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
    // Names the failing row, since the whole table shares one EXPECT.
    SCOPED_TRACE(c.protocol.value_or("(none)") + " / " + c.info);
    EXPECT_EQ(transportHintFromColumns({c.protocol, c.info, c.serverName}, c.fallback),
              c.expected);
  }
}

TEST(CaptureMetadataDescriptor, LinkTypesAndTruncation) {
  // Pairs of link-layer number and expected link type. Several numbers map to raw, and 113 and 276
  // must come out unknown.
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
  // With 60 captured bytes against an original length of 1514, the record is truncated. The
  // summary row carries the same flag in its own metadata, and setting the original length to 60
  // clears it.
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
  // The fourth packet of the TLS fixture, with a text style added so the test can check that it is
  // carried over.
  NativePacketRecord record = file.records[3];
  record.textStyle = PacketTextStyle{PacketHighlightColor::red, true};
  const AnalyzedPacket analysis = PacketAnalyzer(record).analyzeSummary();
  const FollowStreamID stream{FollowStreamProtocol::tcp, 7};
  // Protocol, info and server name come from the column texts passed here. Endpoints, streams, TCP
  // fields and layers must equal the analyzer's, and the TLS protocol column makes the hint tls.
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
  // No byte views are passed, so the builder makes one "frame" view. Equal data() pointers show
  // that this view and the raw bytes use the record's storage.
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
  // The supplied "frame" view carries its own copy of 1, 2, 3, yet the result points at the
  // record's buffer. The decrypted view is passed through unchanged.
  const auto withViews = makeInspectionDescriptor(record, analysis, views, {});
  ASSERT_EQ(withViews->byteViews.size(), 2u);
  EXPECT_EQ(withViews->byteViews[0]->identifier, "frame");
  EXPECT_EQ(withViews->byteViews[0]->bytes.data(), record.rawBytes.data());
  EXPECT_EQ(withViews->byteViews[1], views[1]);

  // The public inspection shares the same buffer.
  const PacketInspection converted = packetInspectionFromDescriptor(*withViews);
  // The frame is checked by address, the decrypted view by its bytes 7, 8.
  EXPECT_EQ(converted.rawBytes.data(), record.rawBytes.data());
  EXPECT_EQ(converted.byteViews[0].bytes.data(), record.rawBytes.data());
  EXPECT_EQ(converted.byteViews[1].bytes.toVector(), (Data{7, 8}));
}

TEST(DNSResolutionMerge, KeepsOrderAndDropsEveryRepeat) {
  AnalyzedPacket analysis;
  analysis.dnsResolutions = {{"a.example", "192.0.2.1", 60}};
  // A repeat must match on name, address and TTL together. The first entry repeats the one already
  // present and the fourth repeats the second, so both are dropped. a.example with TTL 61 differs,
  // so it is appended after b.example.
  appendUniqueDNSResolutions({{"a.example", "192.0.2.1", 60},
                              {"b.example", "192.0.2.2", 60},
                              {"a.example", "192.0.2.1", 61},
                              {"b.example", "192.0.2.2", 60}},
                             analysis);
  EXPECT_EQ(analysis.dnsResolutions,
            (std::vector<DNSResolutionObservation>{{"a.example", "192.0.2.1", 60},
                                                   {"b.example", "192.0.2.2", 60},
                                                   {"a.example", "192.0.2.1", 61}}));
  // An empty list leaves the three entries unchanged.
  appendUniqueDNSResolutions({}, analysis);
  EXPECT_EQ(analysis.dnsResolutions.size(), 3u);
}

}  // namespace
}  // namespace netloom::test
