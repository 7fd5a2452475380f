// Decodes arbitrary bytes into every JSON-codable record and enumeration of the model, and checks
// that decode, encode, decode is stable. Also exercises the text rules on the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Vantler/Model/CaptureEnums.hpp"
#include "Vantler/Model/CaptureHealth.hpp"
#include "Vantler/Model/CaptureInterface.hpp"
#include "Vantler/Model/FileURL.hpp"
#include "Vantler/Model/FollowStream.hpp"
#include "Vantler/Model/JsonSupport.hpp"
#include "Vantler/Model/NetloomCoreError.hpp"
#include "Vantler/Model/PacketInspection.hpp"
#include "Vantler/Model/PacketSummaryComponents.hpp"
#include "Vantler/Model/PacketTextStyle.hpp"
#include "Vantler/Model/Text.hpp"
#include "Vantler/Model/UUID.hpp"

namespace {

using namespace vantler;

void require(bool condition) {
  if (!condition) std::abort();
}

template <class T>
void checkStable(const JSON& parsed) {
  const auto first = decodeValue<T>(parsed, CodingPath{});
  if (!first) return;
  const std::string encoded = encodeJSON(*first);
  const auto second = decodeJSON<T>(encoded);
  require(second.has_value());
  require(*second == *first);
  require(encodeJSON(*second) == encoded);
}

template <class... T>
void checkAll(const JSON& parsed) {
  (checkStable<T>(parsed), ...);
}

void checkText(std::string_view text) {
  const std::string comment = PacketComment::sanitized(text);
  require(isValidUTF8(comment));
  require(PacketComment::sanitized(comment) == comment);
  require(graphemeCount(comment) <= PacketComment::maximumCharacterCount);
  require(textEquals(nfcForm(text), text));
  require(textHash(nfcForm(text)) == textHash(text));
  if (const auto url = FileURL::fromURLString(text)) {
    require(FileURL::fromURLString(url->urlString()) == url);
  }
  if (const auto uuid = UUID::fromString(text)) {
    require(UUID::fromString(uuid->uuidString()) == uuid);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkText(text);
  const auto parsed = parseJSONText(text);
  if (!parsed) return 0;
  checkAll<NetloomCoreError, NetloomCoreError::Code, CaptureFileFormat, CaptureSource,
           CaptureLinkType, CaptureInterfaceAvailability, NetworkAddressFamily,
           LiveCaptureSessionPhase, OfflineCaptureDocumentPhase, TransportProtocolHint,
           PacketDetailNodeKind, PacketDetailNodeSeverity, PacketDecodeStatus::Kind,
           PacketLoadProgress::Phase, PacketByteRange, PacketByteView, PacketDetailNode,
           PacketDecodeStatus, PacketInspection, PacketLoadProgress, PacketDirection,
           PacketDomainSource, PacketBatchDisposition, PacketEndpoint, PacketEndpoints,
           PacketLayer, PacketCaptureMetadata, PacketClient, DNSResolutionObservation,
           PacketHighlightColor, PacketTextStyle, FollowStreamProtocol, FollowStreamDirection,
           FollowStreamID, FollowStreamRecord, FollowStream, CaptureInterfaceCapabilities,
           CaptureInterfaceAddress, CaptureInterfaceActivityPreview, CaptureInterfaceSummary,
           CaptureHealthSnapshot, CaptureDocumentMetadata>(*parsed);
  return 0;
}
