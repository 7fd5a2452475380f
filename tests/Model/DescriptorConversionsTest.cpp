/*
 * Tests the conversions from native descriptors to model values: composed interface names and kind
 * names, interface summaries and their sort order, packet summaries, detail node trees, packet
 * inspections, small enum and metadata conversions, and the normalising of capture options and
 * their flattening into a native descriptor. Interface naming draws on a
 * NetworkConfigurationStore, built here from two callables so each test decides which services and
 * interfaces the lookup sees. The descriptor builders fill every field with fixed values so each
 * expectation can be compared field by field, and most converted values are also round-tripped
 * through JSON.
 */
#include "Vantler/Model/DescriptorConversions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "ModelTestSupport.hpp"

namespace vantler {
namespace {

using LinkType = VNTLNativeLinkType;

// Holds only the fields that naming reads; interfaceDescriptor fixes the rest of the descriptor.
struct InterfaceArgs {
  std::string technicalName;
  std::optional<std::string> friendlyName = std::nullopt;
  std::optional<std::string> description = std::nullopt;
  bool loopback = false;
  LinkType linkType = LinkType::ethernet;
  VNTLNativeInterfaceAvailability availability = VNTLNativeInterfaceAvailability::available;
};

// displayName is set to text that never appears in any expected result, which shows that the
// conversion builds its own name; every capability flag is false.
VNTLNativeInterfaceDescriptor interfaceDescriptor(const InterfaceArgs& a) {
  return VNTLNativeInterfaceDescriptor{
      .identifier = "id-" + a.technicalName,
      .technicalName = a.technicalName,
      .displayName = "ignored by the conversion",
      .friendlyName = a.friendlyName,
      .interfaceDescription = a.description,
      .loopback = a.loopback,
      .availability = a.availability,
      .availabilityReason = std::nullopt,
      .linkType = a.linkType,
      .addresses = {},
      .activityPreview = makeNative(VNTLNativeActivityPreviewDescriptor{std::nullopt, std::nullopt}),
      .canCapture = false,
      .supportsPromiscuousMode = false,
      .requiresBPFPermissionSetup = false,
      .providesMacOSMetadata = false,
  };
}

// Each callable captures its list by value and returns it on every call; a nullopt services list
// stands for a store with no services at all.
NetworkConfigurationStore store(std::optional<std::vector<NetworkServiceEntry>> services,
                                std::vector<NetworkInterfaceEntry> interfaces) {
  return NetworkConfigurationStore{[services] { return services; },
                                   [interfaces] { return interfaces; }};
}

// The composed name is the chosen base name followed by the trimmed technical name in parentheses.
// The parentheses are left out when the base already contains that name ignoring case, or when the
// technical name is empty.
TEST(InterfaceNames, ComposedFromServiceInterfaceAndDescriptor) {
  // The expected en0 name comes only from the last en0 entry, trimmed. It follows a disabled
  // entry, entries for another interface or none, a blank name, and a name equal to the interface
  // name in other case. The service name also wins over the interface entry Built-in.
  const auto wifi = store(std::vector<NetworkServiceEntry>{{false, "en0", "Disabled Service"},
                                                           {true, "en1", "Other"},
                                                           {true, std::nullopt, "No Interface"},
                                                           {true, "EN0", "  "},
                                                           {true, "en0", "EN0"},
                                                           {true, "en0", " Wi-Fi "}},
                          {{"en0", "Built-in"}});
  const auto containing = store(std::vector<NetworkServiceEntry>{{true, "en0", "Wi-Fi EN0"}}, {});
  // With no services, the expected en2 name comes from the EN2 interface entry, so this match
  // ignores case.
  const auto interfacesOnly = store(std::nullopt, {{"en2", "No Description Available"},
                                                   {"EN2", "USB Ethernet"}});
  // The system store is expected to find nothing here, so these cases fall back to the descriptor
  // and kind names.
  const auto nothing = NetworkConfigurationStore::system();
  struct Case {
    InterfaceArgs args;
    const NetworkConfigurationStore& store;
    std::string name;
  };
  // Whitespace around the technical name is dropped for the lookup and the suffix. A store name
  // beats the descriptor's friendly name, and a friendly name beats the description. A friendly
  // name equal to the technical name ignoring case, or a description that is the no-description
  // placeholder in any case, is not used. A blank friendly name gives the kind name even when a
  // description exists. An empty technical name leaves the kind name without parentheses.
  const Case cases[] = {
      {{"en0"}, wifi, "Wi-Fi (en0)"},
      {{" en0\n"}, wifi, "Wi-Fi (en0)"},
      {{"en0"}, containing, "Wi-Fi EN0"},
      {{"en2", "Friendly"}, interfacesOnly, "USB Ethernet (en2)"},
      {{"utun3"}, nothing, "VPN Tunnel (utun3)"},
      {{"awdl0"}, nothing, "Apple Wireless Direct Link (awdl0)"},
      {{"any"}, nothing, "All Interfaces (any)"},
      {{"eth0", "ETH0"}, nothing, "Ethernet (eth0)"},
      {{"eth0", std::nullopt, "No description AVAILABLE"}, nothing, "Ethernet (eth0)"},
      {{"eth0", std::nullopt, "Intel Gigabit"}, nothing, "Intel Gigabit (eth0)"},
      {{"eth0", "Uplink", "Intel Gigabit"}, nothing, "Uplink (eth0)"},
      {{"eth0", " ", "Intel Gigabit"}, nothing, "Ethernet (eth0)"},
      {{"docker0", "docker0 bridge"}, nothing, "docker0 bridge"},
      {{""}, nothing, "Ethernet"},
  };
  // Both displayName and friendlyName receive the composed text, while technicalName keeps the raw
  // input with its whitespace.
  for (const auto& c : cases) {
    const auto summary = interfaceSummaryFromDescriptor(interfaceDescriptor(c.args), c.store);
    EXPECT_EQ(summary.displayName, c.name) << c.args.technicalName;
    EXPECT_EQ(summary.friendlyName, c.name) << c.args.technicalName;
    EXPECT_EQ(summary.technicalName, c.args.technicalName);
  }
  // Linux has no network configuration store: both lookups find nothing.
  EXPECT_FALSE(preferredInterfaceName("eth0", NetworkConfigurationStore::system()));
}

// Kind names depend on the name, the loopback flag and the link type. A loopback flag, or the
// names lo and lo0, give Loopback whatever the link type, as does a loopback link type under
// another name. Ethernet-linked names without a special prefix give Ethernet, and the any name
// matches in any case. tun0 with a raw link gives Raw IP, and an unrecognised name with an unknown
// link gives the generic Interface.
TEST(InterfaceNames, KindNames) {
  struct Case {
    std::string name;
    bool loopback;
    LinkType linkType;
    std::string kind;
  };
  const Case cases[] = {
      {"lo", false, LinkType::ethernet, "Loopback"},
      {"lo0", false, LinkType::unknown, "Loopback"},
      {"en9", true, LinkType::ethernet, "Loopback"},
      {"eth0", false, LinkType::ethernet, "Ethernet"},
      {"enp1s0", false, LinkType::ethernet, "Ethernet"},
      {"wlan0", false, LinkType::ethernet, "Ethernet"},
      {"veth1a2b3c", false, LinkType::ethernet, "Ethernet"},
      {"docker0", false, LinkType::ethernet, "Ethernet"},
      {"ANY", false, LinkType::unknown, "All Interfaces"},
      {"pktap0", false, LinkType::ethernet, "All Interfaces"},
      {"bridge100", false, LinkType::ethernet, "Bridge"},
      {"rvi0", false, LinkType::raw, "iPhone or iPad (USB)"},
      {"utun0", false, LinkType::raw, "VPN Tunnel"},
      {"ipsec0", false, LinkType::raw, "IPsec Tunnel"},
      {"gif0", false, LinkType::raw, "Generic Tunnel"},
      {"stf0", false, LinkType::raw, "IPv6 Tunnel"},
      {"awdl0", false, LinkType::ethernet, "Apple Wireless Direct Link"},
      {"llw0", false, LinkType::ethernet, "Low-Latency Wi-Fi"},
      {"tun0", false, LinkType::raw, "Raw IP"},
      {"nflog", false, LinkType::loopback, "Loopback"},
      {"can0", false, LinkType::unknown, "Interface"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(interfaceKindName(c.name, c.loopback, c.linkType), c.kind) << c.name;
  }
}

// The descriptor's displayName is not read; the name is composed from the description. Addresses
// keep their order, and availability and its reason are copied. The expected capabilities are all
// true although three of the descriptor's flags are false, so those flags are not carried across.
TEST(InterfaceSummaryConversion, CopiesTheDescriptor) {
  const VNTLNativeInterfaceDescriptor descriptor{
      .identifier = "7",
      .technicalName = "wlan0",
      .displayName = "not read",
      .friendlyName = std::nullopt,
      .interfaceDescription = "Wireless",
      .loopback = false,
      .availability = VNTLNativeInterfaceAvailability::hidden,
      .availabilityReason = "The interface is currently down.",
      .linkType = LinkType::ethernet,
      .addresses = {makeNative(VNTLNativeAddressDescriptor{VNTLNativeAddressFamily::ipv6, "fe80::1"}),
                    makeNative(VNTLNativeAddressDescriptor{VNTLNativeAddressFamily::ipv4, "10.0.0.2"})},
      .activityPreview = makeNative(VNTLNativeActivityPreviewDescriptor{12.5, Date{100}}),
      .canCapture = false,
      .supportsPromiscuousMode = true,
      .requiresBPFPermissionSetup = false,
      .providesMacOSMetadata = false,
  };
  const CaptureInterfaceSummary expected{
      "7", "wlan0", "Wireless (wlan0)", "Wireless (wlan0)", "Wireless", false,
      {{NetworkAddressFamily::ipv6, "fe80::1"}, {NetworkAddressFamily::ipv4, "10.0.0.2"}},
      CaptureLinkType::ethernet, CaptureInterfaceAvailability::hidden,
      "The interface is currently down.", CaptureInterfaceActivityPreview{12.5, Date{100}},
      CaptureInterfaceCapabilities{true, true, true, true}};
  const auto summary = interfaceSummaryFromDescriptor(descriptor);
  EXPECT_EQ(summary, expected);
  testing::expectRoundTrip(summary);
}

// id, technical name and display name are all the given name, and canCapture defaults to true.
CaptureInterfaceSummary listed(std::string name, CaptureInterfaceAvailability availability,
                               bool loopback, bool canCapture = true) {
  return CaptureInterfaceSummary{name, name, name, std::nullopt, std::nullopt, loopback, {},
                                 CaptureLinkType::ethernet, availability, std::nullopt,
                                 CaptureInterfaceActivityPreview{},
                                 CaptureInterfaceCapabilities{canCapture, true, true, true}};
}

// Selectable non-loopback interfaces sort first, then selectable loopbacks, then all others.
// Inside a group, available comes before hidden, unavailable and unsupported, and ties go by name
// ignoring case, which is why ETH0 sorts before eth1. a-hidden is a loopback but is not
// selectable, so it sorts among the hidden entries.
TEST(InterfaceOrdering, SelectableFirstThenLoopbackThenByAvailability) {
  using A = CaptureInterfaceAvailability;
  std::vector<CaptureInterfaceSummary> interfaces = {
      listed("z-unsupported", A::unsupported, false), listed("lo", A::available, true),
      listed("b-hidden", A::hidden, false),           listed("eth1", A::available, false),
      listed("a-unavailable", A::unavailable, false), listed("ETH0", A::available, false),
      listed("cannot", A::available, false, false),   listed("a-hidden", A::hidden, true),
  };
  std::sort(interfaces.begin(), interfaces.end(), interfaceOrdering);
  std::vector<std::string> order;
  for (const auto& i : interfaces) order.push_back(i.id);
  // "cannot" is available but cannot capture: group 2, availability rank 0.
  EXPECT_EQ(order, (std::vector<std::string>{"ETH0", "eth1", "lo", "cannot", "a-hidden",
                                             "b-hidden", "a-unavailable", "z-unsupported"}));
  // std::sort needs a strict ordering, which never places an element before itself.
  EXPECT_FALSE(interfaceOrdering(interfaces[0], interfaces[0]));
  // The key is group 0, rank 0 and the name in lower case twice, which is what lets ETH0 and eth1
  // compare by name regardless of case.
  EXPECT_EQ(interfaceSortKey(interfaces[0]),
            (InterfaceSortKey{0, 0, "eth0", "eth0"}));
}

// Native capture metadata for a loopback link on lo, carrying whatever remote metadata is passed,
// which may be null.
NativeRef<VNTLNativePacketCaptureMetadataDescriptor> captureMetadata(
    std::shared_ptr<const NativeRemoteCaptureMetadata> remote) {
  return makeNative(VNTLNativePacketCaptureMetadataDescriptor{
      LinkType::loopback, true, "file comment", "lo", std::move(remote)});
}

// packetNumber is always the identifier plus 1, so the expected summaries can check both fields.
// Only the identifier, remote metadata, DNS list and text style vary between calls.
VNTLNativePacketSummaryDescriptor summaryDescriptor(
    std::uint64_t identifier, std::shared_ptr<const NativeRemoteCaptureMetadata> remote,
    std::optional<std::vector<DNSResolutionObservation>> dns, PacketTextStyle style) {
  return VNTLNativePacketSummaryDescriptor{
      .identifier = identifier,
      .packetNumber = identifier + 1,
      .timestamp = Date{1700000000.25},
      .interfaceIdentifier = "lo",
      .transportHint = VNTLNativeTransportHint::dns,
      .protocolSummary = "DNS",
      .sourceEndpoint = makeNative(VNTLNativePacketEndpointDescriptor{"127.0.0.1", 53000}),
      .destinationEndpoint = makeNative(VNTLNativePacketEndpointDescriptor{"127.0.0.53", 53}),
      .originalLength = 80,
      .capturedLength = 70,
      .streamIdentifier = 0xDEADBEEF,
      .followStreamIdentifier = FollowStreamID{FollowStreamProtocol::udp, 3},
      .tcpFlags = std::nullopt,
      .tcpPayloadLength = std::nullopt,
      .infoSummary = "Standard query A example.com",
      .layers = {makeNative(VNTLNativePacketLayerDescriptor{"IPv4", "127.0.0.1 → 127.0.0.53"}),
                 makeNative(VNTLNativePacketLayerDescriptor{"UDP", std::nullopt})},
      .decodeStatus = makeNative(VNTLNativeDecodeStatusDescriptor{
          VNTLNativeDecodeStatusKind::partial, "Truncated"}),
      .captureMetadata = captureMetadata(std::move(remote)),
      .sniDomainName = std::nullopt,
      .dnsResolutions = std::move(dns),
      .textStyle = style,
  };
}

// The remote metadata supplies the summary's client and direction, the two endpoint descriptors
// become an endpoint pair, and the capture metadata keeps only its first four fields. Descriptor 9
// becomes id 9 with packet number 10.
TEST(PacketSummaryConversion, AssemblesTheRecord) {
  const PacketClient dig{4242, "dig", "dig", std::nullopt, std::nullopt, std::nullopt};
  const auto remote = std::make_shared<const NativeRemoteCaptureMetadata>(
      NativeRemoteCaptureMetadata{dig, PacketDirection::outbound});
  const PacketTextStyle blue{PacketHighlightColor::blue, true};
  const DNSResolutionObservation answer{"example.com", "93.184.216.34", 60};
  const auto summary = packetSummaryFromDescriptor(
      summaryDescriptor(9, remote, std::vector{answer}, blue), CaptureSource::live);
  const PacketSummary expected({
      .id = 9,
      .packetNumber = 10,
      .timestamp = Date{1700000000.25},
      .source = CaptureSource::live,
      .interfaceID = "lo",
      .transportHint = TransportProtocolHint::dns,
      .protocolSummary = "DNS",
      .endpoints = PacketEndpoints{{"127.0.0.1", 53000}, {"127.0.0.53", 53}},
      .originalLength = 80,
      .capturedLength = 70,
      .streamID = 0xDEADBEEF,
      .followStreamID = FollowStreamID{FollowStreamProtocol::udp, 3},
      .direction = PacketDirection::outbound,
      .infoSummary = "Standard query A example.com",
      .layers = {{"IPv4", "127.0.0.1 → 127.0.0.53"}, {"UDP", std::nullopt}},
      .decodeStatus = PacketDecodeStatus{PacketDecodeStatus::Kind::partial, "Truncated"},
      .captureMetadata =
          PacketCaptureMetadata{CaptureLinkType::loopback, true, "file comment", "lo"},
      .dnsResolutions = std::vector{answer},
      .client = dig,
      .textStyle = blue,
  });
  EXPECT_EQ(summary, expected);
  testing::expectRoundTrip(summary);

  // Empty DNS list and plain style become absent; no remote metadata gives no client and no
  // direction; DNS name and custom comment are never set.
  const auto bare = packetSummaryFromDescriptor(
      summaryDescriptor(1, nullptr, std::vector<DNSResolutionObservation>{},
                        PacketTextStyle::plain()),
      CaptureSource::offline);
  EXPECT_FALSE(bare.dnsResolutions() || bare.textStyle() || bare.client() || bare.direction() ||
               bare.dnsDomainName() || bare.customComment());
  // Remote metadata that is present but has no direction still yields no direction.
  const auto noDirection = std::make_shared<const NativeRemoteCaptureMetadata>(
      NativeRemoteCaptureMetadata{std::nullopt, std::nullopt});
  EXPECT_FALSE(packetSummaryFromDescriptor(summaryDescriptor(1, noDirection, std::nullopt, blue),
                                           CaptureSource::live)
                   .direction());

  // The list conversion keeps the input order instead of sorting by id, and it gives every summary
  // the same source.
  const std::vector descriptors{makeNative(summaryDescriptor(5, nullptr, std::nullopt, blue)),
                                makeNative(summaryDescriptor(2, nullptr, std::nullopt, blue))};
  const auto summaries = packetSummariesFromDescriptors(descriptors, CaptureSource::offline);
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(summaries[0].id(), 5u);
  EXPECT_EQ(summaries[1].id(), 2u);
  EXPECT_EQ(summaries[1].source(), CaptureSource::offline);
  EXPECT_TRUE(packetSummariesFromDescriptors({}, CaptureSource::live).empty());
}

// Only the id, kind, severity and children vary; only the node with id ranged gets a byte range
// and the value 12.
NativeRef<VNTLNativePacketDetailNodeDescriptor> node(
    std::string id, std::string kind, std::string severity,
    std::vector<NativeRef<VNTLNativePacketDetailNodeDescriptor>> children = {}) {
  return makeNative(VNTLNativePacketDetailNodeDescriptor{
      id, "name", "label", "field.name", "v", "raw", "field.name == v", std::move(kind),
      std::move(severity),
      id == "ranged" ? makeNative(VNTLNativePacketByteRangeDescriptor{14, 20, 3, 4, true, "frame"})
                     : nullptr,
      id == "ranged" ? std::optional<std::uint64_t>{12} : std::nullopt, std::move(children)});
}

TEST(DetailNodeConversion, KindsSeveritiesAndTree) {
  struct Case {
    std::string kind;
    std::string severity;
    PacketDetailNodeKind expectedKind;
    PacketDetailNodeSeverity expectedSeverity;
  };
  using K = PacketDetailNodeKind;
  using S = PacketDetailNodeSeverity;
  // Kind and severity text match ignoring case. An unknown or empty kind becomes field, and an
  // unknown severity, such as Critical here, becomes normal.
  const Case cases[] = {
      {"LAYER", "Critical", K::layer, S::normal}, {"warning", "ERROR", K::warning, S::error},
      {"field", "info", K::field, S::info},       {"other", "Warning", K::field, S::warning},
      {"", "normal", K::field, S::normal},
  };
  for (const auto& c : cases) {
    const auto converted = detailNodeFromDescriptor(*node("n", c.kind, c.severity));
    EXPECT_EQ(converted.kind, c.expectedKind) << c.kind;
    EXPECT_EQ(converted.severity, c.expectedSeverity) << c.severity;
  }
  // Children convert recursively and keep their order. Node b has the unknown severity x and so
  // becomes normal.
  const auto tree = detailNodeFromDescriptor(
      *node("root", "layer", "normal", {node("ranged", "field", "info"), node("b", "field", "x")}));
  const PacketDetailNode ranged("ranged", "name", "label", "field.name", "v", "raw",
                                "field.name == v", K::field, S::info,
                                PacketByteRange{14, 20, 3, 4, true, "frame"}, 12, {});
  const PacketDetailNode b("b", "name", "label", "field.name", "v", "raw", "field.name == v",
                           K::field, S::normal, std::nullopt, std::nullopt, {});
  const PacketDetailNode expected("root", "name", "label", "field.name", "v", "raw",
                                  "field.name == v", K::layer, S::normal, std::nullopt,
                                  std::nullopt, {ranged, b});
  EXPECT_EQ(tree, expected);
  testing::expectRoundTrip(tree);
}

TEST(InspectionConversion, ViewsNodesAndStatus) {
  const SharedBytes bytes(Data{0x45, 0x00, 0x00, 0x14});
  const SharedBytes tls(Data{0x16});
  const VNTLNativePacketInspectionDescriptor descriptor{
      3, 4, bytes,
      {makeNative(VNTLNativePacketByteViewDescriptor{"frame", "Frame", bytes}),
       makeNative(VNTLNativePacketByteViewDescriptor{"tls", "Decrypted TLS", tls})},
      {node("root", "layer", "normal")},
      makeNative(VNTLNativeDecodeStatusDescriptor{VNTLNativeDecodeStatusKind::malformed, "bad"})};
  // The expected node reuses detailNodeFromDescriptor, so this test checks the byte views, their
  // order and the status, while the tree conversion is covered in the test above.
  const PacketInspection expected(
      3, 4, bytes,
      std::vector<PacketByteView>{{"frame", "Frame", bytes}, {"tls", "Decrypted TLS", tls}},
      {detailNodeFromDescriptor(*node("root", "layer", "normal"))},
      PacketDecodeStatus{PacketDecodeStatus::Kind::malformed, "bad"});
  const auto inspection = packetInspectionFromDescriptor(descriptor);
  EXPECT_EQ(inspection, expected);
  testing::expectRoundTrip(inspection);
}

TEST(SmallConversions, MetadataProgressPhaseAndCaptureMetadata) {
  struct FormatCase {
    std::string text;
    CaptureFileFormat format;
  };
  // Format text matches pcap ignoring case but is not trimmed, so any other text, including one
  // with a leading space or an empty one, becomes pcapng; the other metadata strings are copied.
  for (const auto& c : {FormatCase{"pcap", CaptureFileFormat::pcap},
                        FormatCase{"PCAP", CaptureFileFormat::pcap},
                        FormatCase{"pcapng", CaptureFileFormat::pcapng},
                        FormatCase{" pcap", CaptureFileFormat::pcapng},
                        FormatCase{"", CaptureFileFormat::pcapng}}) {
    const auto metadata = documentMetadataFromDescriptor(
        VNTLNativeCaptureDocumentMetadataDescriptor{c.text, "Linux", "x86_64", "Netloom", "c"});
    EXPECT_EQ(metadata, (CaptureDocumentMetadata{c.format, "Linux", "x86_64", "Netloom", "c"}))
        << c.text;
  }

  using Phase = PacketLoadProgress::Phase;
  struct ProgressCase {
    std::string phase;
    Phase expected;
  };
  // Phase text matches ignoring case, and any unknown or empty text becomes failed.
  for (const auto& c : {ProgressCase{"Loading", Phase::loading}, ProgressCase{"idle", Phase::idle},
                        ProgressCase{"COMPLETED", Phase::completed},
                        ProgressCase{"cancelled", Phase::cancelled},
                        ProgressCase{"paused", Phase::failed}, ProgressCase{"", Phase::failed}}) {
    const auto progress = loadProgressFromDescriptor(
        VNTLNativePacketLoadProgressDescriptor{c.phase, 12, 100, std::nullopt, true, "m"});
    EXPECT_EQ(progress, (PacketLoadProgress{c.expected, 12, 100, std::nullopt, true, "m"}))
        << c.phase;
  }
  // A count too large for a signed 64-bit value is clamped to the largest one.
  EXPECT_EQ(loadProgressFromDescriptor({"loading", UINT64_MAX, {}, {}, false, ""}).loadedPacketCount,
            std::numeric_limits<std::int64_t>::max());

  // Native phase values map by position onto the order of allCases, while the raw values 7 and -1
  // both give failed.
  const auto phases = allCases<LiveCaptureSessionPhase>();
  for (std::size_t i = 0; i < phases.size(); ++i) {
    EXPECT_EQ(liveSessionPhaseFromNative(static_cast<VNTLNativeLiveSessionPhase>(i)), phases[i]);
  }
  EXPECT_EQ(liveSessionPhaseFromNative(static_cast<VNTLNativeLiveSessionPhase>(7)),
            LiveCaptureSessionPhase::failed);
  EXPECT_EQ(liveSessionPhaseFromNative(static_cast<VNTLNativeLiveSessionPhase>(-1)),
            LiveCaptureSessionPhase::failed);

  // Capture metadata conversion drops the remote part, so a null pointer there is accepted.
  EXPECT_EQ(captureMetadataFromDescriptor(*captureMetadata(nullptr)),
            (PacketCaptureMetadata{CaptureLinkType::loopback, true, "file comment", "lo"}));
}

TEST(OptionsConversion, NormalisedOptions) {
  using Mode = CaptureFileWriting::Mode;
  struct Case {
    std::optional<std::string> filter;
    Mode mode;
    std::optional<CaptureFileFormat> format;
    std::optional<std::string> expectedFilter;
    std::optional<CaptureFileFormat> expectedFormat;
  };
  // Normalising trims the filter and drops it when nothing is left. It fills in pcapng only for
  // rotating and ring writing that has no format, and leaves an explicit format and the single and
  // disabled modes as they are.
  const Case cases[] = {
      {"  tcp port 80\n", Mode::rotating, std::nullopt, "tcp port 80", CaptureFileFormat::pcapng},
      {" \t ", Mode::ring, std::nullopt, std::nullopt, CaptureFileFormat::pcapng},
      {std::nullopt, Mode::ring, CaptureFileFormat::pcap, std::nullopt, CaptureFileFormat::pcap},
      {"udp", Mode::single, std::nullopt, "udp", std::nullopt},
      {"udp", Mode::disabled, std::nullopt, "udp", std::nullopt},
  };
  for (const auto& c : cases) {
    auto options = CaptureOptions::defaults(std::nullopt);
    options.captureFilterExpression = c.filter;
    options.fileWriting.mode = c.mode;
    options.fileWriting.format = c.format;
    const auto normalized = normalizedCaptureOptions(options);
    EXPECT_EQ(normalized.captureFilterExpression, c.expectedFilter);
    EXPECT_EQ(normalized.fileWriting.format, c.expectedFormat);
    // Putting back the two fields that normalising may change must restore the input exactly,
    // which proves that every other field passes through.
    auto rest = normalized;
    rest.captureFilterExpression = options.captureFilterExpression;
    rest.fileWriting.format = options.fileWriting.format;
    EXPECT_EQ(rest, options);  // nothing else changes
  }
}

// The descriptor flattens options into plain fields. The stop condition becomes a mode name and a
// value that is 0 for manual, unset text fields stay absent, and size and count become 0 for
// disabled writing.
TEST(OptionsConversion, Descriptor) {
  using Mode = CaptureFileWriting::Mode;
  auto manual = CaptureOptions::defaults(std::nullopt);
  const auto m = captureOptionsDescriptor(manual);
  EXPECT_EQ(m->stopMode, "manual");
  EXPECT_EQ(m->stopValue, 0u);
  EXPECT_EQ(m->fileWritingMode, "disabled");
  EXPECT_FALSE(m->fileFormat || m->captureDirectoryURL || m->fileNameStem ||
               m->captureFilterExpression);
  EXPECT_EQ(m->maxFileSizeBytes, 0u);
  EXPECT_EQ(m->ringFileCount, 0u);
  EXPECT_EQ(m->snapshotLength, 65535);
  EXPECT_EQ(m->kernelBufferSizeBytes, 4194304);
  EXPECT_EQ(m->readTimeoutMilliseconds, 250);
  EXPECT_FALSE(m->promiscuousMode);

  auto ring = manual;
  ring.promiscuousMode = true;
  ring.captureFilterExpression = "arp";
  ring.stopCondition = CaptureStopCondition::packetCount(100);
  // 1 << 20 is 1048576 bytes; ring writing carries its directory, stem, format name, size and
  // count.
  ring.fileWriting = CaptureFileWriting{Mode::ring, *FileURL::fromPath("/tmp/c"), "trace",
                                        CaptureFileFormat::pcap, 1 << 20, 4};
  const auto r = captureOptionsDescriptor(ring);
  EXPECT_EQ(r->stopMode, "packetCount");
  EXPECT_EQ(r->stopValue, 100u);
  EXPECT_EQ(r->fileWritingMode, "ring");
  EXPECT_EQ(r->captureDirectoryURL, FileURL::fromPath("/tmp/c"));
  EXPECT_EQ(r->fileNameStem, "trace");
  EXPECT_EQ(r->fileFormat, "pcap");
  EXPECT_EQ(r->maxFileSizeBytes, 1u << 20);
  EXPECT_EQ(r->ringFileCount, 4u);
  EXPECT_EQ(r->captureFilterExpression, "arp");
  EXPECT_TRUE(r->promiscuousMode);

  auto timed = manual;
  // A duration stop sends its milliseconds as the stop value, and rotating writing sends its
  // format as text.
  timed.stopCondition = CaptureStopCondition::durationMilliseconds(1500);
  timed.fileWriting.mode = Mode::rotating;
  timed.fileWriting.format = CaptureFileFormat::pcapng;
  timed.fileWriting.ringFileCount = -3;  // cannot be carried: no ring count
  const auto t = captureOptionsDescriptor(timed);
  EXPECT_EQ(t->stopMode, "durationMilliseconds");
  EXPECT_EQ(t->stopValue, 1500u);
  EXPECT_EQ(t->fileWritingMode, "rotating");
  EXPECT_EQ(t->fileFormat, "pcapng");
  EXPECT_EQ(t->ringFileCount, 0u);
}

}  // namespace
}  // namespace vantler
