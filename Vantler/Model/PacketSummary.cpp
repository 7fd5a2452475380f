/*
 * Builds packet list rows and keeps them normalised. The public constructor runs normalised() and
 * then the Stored constructor. That constructor splits the fields into inline members, zeros
 * paired with presence flags, and a copy-on-write side record that is made only when one of its
 * six fields is set. Accessors rebuild optionals from the flags and return never-freed empties for
 * rows without a side record. The applying() copies re-normalise what decoding stored as it was
 * read.
 */
#include "Vantler/Model/PacketSummary.hpp"

#include <utility>

#include "Vantler/Model/Support/JsonSupport.hpp"
#include "Vantler/Model/Support/Text.hpp"

namespace vantler {

namespace {

// An empty answer list becomes absent, so an empty list and no list are stored the same way.
std::optional<std::vector<DNSResolutionObservation>> withoutEmptyList(
    std::optional<std::vector<DNSResolutionObservation>> resolutions) {
  if (resolutions && resolutions->empty()) return std::nullopt;
  return resolutions;
}

// A plain style is stored as absent; resolvedTextStyle() gives plain back for it.
std::optional<PacketTextStyle> withoutPlainStyle(std::optional<PacketTextStyle> style) {
  if (style && style->isPlain()) return std::nullopt;
  return style;
}

// Absent stays absent, and a comment that sanitises to the empty string also becomes absent, so a
// normalised comment is never empty.
SharedText sanitizedComment(std::optional<std::string_view> comment) {
  if (!comment) return std::nullopt;
  const std::string sanitized = PacketComment::sanitized(*comment);
  if (sanitized.empty()) return std::nullopt;
  return SharedText(sanitized);
}

SharedText sanitizedComment(const SharedText& comment) {
  return sanitizedComment(comment ? std::optional<std::string_view>(*comment) : std::nullopt);
}

// Blank or absent text gives no value. For example, " host " becomes "host" and "   " becomes
// absent.
std::optional<std::string> trimmedNonBlank(const SharedText& text) {
  if (!text) return std::nullopt;
  const std::string_view inner = trimmed(*text);
  if (inner.empty()) return std::nullopt;
  return std::string(inner);
}

// Only the public constructor runs this. The id and infoSummary defaults are left to the Stored
// constructor.
PacketSummary::Fields normalised(PacketSummary::Fields fields) {
  fields.dnsResolutions = withoutEmptyList(std::move(fields.dnsResolutions));
  fields.textStyle = withoutPlainStyle(fields.textStyle);
  fields.customComment = sanitizedComment(fields.customComment);
  return fields;
}

// Absent fields of rows without a side record; never destroyed, as rows may outlive statics.
const SharedText& noText() {
  static const auto* none = new SharedText();
  return *none;
}

}  // namespace

// True only when all six fields are absent; this is the test for whether a row keeps a side record
// at all.
bool PacketSummary::Rare::empty() const {
  return !decodeReason && !sniDomainName && !dnsDomainName && !dnsResolutions && !client &&
         !customComment;
}

PacketSummary::PacketSummary(Fields fields)
    : PacketSummary(Stored{}, normalised(std::move(fields))) {}

// An absent id takes packetNumber, an absent stream id or TCP payload length is stored as 0 with a
// false flag, and an absent infoSummary becomes "". For example, streamID 0 stores 0 with
// hasStreamID_ true and reads back as 0, not as absent.
PacketSummary::PacketSummary(Stored, Fields f)
    : id_(f.id.value_or(f.packetNumber)),
      packetNumber_(f.packetNumber),
      timestamp_(f.timestamp),
      originalLength_(f.originalLength),
      capturedLength_(f.capturedLength),
      tcpPayloadLength_(f.tcpPayloadLength.value_or(0)),
      streamID_(f.streamID.value_or(0)),
      followStreamIndex_(f.followStreamID ? f.followStreamID->streamID : 0),
      endpoints_(std::move(f.endpoints)),
      captureMetadata_(std::move(f.captureMetadata)),
      interfaceID_(std::move(f.interfaceID)),
      protocolSummary_(std::move(f.protocolSummary)),
      tcpFlags_(std::move(f.tcpFlags)),
      infoSummary_(f.infoSummary ? std::move(f.infoSummary) : SharedText("")),
      layers_(std::move(f.layers)),
      textStyle_(f.textStyle),
      followStreamProtocol_(f.followStreamID ? std::optional(f.followStreamID->streamProtocol)
                                             : std::nullopt),
      direction_(f.direction),
      source_(f.source),
      transportHint_(f.transportHint),
      decodeKind_(f.decodeStatus.kind),
      hasStreamID_(f.streamID.has_value()),
      hasTCPPayloadLength_(f.tcpPayloadLength.has_value()) {
  // The decode kind stays inline while its reason joins the rare fields, so a row whose six rare
  // fields are all absent leaves rare_ empty.
  Rare rare{std::move(f.decodeStatus.reason), std::move(f.sniDomainName),
            std::move(f.dnsDomainName), std::move(f.dnsResolutions), std::move(f.client),
            std::move(f.customComment)};
  if (!rare.empty()) rare_ = CopyOnWrite<Rare>(std::move(rare));
}

// The flag, not the stored value, decides presence, because 0 is a valid stream id.
std::optional<std::uint32_t> PacketSummary::streamID() const {
  return hasStreamID_ ? std::optional(streamID_) : std::nullopt;
}

std::optional<FollowStreamID> PacketSummary::followStreamID() const {
  if (!followStreamProtocol_) return std::nullopt;
  return FollowStreamID{*followStreamProtocol_, followStreamIndex_};
}

std::optional<std::int64_t> PacketSummary::tcpPayloadLength() const {
  return hasTCPPayloadLength_ ? std::optional(tcpPayloadLength_) : std::nullopt;
}

// Rebuilt on each call from the inline kind and the side record's reason, so it returns a new
// value rather than a reference.
PacketDecodeStatus PacketSummary::decodeStatus() const {
  return PacketDecodeStatus{decodeKind_, rare_ ? rare_->decodeReason : std::nullopt};
}

const SharedText& PacketSummary::sniDomainName() const {
  return rare_ ? rare_->sniDomainName : noText();
}

const SharedText& PacketSummary::dnsDomainName() const {
  return rare_ ? rare_->dnsDomainName : noText();
}

// Rows without a side record get this never-freed empty optional, so the accessor can return a
// reference in both cases.
const std::optional<std::vector<DNSResolutionObservation>>& PacketSummary::dnsResolutions() const {
  static const auto* none = new std::optional<std::vector<DNSResolutionObservation>>();
  return rare_ ? rare_->dnsResolutions : *none;
}

const std::optional<PacketClient>& PacketSummary::client() const {
  static const auto* none = new std::optional<PacketClient>();
  return rare_ ? rare_->client : *none;
}

const SharedText& PacketSummary::customComment() const {
  return rare_ ? rare_->customComment : noText();
}

PacketTextStyle PacketSummary::resolvedTextStyle() const {
  return textStyle_.value_or(PacketTextStyle::plain());
}

std::optional<std::string> PacketSummary::resolvedComment() const {
  const SharedText& custom = customComment();
  // A present custom comment wins even when a decoded row holds it empty, because only presence is
  // tested. Only an absent custom comment falls back to the capture metadata's packet comment.
  return custom ? custom : captureMetadata_.packetComment;
}

std::optional<std::string> PacketSummary::domainName() const {
  // A blank server name falls through: with SNI " " and DNS "host", the result is "host".
  if (auto name = trimmedNonBlank(sniDomainName())) return name;
  return trimmedNonBlank(dnsDomainName());
}

std::optional<PacketDomainSource> PacketSummary::domainSource() const {
  // Tests the same names in the same order as domainName(), so the source always matches the name
  // that domainName() returns.
  if (trimmedNonBlank(sniDomainName())) return PacketDomainSource::sni;
  if (trimmedNonBlank(dnsDomainName())) return PacketDomainSource::dns;
  return std::nullopt;
}

PacketSummary::Rare& PacketSummary::writableRare() {
  // A row without a side record first gets an empty one; writable() then gives a record that only
  // this row may change.
  if (!rare_) rare_ = CopyOnWrite<Rare>(Rare{});
  return rare_.writable();
}

void PacketSummary::dropEmptyRare() {
  // Restores the rule that a row keeps no side record whose fields are all absent.
  if (rare_ && rare_->empty()) rare_ = CopyOnWrite<Rare>();
}

PacketSummary PacketSummary::applying(const PacketTextStyle& style) const {
  PacketSummary copy = *this;
  copy.textStyle_ = withoutPlainStyle(style);
  if (!rare_) return copy;
  // A decoded row may hold an empty DNS list or an unsanitised comment; the side record is
  // copied only when one of them changes.
  const bool emptyList = rare_->dnsResolutions && rare_->dnsResolutions->empty();
  SharedText comment = sanitizedComment(rare_->customComment);
  // When neither fix applies, the copy returns still sharing the record. Otherwise the write below
  // separates it, and dropEmptyRare() removes the record if the fixes leave every field absent.
  if (!emptyList && comment == rare_->customComment) return copy;
  Rare& rare = copy.writableRare();
  if (emptyList) rare.dnsResolutions.reset();
  rare.customComment = std::move(comment);
  copy.dropEmptyRare();
  return copy;
}

PacketSummary PacketSummary::applying(std::string_view comment) const {
  PacketSummary copy = *this;
  // Always writes the side record, creating one if needed. A comment that sanitises to nothing
  // clears the user's comment, and a record left with no other fields is then dropped.
  Rare& rare = copy.writableRare();
  rare.customComment = sanitizedComment(std::optional(comment));
  // The empty-list and plain-style fixes are repeated here, so the copy is as normalised as a
  // newly constructed row even when this row was decoded.
  if (rare.dnsResolutions && rare.dnsResolutions->empty()) rare.dnsResolutions.reset();
  copy.dropEmptyRare();
  copy.textStyle_ = withoutPlainStyle(copy.textStyle_);
  return copy;
}

void JSONCoding<PacketSummary>::encode(JSON& out, const PacketSummary& value) {
  // Keys are written in Fields order, each from its public accessor, so a row without a side
  // record writes the accessors' empty values for the rare keys.
  encodeField(out, "id", value.id());
  encodeField(out, "packetNumber", value.packetNumber());
  encodeField(out, "timestamp", value.timestamp());
  encodeField(out, "source", value.source());
  encodeField(out, "interfaceID", value.interfaceID());
  encodeField(out, "transportHint", value.transportHint());
  encodeField(out, "protocolSummary", value.protocolSummary());
  encodeField(out, "endpoints", value.endpoints());
  encodeField(out, "originalLength", value.originalLength());
  encodeField(out, "capturedLength", value.capturedLength());
  encodeField(out, "streamID", value.streamID());
  encodeField(out, "followStreamID", value.followStreamID());
  encodeField(out, "direction", value.direction());
  encodeField(out, "tcpFlags", value.tcpFlags());
  encodeField(out, "tcpPayloadLength", value.tcpPayloadLength());
  // infoSummary_ is read directly through the friend declaration, so the shared text is passed
  // instead of the string_view the public accessor returns.
  encodeField(out, "infoSummary", value.infoSummary_);
  encodeField(out, "layers", value.layers());
  encodeField(out, "decodeStatus", value.decodeStatus());
  encodeField(out, "captureMetadata", value.captureMetadata());
  encodeField(out, "sniDomainName", value.sniDomainName());
  encodeField(out, "dnsDomainName", value.dnsDomainName());
  encodeField(out, "dnsResolutions", value.dnsResolutions());
  encodeField(out, "client", value.client());
  encodeField(out, "textStyle", value.textStyle());
  encodeField(out, "customComment", value.customComment());
}

// A decoded summary keeps what was stored: an empty DNS list, a plain style and an unsanitised
// or empty comment stay as read.
Decoded<PacketSummary> JSONCoding<PacketSummary>::decode(const JSON& in, const CodingPath& at) {
  // Every key is read before the single failed() check, so the required values are dereferenced
  // below only once all of them have decoded.
  ObjectDecoder d(in, at);
  auto id = d.required<std::uint64_t>("id");
  auto packetNumber = d.required<std::uint64_t>("packetNumber");
  auto timestamp = d.required<Date>("timestamp");
  auto source = d.required<CaptureSource>("source");
  auto interfaceID = d.optional<std::string>("interfaceID");
  auto transportHint = d.required<TransportProtocolHint>("transportHint");
  auto protocolSummary = d.optional<std::string>("protocolSummary");
  auto endpoints = d.required<PacketEndpoints>("endpoints");
  auto originalLength = d.required<std::int64_t>("originalLength");
  auto capturedLength = d.required<std::int64_t>("capturedLength");
  auto streamID = d.optional<std::uint32_t>("streamID");
  auto followStreamID = d.optional<FollowStreamID>("followStreamID");
  auto direction = d.optional<PacketDirection>("direction");
  auto tcpFlags = d.optional<std::string>("tcpFlags");
  auto tcpPayloadLength = d.optional<std::int64_t>("tcpPayloadLength");
  auto infoSummary = d.required<std::string>("infoSummary");
  auto layers = d.required<PacketLayers>("layers");
  auto decodeStatus = d.required<PacketDecodeStatus>("decodeStatus");
  auto captureMetadata = d.required<PacketCaptureMetadata>("captureMetadata");
  auto sniDomainName = d.optional<std::string>("sniDomainName");
  auto dnsDomainName = d.optional<std::string>("dnsDomainName");
  auto dnsResolutions = d.optional<std::vector<DNSResolutionObservation>>("dnsResolutions");
  auto client = d.optional<PacketClient>("client");
  auto textStyle = d.optional<PacketTextStyle>("textStyle");
  auto customComment = d.optional<std::string>("customComment");
  if (d.failed()) return d.failure();
  // Uses the Stored constructor, so no normalisation runs. id is always given here, so the
  // packetNumber fallback never applies.
  return PacketSummary(PacketSummary::Stored{},
                       {.id = *id,
                        .packetNumber = *packetNumber,
                        .timestamp = *timestamp,
                        .source = *source,
                        .interfaceID = interfaceID,
                        .transportHint = *transportHint,
                        .protocolSummary = protocolSummary,
                        .endpoints = std::move(*endpoints),
                        .originalLength = *originalLength,
                        .capturedLength = *capturedLength,
                        .streamID = streamID,
                        .followStreamID = followStreamID,
                        .direction = direction,
                        .tcpFlags = tcpFlags,
                        .tcpPayloadLength = tcpPayloadLength,
                        .infoSummary = *infoSummary,
                        .layers = std::move(*layers),
                        .decodeStatus = std::move(*decodeStatus),
                        .captureMetadata = std::move(*captureMetadata),
                        .sniDomainName = sniDomainName,
                        .dnsDomainName = dnsDomainName,
                        .dnsResolutions = std::move(dnsResolutions),
                        .client = std::move(client),
                        .textStyle = textStyle,
                        .customComment = customComment});
}

VANTLER_JSON_TEXT(PacketSummary);

// Keys for the update record that refreshes a row's protocol summary, info text and transport hint
// by packet id.
VANTLER_JSON_RECORD(PacketSummaryUpdate,
                    field("packetID", &PacketSummaryUpdate::packetID),
                    field("protocolSummary", &PacketSummaryUpdate::protocolSummary),
                    field("infoSummary", &PacketSummaryUpdate::infoSummary),
                    field("transportHint", &PacketSummaryUpdate::transportHint));

}  // namespace vantler
