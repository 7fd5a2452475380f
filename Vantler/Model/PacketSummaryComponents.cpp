#include "Vantler/Model/PacketSummaryComponents.hpp"

#include "Vantler/Model/JsonSupport.hpp"
#include "Vantler/Model/Text.hpp"

namespace vantler {

std::string PacketComment::sanitized(std::string_view comment) {
  std::string unified;
  unified.reserve(comment.size());
  for (std::size_t i = 0; i < comment.size(); ++i) {
    if (comment[i] == '\r') {
      unified += '\n';
      if (i + 1 < comment.size() && comment[i + 1] == '\n') ++i;
    } else {
      unified += comment[i];
    }
  }
  // Comments come from files and packets: repair the UTF-8 before counting characters.
  const std::string text = sanitizedUTF8(unified);
  const std::string_view inner = trimmed(text);
  const std::string_view cut = inner.substr(0, graphemePrefixLength(inner, maximumCharacterCount));
  return std::string(trimmed(cut));
}

void JSONCoding<PacketEndpoint>::encode(JSON& out, const PacketEndpoint& v) {
  encodeField(out, "address", v.address);
  encodeField(out, "port", v.port);
}

Decoded<PacketEndpoint> JSONCoding<PacketEndpoint>::decode(const JSON& in, const CodingPath& at) {
  ObjectDecoder d(in, at);
  auto address = d.optional<std::string>("address");
  auto port = d.optional<std::uint16_t>("port");
  if (d.failed()) return d.failure();
  return PacketEndpoint{std::move(address), port};
}

void JSONCoding<PacketEndpoints>::encode(JSON& out, const PacketEndpoints& v) {
  encodeField(out, "source", v.source);
  encodeField(out, "destination", v.destination);
}

Decoded<PacketEndpoints> JSONCoding<PacketEndpoints>::decode(const JSON& in, const CodingPath& at) {
  ObjectDecoder d(in, at);
  auto source = d.required<PacketEndpoint>("source");
  auto destination = d.required<PacketEndpoint>("destination");
  if (d.failed()) return d.failure();
  return PacketEndpoints{std::move(*source), std::move(*destination)};
}

void JSONCoding<PacketLayer>::encode(JSON& out, const PacketLayer& v) {
  encodeField(out, "name", v.name);
  encodeField(out, "detailSummary", v.detailSummary);
}

Decoded<PacketLayer> JSONCoding<PacketLayer>::decode(const JSON& in, const CodingPath& at) {
  ObjectDecoder d(in, at);
  auto name = d.required<std::string>("name");
  auto detailSummary = d.optional<std::string>("detailSummary");
  if (d.failed()) return d.failure();
  return PacketLayer{std::move(*name), std::move(detailSummary)};
}

void JSONCoding<PacketCaptureMetadata>::encode(JSON& out, const PacketCaptureMetadata& v) {
  encodeField(out, "linkType", v.linkType);
  encodeField(out, "isTruncated", v.isTruncated);
  encodeField(out, "packetComment", v.packetComment);
  encodeField(out, "interfaceName", v.interfaceName);
}

Decoded<PacketCaptureMetadata> JSONCoding<PacketCaptureMetadata>::decode(const JSON& in,
                                                                         const CodingPath& at) {
  ObjectDecoder d(in, at);
  auto linkType = d.required<CaptureLinkType>("linkType");
  auto isTruncated = d.required<bool>("isTruncated");
  auto packetComment = d.optional<std::string>("packetComment");
  auto interfaceName = d.optional<std::string>("interfaceName");
  if (d.failed()) return d.failure();
  return PacketCaptureMetadata{*linkType, *isTruncated, std::move(packetComment),
                               std::move(interfaceName)};
}

void JSONCoding<PacketClient>::encode(JSON& out, const PacketClient& v) {
  encodeField(out, "pid", v.pid);
  encodeField(out, "name", v.name);
  encodeField(out, "displayName", v.displayName);
  encodeField(out, "executablePath", v.executablePath);
  encodeField(out, "bundleIdentifier", v.bundleIdentifier);
  encodeField(out, "bundlePath", v.bundlePath);
}

Decoded<PacketClient> JSONCoding<PacketClient>::decode(const JSON& in, const CodingPath& at) {
  ObjectDecoder d(in, at);
  auto pid = d.required<std::int32_t>("pid");
  auto name = d.required<std::string>("name");
  auto displayName = d.required<std::string>("displayName");
  auto executablePath = d.optional<std::string>("executablePath");
  auto bundleIdentifier = d.optional<std::string>("bundleIdentifier");
  auto bundlePath = d.optional<std::string>("bundlePath");
  if (d.failed()) return d.failure();
  return PacketClient{*pid,
                      std::move(*name),
                      std::move(*displayName),
                      std::move(executablePath),
                      std::move(bundleIdentifier),
                      std::move(bundlePath)};
}

void JSONCoding<DNSResolutionObservation>::encode(JSON& out, const DNSResolutionObservation& v) {
  encodeField(out, "domainName", v.domainName);
  encodeField(out, "ipAddress", v.ipAddress);
  encodeField(out, "timeToLive", v.timeToLive);
}

Decoded<DNSResolutionObservation> JSONCoding<DNSResolutionObservation>::decode(
    const JSON& in, const CodingPath& at) {
  ObjectDecoder d(in, at);
  auto domainName = d.required<std::string>("domainName");
  auto ipAddress = d.required<std::string>("ipAddress");
  auto timeToLive = d.required<std::uint32_t>("timeToLive");
  if (d.failed()) return d.failure();
  return DNSResolutionObservation{std::move(*domainName), std::move(*ipAddress), *timeToLive};
}

VANTLER_JSON_TEXT(PacketDirection);
VANTLER_JSON_TEXT(PacketDomainSource);
VANTLER_JSON_TEXT(PacketBatchDisposition);
VANTLER_JSON_TEXT(PacketEndpoint);
VANTLER_JSON_TEXT(PacketEndpoints);
VANTLER_JSON_TEXT(PacketLayer);
VANTLER_JSON_TEXT(PacketCaptureMetadata);
VANTLER_JSON_TEXT(PacketClient);
VANTLER_JSON_TEXT(DNSResolutionObservation);

}  // namespace vantler
