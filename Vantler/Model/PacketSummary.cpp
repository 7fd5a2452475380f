#include "Vantler/Model/PacketSummary.hpp"

#include <tuple>
#include <utility>

#include "Vantler/Model/JsonSupport.hpp"
#include "Vantler/Model/Text.hpp"

namespace vantler {

namespace {

std::optional<std::vector<DNSResolutionObservation>> withoutEmptyList(
    std::optional<std::vector<DNSResolutionObservation>> resolutions) {
  if (resolutions && resolutions->empty()) return std::nullopt;
  return resolutions;
}

std::optional<PacketTextStyle> withoutPlainStyle(std::optional<PacketTextStyle> style) {
  if (style && style->isPlain()) return std::nullopt;
  return style;
}

std::optional<std::string> sanitizedComment(const std::optional<std::string>& comment) {
  if (!comment) return std::nullopt;
  std::string sanitized = PacketComment::sanitized(*comment);
  if (sanitized.empty()) return std::nullopt;
  return sanitized;
}

std::optional<std::string> trimmedNonBlank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view inner = trimmed(*text);
  if (inner.empty()) return std::nullopt;
  return std::string(inner);
}

}  // namespace

PacketSummary::PacketSummary(
    std::optional<std::uint64_t> id, std::uint64_t packetNumber, Date timestamp,
    CaptureSource source, std::optional<std::string> interfaceID,
    TransportProtocolHint transportHint, std::optional<std::string> protocolSummary,
    PacketEndpoints endpoints, std::int64_t originalLength, std::int64_t capturedLength,
    std::optional<std::uint32_t> streamID, std::optional<FollowStreamID> followStreamID,
    std::optional<PacketDirection> direction, std::optional<std::string> tcpFlags,
    std::optional<std::int64_t> tcpPayloadLength, std::string infoSummary,
    std::vector<PacketLayer> layers, PacketDecodeStatus decodeStatus,
    PacketCaptureMetadata captureMetadata, std::optional<std::string> sniDomainName,
    std::optional<std::string> dnsDomainName,
    std::optional<std::vector<DNSResolutionObservation>> dnsResolutions,
    std::optional<PacketClient> client, std::optional<PacketTextStyle> textStyle,
    std::optional<std::string> customComment)
    : id(id.value_or(packetNumber)),
      packetNumber(packetNumber),
      timestamp(timestamp),
      source(source),
      interfaceID(std::move(interfaceID)),
      transportHint(transportHint),
      protocolSummary(std::move(protocolSummary)),
      endpoints(std::move(endpoints)),
      originalLength(originalLength),
      capturedLength(capturedLength),
      streamID(streamID),
      followStreamID(followStreamID),
      direction(direction),
      tcpFlags(std::move(tcpFlags)),
      tcpPayloadLength(tcpPayloadLength),
      infoSummary(std::move(infoSummary)),
      layers(std::move(layers)),
      decodeStatus(std::move(decodeStatus)),
      captureMetadata(std::move(captureMetadata)),
      sniDomainName(std::move(sniDomainName)),
      dnsDomainName(std::move(dnsDomainName)),
      dnsResolutions(withoutEmptyList(std::move(dnsResolutions))),
      client(std::move(client)),
      textStyle(withoutPlainStyle(textStyle)),
      customComment(sanitizedComment(customComment)) {}

PacketTextStyle PacketSummary::resolvedTextStyle() const {
  return textStyle.value_or(PacketTextStyle::plain());
}

std::optional<std::string> PacketSummary::resolvedComment() const {
  return customComment ? customComment : captureMetadata.packetComment;
}

std::optional<std::string> PacketSummary::domainName() const {
  if (auto name = trimmedNonBlank(sniDomainName)) return name;
  return trimmedNonBlank(dnsDomainName);
}

std::optional<PacketDomainSource> PacketSummary::domainSource() const {
  if (trimmedNonBlank(sniDomainName)) return PacketDomainSource::sni;
  if (trimmedNonBlank(dnsDomainName)) return PacketDomainSource::dns;
  return std::nullopt;
}

PacketSummary PacketSummary::applying(const PacketTextStyle& style) const {
  PacketSummary copy = *this;
  copy.textStyle = withoutPlainStyle(style);
  copy.dnsResolutions = withoutEmptyList(std::move(copy.dnsResolutions));
  copy.customComment = sanitizedComment(copy.customComment);
  return copy;
}

PacketSummary PacketSummary::applying(std::string_view comment) const {
  PacketSummary copy = *this;
  copy.customComment = sanitizedComment(std::string(comment));
  copy.textStyle = withoutPlainStyle(copy.textStyle);
  copy.dnsResolutions = withoutEmptyList(std::move(copy.dnsResolutions));
  return copy;
}

namespace {

constexpr auto kSummaryFields = std::tuple{
    field("id", &PacketSummary::id),
    field("packetNumber", &PacketSummary::packetNumber),
    field("timestamp", &PacketSummary::timestamp),
    field("source", &PacketSummary::source),
    field("interfaceID", &PacketSummary::interfaceID),
    field("transportHint", &PacketSummary::transportHint),
    field("protocolSummary", &PacketSummary::protocolSummary),
    field("endpoints", &PacketSummary::endpoints),
    field("originalLength", &PacketSummary::originalLength),
    field("capturedLength", &PacketSummary::capturedLength),
    field("streamID", &PacketSummary::streamID),
    field("followStreamID", &PacketSummary::followStreamID),
    field("direction", &PacketSummary::direction),
    field("tcpFlags", &PacketSummary::tcpFlags),
    field("tcpPayloadLength", &PacketSummary::tcpPayloadLength),
    field("infoSummary", &PacketSummary::infoSummary),
    field("layers", &PacketSummary::layers),
    field("decodeStatus", &PacketSummary::decodeStatus),
    field("captureMetadata", &PacketSummary::captureMetadata),
    field("sniDomainName", &PacketSummary::sniDomainName),
    field("dnsDomainName", &PacketSummary::dnsDomainName),
    field("dnsResolutions", &PacketSummary::dnsResolutions),
    field("client", &PacketSummary::client),
    field("textStyle", &PacketSummary::textStyle),
    field("customComment", &PacketSummary::customComment),
};

}  // namespace

void JSONCoding<PacketSummary>::encode(JSON& out, const PacketSummary& value) {
  encodeRecord(out, value, kSummaryFields);
}

// A decoded summary keeps what was stored: the three normalised fields are put back as read.
Decoded<PacketSummary> JSONCoding<PacketSummary>::decode(const JSON& in, const CodingPath& at) {
  auto summary = decodeRecord<PacketSummary>(in, at, kSummaryFields);
  if (!summary) return summary;
  ObjectDecoder d(in, at);
  summary->dnsResolutions = d.optional<std::vector<DNSResolutionObservation>>("dnsResolutions");
  summary->textStyle = d.optional<PacketTextStyle>("textStyle");
  summary->customComment = d.optional<std::string>("customComment");
  return summary;
}

VANTLER_JSON_TEXT(PacketSummary);

VANTLER_JSON_RECORD(PacketSummaryUpdate,
                    field("packetID", &PacketSummaryUpdate::packetID),
                    field("protocolSummary", &PacketSummaryUpdate::protocolSummary),
                    field("infoSummary", &PacketSummaryUpdate::infoSummary),
                    field("transportHint", &PacketSummaryUpdate::transportHint));

}  // namespace vantler
