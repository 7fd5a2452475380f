/*
 * Converts the capture engine's native descriptors into the public model records, and capture
 * options back into the engine's options descriptor. Integer enumerations are mapped by position
 * with a fallback for values out of range, and names are compared after folding, which lower-cases
 * and then normalizes to canonical form. An interface summary takes its display name from the
 * configuration store first, then from the descriptor's own names, then from a name by the
 * interface's kind, and interfaceSortKey orders the finished summaries. Packet summaries can share
 * repeated texts through an optional SharedTextCache; apart from the lazily made system store,
 * nothing keeps state.
 */
#include "Vantler/Model/DescriptorConversions.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "Vantler/Model/Support/Text.hpp"

namespace vantler {

namespace {

// Integer enumerations mirror the public ones by position.
template <NamedEnum P, NativeEnum N>
P byPosition(N value, P fallback) {
  // Reading the value as signed lets negatives be caught, and the public names table gives the
  // case count: with four names, raw 3 maps to the fourth case, while raw 4 or -1 gives the
  // fallback.
  const std::int64_t raw = nativeRawValue(value);
  if (raw < 0 || raw >= static_cast<std::int64_t>(EnumNames<P>::names.size())) return fallback;
  return static_cast<P>(raw);
}

// Localized lower case, compared as canonical text.
std::string folded(std::string_view text) { return nfcForm(lowercased(text)); }

// substr clamps its length to the text, so a prefix longer than the text just compares unequal
// instead of throwing.
bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// Made once on first call, even with concurrent callers, and never freed, so the returned
// reference stays usable to the end of the program; both of its functions are left empty.
const NetworkConfigurationStore& NetworkConfigurationStore::system() {
  static const auto* store = new NetworkConfigurationStore{};
  return *store;
}

std::optional<std::string> cleanedInterfaceDescription(const std::optional<std::string>& candidate,
                                                       std::string_view trimmedName) {
  if (!candidate) return std::nullopt;
  const std::string_view text = trimmed(*candidate);
  if (text.empty()) return std::nullopt;
  // Both sides are folded, so a candidate of "  EN0 " for interface "en0" is rejected; the literal
  // is already lower case, so it matches any capitalisation of it.
  const std::string lower = folded(text);
  if (lower == folded(trimmedName) || lower == "no description available") return std::nullopt;
  return std::string(text);
}

std::optional<std::string> serviceFriendlyName(std::string_view trimmedName,
                                               const NetworkConfigurationStore& store) {
  // An empty std::function would throw when called, so it is checked before the call; the call
  // itself may still answer absent.
  if (!store.services) return std::nullopt;
  const auto services = store.services();
  if (!services) return std::nullopt;
  const std::string wanted = folded(trimmedName);
  // The first enabled service on the interface whose name survives cleaning wins; a match with a
  // blank or useless name does not end the search.
  for (const auto& service : *services) {
    if (!service.enabled || !service.interfaceSystemName) continue;
    if (folded(*service.interfaceSystemName) != wanted) continue;
    if (auto name = cleanedInterfaceDescription(service.name, trimmedName)) return name;
  }
  return std::nullopt;
}

std::optional<std::string> interfaceFriendlyName(std::string_view trimmedName,
                                                 const NetworkConfigurationStore& store) {
  if (!store.interfaces) return std::nullopt;
  const std::string wanted = folded(trimmedName);
  // Same rule as for services: store order decides, and a match without a usable display name lets
  // later entries be tried.
  for (const auto& interface : store.interfaces()) {
    if (!interface.systemName || folded(*interface.systemName) != wanted) continue;
    if (auto name = cleanedInterfaceDescription(interface.localizedDisplayName, trimmedName)) return name;
  }
  return std::nullopt;
}

std::optional<std::string> preferredInterfaceName(std::string_view technicalName,
                                                  const NetworkConfigurationStore& store) {
  const std::string_view name = trimmed(technicalName);
  if (name.empty()) return std::nullopt;
  // A service name takes precedence over an interface display name; a blank technical name looks
  // up nothing.
  if (auto service = serviceFriendlyName(name, store)) return service;
  return interfaceFriendlyName(name, store);
}

std::string interfaceKindName(std::string_view trimmedName, bool loopback,
                              VNTLNativeLinkType linkType) {
  // Order decides: the loopback flag or an "lo" prefix is tested first, so "lo0" is "Loopback"
  // before any table prefix; only lower-casing is applied here, not normalization.
  const std::string name = lowercased(trimmedName);
  if (loopback || startsWith(name, "lo")) return "Loopback";
  if (name == "any" || startsWith(name, "pktap")) return "All Interfaces";
  struct Prefix {
    std::string_view prefix;
    std::string_view kind;
  };
  // Tested in table order and the first prefix that matches wins, e.g. "utun3" gives "VPN Tunnel".
  static constexpr std::array<Prefix, 8> kPrefixes = {{
      {"bridge", "Bridge"},
      {"rvi", "iPhone or iPad (USB)"},
      {"utun", "VPN Tunnel"},
      {"ipsec", "IPsec Tunnel"},
      {"gif", "Generic Tunnel"},
      {"stf", "IPv6 Tunnel"},
      {"awdl", "Apple Wireless Direct Link"},
      {"llw", "Low-Latency Wi-Fi"},
  }};
  for (const auto& [prefix, kind] : kPrefixes) {
    if (startsWith(name, prefix)) return std::string(kind);
  }
  // Only when no name rule applies does the link type decide; unknown and any value not listed
  // fall through to "Interface".
  switch (linkType) {
    case VNTLNativeLinkType::ethernet: return "Ethernet";
    case VNTLNativeLinkType::loopback: return "Loopback";
    case VNTLNativeLinkType::raw: return "Raw IP";
    case VNTLNativeLinkType::unknown: break;
  }
  return "Interface";
}

CaptureInterfaceSummary interfaceSummaryFromDescriptor(
    const VNTLNativeInterfaceDescriptor& descriptor, const NetworkConfigurationStore& store) {
  const std::string_view trimmedName = trimmed(descriptor.technicalName);
  const auto systemName = preferredInterfaceName(descriptor.technicalName, store);
  // A present but blank friendlyName still blocks interfaceDescription, since the fallback only
  // takes the description when friendlyName is absent.
  auto name = cleanedInterfaceDescription(systemName, trimmedName);
  if (!name) {
    name = cleanedInterfaceDescription(
        descriptor.friendlyName ? descriptor.friendlyName : descriptor.interfaceDescription,
        trimmedName);
  }
  std::string displayName =
      name ? *name : interfaceKindName(trimmedName, descriptor.loopback, descriptor.linkType);
  // The technical name is appended unless the folded display name already contains it: "Wi-Fi" for
  // "en0" becomes "Wi-Fi (en0)", and the kind name "Loopback" for "lo0" becomes "Loopback (lo0)".
  if (!trimmedName.empty() &&
      folded(displayName).find(folded(trimmedName)) == std::string::npos) {
    displayName += " (" + std::string(trimmedName) + ")";
  }

  std::vector<CaptureInterfaceAddress> addresses;
  addresses.reserve(descriptor.addresses.size());
  // Each address family is mapped by position, with unknown for a value beyond the public cases.
  for (const auto& address : descriptor.addresses) {
    addresses.push_back(CaptureInterfaceAddress{
        byPosition(address->family, NetworkAddressFamily::unknown), address->value});
  }
  // Value-initialized when the descriptor carries no preview, so its fields are zero rather than
  // indeterminate.
  CaptureInterfaceActivityPreview preview{};
  if (descriptor.activityPreview) {
    preview = {descriptor.activityPreview->packetsPerSecond,
               descriptor.activityPreview->observedAt};
  }
  // Availability falls back to unsupported when out of range; of the capabilities, only
  // promiscuous support is taken from the descriptor, and the other three are set true.
  return CaptureInterfaceSummary{
      descriptor.identifier,
      descriptor.technicalName,
      displayName,
      displayName,
      descriptor.interfaceDescription,
      descriptor.loopback,
      std::move(addresses),
      byPosition(descriptor.linkType, CaptureLinkType::unknown),
      byPosition(descriptor.availability, CaptureInterfaceAvailability::unsupported),
      descriptor.availabilityReason,
      preview,
      CaptureInterfaceCapabilities{true, descriptor.supportsPromiscuousMode, true, true}};
}

InterfaceSortKey interfaceSortKey(const CaptureInterfaceSummary& summary) {
  const bool selectable = summary.isSelectable();
  // An available, selectable "en0" is group 0 and a selectable "lo0" group 1, so real interfaces
  // come first and unselectable ones last, whatever their availability.
  const int group = !selectable ? 2 : (summary.isLoopback ? 1 : 0);
  return InterfaceSortKey{group, static_cast<int>(summary.availability),
                          folded(summary.displayName), folded(summary.technicalName)};
}

bool interfaceOrdering(const CaptureInterfaceSummary& a, const CaptureInterfaceSummary& b) {
  // Both keys, including their folded names, are rebuilt on every comparison, so a sort folds each
  // name once per comparison it takes part in.
  return interfaceSortKey(a) < interfaceSortKey(b);
}

PacketCaptureMetadata captureMetadataFromDescriptor(
    const VNTLNativePacketCaptureMetadataDescriptor& descriptor) {
  return PacketCaptureMetadata{byPosition(descriptor.linkType, CaptureLinkType::unknown),
                               descriptor.truncated, descriptor.packetComment,
                               descriptor.interfaceName};
}

namespace {

PacketDecodeStatus decodeStatusFromDescriptor(const VNTLNativeDecodeStatusDescriptor& d) {
  // A kind beyond the public cases is reported as unsupported.
  return PacketDecodeStatus{byPosition(d.kind, PacketDecodeStatus::Kind::unsupported), d.reason};
}

PacketEndpoint endpointFromDescriptor(const VNTLNativePacketEndpointDescriptor& d,
                                      SharedTextCache* texts) {
  // An absent address still keeps its port; with a cache, equal addresses share one stored copy.
  if (!d.address) return PacketEndpoint{SharedText(), d.port};
  return PacketEndpoint{texts ? texts->text(std::string_view(*d.address)) : SharedText(*d.address),
                        d.port};
}

}  // namespace

PacketSummary packetSummaryFromDescriptor(const VNTLNativePacketSummaryDescriptor& d,
                                          CaptureSource source, SharedTextCache* texts) {
  // An absent value becomes an empty SharedText; with a cache, every present value goes through
  // it.
  auto text = [texts](std::optional<std::string_view> value) {
    if (!value) return SharedText();
    return texts ? texts->text(*value) : SharedText(*value);
  };
  // The capture metadata, both endpoints and the decode status are dereferenced directly, so the
  // descriptor must carry them; direction and client are absent when there is no remote capture.
  const auto& remote = d.captureMetadata->remoteCapture;
  std::vector<PacketLayer> layers;
  layers.reserve(d.layers.size());
  for (const auto& layer : d.layers)
    layers.push_back(PacketLayer{text(std::string_view(layer->name)), text(layer->detailSummary)});
  const auto& metadata = *d.captureMetadata;
  return PacketSummary({
      .id = d.identifier,
      .packetNumber = d.packetNumber,
      .timestamp = d.timestamp,
      .source = source,
      .interfaceID = text(d.interfaceIdentifier),
      .transportHint = byPosition(d.transportHint, TransportProtocolHint::unknown),
      .protocolSummary = text(d.protocolSummary),
      .endpoints = PacketEndpoints{endpointFromDescriptor(*d.sourceEndpoint, texts),
                                   endpointFromDescriptor(*d.destinationEndpoint, texts)},
      .originalLength = d.originalLength,
      .capturedLength = d.capturedLength,
      .streamID = d.streamIdentifier,
      .followStreamID = d.followStreamIdentifier,
      .direction = remote ? remote->direction : std::nullopt,
      .tcpFlags = text(d.tcpFlags),
      .tcpPayloadLength = d.tcpPayloadLength,
      .infoSummary = d.infoSummary,
      .layers = std::move(layers),
      .decodeStatus = decodeStatusFromDescriptor(*d.decodeStatus),
      .captureMetadata =
          PacketCaptureMetadata{byPosition(metadata.linkType, CaptureLinkType::unknown),
                                metadata.truncated, metadata.packetComment,
                                text(metadata.interfaceName)},
      .sniDomainName = d.sniDomainName,
      .dnsResolutions = d.dnsResolutions,
      .client = remote ? remote->process : std::nullopt,
      .textStyle = d.textStyle,
  });
}

std::vector<PacketSummary> packetSummariesFromDescriptors(
    const std::vector<NativeRef<VNTLNativePacketSummaryDescriptor>>& descriptors,
    CaptureSource source) {
  std::vector<PacketSummary> summaries;
  summaries.reserve(descriptors.size());
  // No text cache is passed, so each row holds its own copies of the repeated texts.
  for (const auto& d : descriptors) summaries.push_back(packetSummaryFromDescriptor(*d, source));
  return summaries;
}

PacketDetailNode detailNodeFromDescriptor(const VNTLNativePacketDetailNodeDescriptor& d) {
  // The kind word is matched ignoring case, and any word other than layer or warning, including an
  // empty one, makes a field node.
  const std::string kindWord = lowercased(d.kind);
  const PacketDetailNodeKind kind = kindWord == "layer"     ? PacketDetailNodeKind::layer
                                    : kindWord == "warning" ? PacketDetailNodeKind::warning
                                                            : PacketDetailNodeKind::field;
  // A severity word that names no case falls back to normal.
  const PacketDetailNodeSeverity severity =
      fromRaw<PacketDetailNodeSeverity>(lowercased(d.severity))
          .value_or(PacketDetailNodeSeverity::normal);
  std::optional<PacketByteRange> byteRange;
  if (d.byteRange) {
    const auto& r = *d.byteRange;
    byteRange = PacketByteRange{r.offset,    r.length,      r.bitOffset,
                                r.bitLength, r.hasBitRange, r.sourceIdentifier};
  }
  std::vector<PacketDetailNode> children;
  children.reserve(d.children.size());
  // Children are converted recursively, so the recursion is as deep as the descriptor tree.
  for (const auto& child : d.children) children.push_back(detailNodeFromDescriptor(*child));
  return PacketDetailNode(d.identifier, d.name, d.label, d.fieldName, d.value, d.rawValue,
                          d.displayFilterExpression, kind, severity, std::move(byteRange),
                          d.jumpTargetPacketIdentifier, std::move(children));
}

PacketInspection packetInspectionFromDescriptor(const VNTLNativePacketInspectionDescriptor& d) {
  std::vector<PacketByteView> views;
  views.reserve(d.byteViews.size());
  for (const auto& view : d.byteViews) {
    views.push_back(PacketByteView{view->identifier, view->label, view->bytes});
  }
  std::vector<PacketDetailNode> nodes;
  nodes.reserve(d.detailNodes.size());
  // Byte views and detail nodes keep the descriptor's order.
  for (const auto& node : d.detailNodes) nodes.push_back(detailNodeFromDescriptor(*node));
  return PacketInspection(d.packetIdentifier, d.packetNumber, d.rawBytes, std::move(views),
                          std::move(nodes), decodeStatusFromDescriptor(*d.decodeStatus));
}

CaptureDocumentMetadata documentMetadataFromDescriptor(
    const VNTLNativeCaptureDocumentMetadataDescriptor& d) {
  // The format is decoded with the export raw-value mapping, not by position.
  return CaptureDocumentMetadata{captureFileFormatFromExportRawValue(d.format), d.operatingSystem,
                                 d.hardware, d.captureApplication, d.fileComment};
}

// A count beyond the signed range is held at its largest value.
PacketLoadProgress loadProgressFromDescriptor(const VNTLNativePacketLoadProgressDescriptor& d) {
  // As an example, a loaded count of 2^63 becomes 9223372036854775807; an unknown phase word is
  // reported as failed.
  constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return PacketLoadProgress{
      fromRaw<PacketLoadProgress::Phase>(lowercased(d.phase))
          .value_or(PacketLoadProgress::Phase::failed),
      static_cast<std::int64_t>(std::min(d.loadedPacketCount, kLargest)),
      d.processedBytes,
      d.totalBytes,
      d.isPartialResult,
      d.message};
}

LiveCaptureSessionPhase liveSessionPhaseFromNative(VNTLNativeLiveSessionPhase phase) {
  // Beyond the last case the phase is failed.
  return byPosition(phase, LiveCaptureSessionPhase::failed);
}

CaptureOptions normalizedCaptureOptions(const CaptureOptions& options) {
  CaptureOptions result = options;
  if (result.captureFilterExpression) {
    // "  tcp port 80 " becomes "tcp port 80", and "   " becomes absent.
    const std::string_view filter = trimmed(*result.captureFilterExpression);
    result.captureFilterExpression =
        filter.empty() ? std::nullopt : std::optional<std::string>(std::string(filter));
  }
  using Mode = CaptureFileWriting::Mode;
  auto& writing = result.fileWriting;
  // Only rotating and ring writing gain a default format; a format already set is kept, and single
  // or disabled writing leaves an absent format absent.
  if ((writing.mode == Mode::rotating || writing.mode == Mode::ring) && !writing.format) {
    writing.format = CaptureFileFormat::pcapng;
  }
  return result;
}

// A negative ring count cannot be carried: it becomes 0, "no ring count".
NativeRef<VNTLNativeCaptureOptionsDescriptor> captureOptionsDescriptor(
    const CaptureOptions& options) {
  using Stop = CaptureStopCondition;
  // The stop condition is flattened to a mode word and a value; manual keeps the value 0.
  std::string stopMode = "manual";
  std::uint64_t stopValue = 0;
  if (const auto* count = std::get_if<Stop::PacketCount>(&options.stopCondition.condition)) {
    stopMode = "packetCount";
    stopValue = count->count;
  } else if (const auto* duration =
                 std::get_if<Stop::DurationMilliseconds>(&options.stopCondition.condition)) {
    stopMode = "durationMilliseconds";
    stopValue = duration->milliseconds;
  }
  const auto& writing = options.fileWriting;
  std::optional<std::string> fileFormat;
  // A format is sent only as its raw word and only when present.
  if (writing.format) fileFormat = std::string(rawValue(*writing.format));
  // An absent ring count is also 0, so -3 and no count both go out as 0, while 5 goes out as 5; an
  // absent maximum file size likewise goes out as 0.
  const std::int64_t ringCount = writing.ringFileCount.value_or(0);
  return makeNative(VNTLNativeCaptureOptionsDescriptor{
      options.promiscuousMode,
      options.snapshotLength,
      options.kernelBufferSizeBytes,
      options.readTimeoutMilliseconds,
      options.captureFilterExpression,
      std::move(stopMode),
      stopValue,
      std::string(rawValue(writing.mode)),
      writing.directoryURL,
      writing.fileNameStem,
      std::move(fileFormat),
      writing.maxFileSizeBytes.value_or(0),
      ringCount < 0 ? 0 : static_cast<std::uint64_t>(ringCount),
  });
}

}  // namespace vantler
