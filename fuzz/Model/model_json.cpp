// Decodes arbitrary bytes into every JSON-codable record and enumeration of the model, and checks
// that decode, encode, decode is stable. Also exercises the text rules on the same bytes, and on
// decoded records the operations that must keep their invariants whatever they are given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Vantler/Model/CaptureEnums.hpp"
#include "Vantler/Model/CaptureHealth.hpp"
#include "Vantler/Model/CaptureInterface.hpp"
#include "Vantler/Model/CaptureOptions.hpp"
#include "Vantler/Model/DescriptorConversions.hpp"
#include "Vantler/Model/FollowStream.hpp"
#include "Vantler/Model/NetloomCoreError.hpp"
#include "Vantler/Model/PacketInspection.hpp"
#include "Vantler/Model/PacketSummary.hpp"
#include "Vantler/Model/PacketSummaryComponents.hpp"
#include "Vantler/Model/PacketTextStyle.hpp"
#include "Vantler/Model/Support/FileURL.hpp"
#include "Vantler/Model/Support/JsonSupport.hpp"
#include "Vantler/Model/Support/Text.hpp"
#include "Vantler/Model/Support/UUID.hpp"

namespace {

using namespace vantler;

void require(bool condition) {
  if (!condition) std::abort();
}

// Inputs that do not decode as T are skipped; a decoded value must come back equal after encoding
// and decoding, and encoding it again must give the same text byte for byte.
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

// The fold calls checkStable once per listed type, left to right, on the same parsed JSON.
template <class... T>
void checkAll(const JSON& parsed) {
  (checkStable<T>(parsed), ...);
}

void checkText(std::string_view text) {
  // A sanitised comment is valid UTF-8, does not change when sanitised again, and is never cut by
  // the grapheme limit.
  const std::string comment = PacketComment::sanitized(text);
  require(isValidUTF8(comment));
  require(PacketComment::sanitized(comment) == comment);
  require(graphemePrefixLength(comment, PacketComment::maximumCharacterCount) == comment.size());
  // NFC form must compare and hash equal to the text it came from.
  require(textEquals(nfcForm(text), text));
  require(textHash(nfcForm(text)) == textHash(text));
  // An accepted URL or UUID must parse back from its own string form to an equal value.
  if (const auto url = FileURL::fromURLString(text)) {
    require(FileURL::fromURLString(url->urlString()) == url);
  }
  if (const auto uuid = UUID::fromString(text)) {
    require(UUID::fromString(uuid->uuidString()) == uuid);
  }
}

// Styling and commenting restore the constructor's normalisation; domain attribution never
// yields a blank name.
void checkSummary(const JSON& parsed, std::string_view text) {
  // Only input that decodes as a summary is checked; both changed copies below start from it.
  const auto summary = decodeValue<PacketSummary>(parsed, CodingPath{});
  if (!summary) return;
  for (const auto& changed : {summary->applying(PacketTextStyle::plain()), summary->applying(text)}) {
    // Absent stands for empty: DNS resolutions are absent or non-empty, a style is absent or not
    // plain, and a comment is absent or non-empty and already sanitised.
    require(!changed.dnsResolutions() || !changed.dnsResolutions()->empty());
    require(!changed.textStyle() || !changed.textStyle()->isPlain());
    require(!changed.customComment() || (!changed.customComment()->empty() &&
                                       PacketComment::sanitized(*changed.customComment()) ==
                                           *changed.customComment()));
  }
  // A domain name comes with its source or not at all, and is never blank or surrounded by spaces.
  const auto name = summary->domainName();
  require(name.has_value() == summary->domainSource().has_value());
  require(!name || (!name->empty() && trimmed(*name) == *name));
}

// Validation either accepts the options unchanged (apart from promiscuous mode) or reports one
// of its sentences; normalising never makes valid options invalid.
void checkOptions(const JSON& parsed) {
  const auto options = decodeValue<CaptureOptions>(parsed, CodingPath{});
  if (!options) return;
  // Validation is run with std::nullopt as its argument.
  const auto validated = options->validated(std::nullopt);
  if (validated) {
    // Accepted options always come back with promiscuous mode off; with the input's flag put back,
    // they must equal the input.
    require(!validated->promiscuousMode);
    auto same = *validated;
    same.promiscuousMode = options->promiscuousMode;
    require(same == *options);
    require(normalizedCaptureOptions(*options).validated(std::nullopt).has_value());
  } else {
    // A refusal is always the invalid-options code with a non-empty message ending in a full stop.
    require(validated.error().code == NetloomCoreError::Code::invalidCaptureOptions);
    require(!validated.error().message.empty() && validated.error().message.back() == '.');
  }
  // The descriptor keeps the snapshot length whether validation passed or not.
  const auto descriptor = captureOptionsDescriptor(*options);
  require(descriptor->snapshotLength == options->snapshotLength);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The text rules run on every input, JSON or not; only parsed JSON reaches the decoders.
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
           CaptureHealthSnapshot, CaptureDocumentMetadata, PacketSummary, PacketSummaryUpdate,
           CaptureFilterValidation, CaptureFilterValidation::Disposition, CaptureStopCondition,
           CaptureFileWriting::Mode, CaptureFileWriting, CaptureOptions>(*parsed);
  checkSummary(*parsed, text);
  checkOptions(*parsed);
  return 0;
}
