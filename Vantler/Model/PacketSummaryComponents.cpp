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

VANTLER_JSON_RECORD(PacketEndpoint,
                    field("address", &PacketEndpoint::address),
                    field("port", &PacketEndpoint::port));

VANTLER_JSON_RECORD(PacketEndpoints,
                    field("source", &PacketEndpoints::source),
                    field("destination", &PacketEndpoints::destination));

VANTLER_JSON_RECORD(PacketLayer,
                    field("name", &PacketLayer::name),
                    field("detailSummary", &PacketLayer::detailSummary));

VANTLER_JSON_RECORD(PacketCaptureMetadata,
                    field("linkType", &PacketCaptureMetadata::linkType),
                    field("isTruncated", &PacketCaptureMetadata::isTruncated),
                    field("packetComment", &PacketCaptureMetadata::packetComment),
                    field("interfaceName", &PacketCaptureMetadata::interfaceName));

VANTLER_JSON_RECORD(PacketClient,
                    field("pid", &PacketClient::pid),
                    field("name", &PacketClient::name),
                    field("displayName", &PacketClient::displayName),
                    field("executablePath", &PacketClient::executablePath),
                    field("bundleIdentifier", &PacketClient::bundleIdentifier),
                    field("bundlePath", &PacketClient::bundlePath));

VANTLER_JSON_RECORD(DNSResolutionObservation,
                    field("domainName", &DNSResolutionObservation::domainName),
                    field("ipAddress", &DNSResolutionObservation::ipAddress),
                    field("timeToLive", &DNSResolutionObservation::timeToLive));

VANTLER_JSON_TEXT(PacketDirection);
VANTLER_JSON_TEXT(PacketDomainSource);
VANTLER_JSON_TEXT(PacketBatchDisposition);

}  // namespace vantler
