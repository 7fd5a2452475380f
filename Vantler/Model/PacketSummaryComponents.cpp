/*
 * Implements the normalisation of packet comments, the JSON coding of a row's small records, and
 * the storage of PacketLayers. A layer list is one heap allocation: a List header with a reference
 * count and a count, followed directly by the layers. make reserves that room, the constructors
 * build the layers in place with fill, and destroy tears them down by hand in reverse.
 */
#include "Vantler/Model/PacketSummaryComponents.hpp"

#include <algorithm>
#include <new>
#include <type_traits>
#include <utility>

#include "Vantler/Model/Support/JsonSupport.hpp"
#include "Vantler/Model/Support/Text.hpp"

namespace vantler {

// Line ends are unified first: "a\r\nb\rc" becomes "a\nb\nc", and the index skips the LF of each
// CR LF pair so that it yields one LF.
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
  // Trimming happens after the UTF-8 repair, so the count of kept characters starts at the first
  // character that isn't blank.
  const std::string_view inner = trimmed(text);
  // Cutting on a grapheme boundary keeps a character made of several code points whole.
  const std::string_view cut = inner.substr(0, graphemePrefixLength(inner, maximumCharacterCount));
  // A cut can end in blanks, so the result is trimmed again.
  return std::string(trimmed(cut));
}

VANTLER_JSON_RECORD(PacketEndpoint,
                    field("address", &PacketEndpoint::address),
                    field("port", &PacketEndpoint::port));

VANTLER_JSON_RECORD(PacketEndpoints,
                    field("source", &PacketEndpoints::source),
                    field("destination", &PacketEndpoints::destination));

// A name with no value is written as "" so that the required "name" key is always present for
// decode.
void JSONCoding<PacketLayer>::encode(JSON& out, const PacketLayer& value) {
  encodeField(out, "name", value.name.value_or(""));
  encodeField(out, "detailSummary", value.detailSummary);
}

// failed() is checked after both reads, before name is dereferenced.
Decoded<PacketLayer> JSONCoding<PacketLayer>::decode(const JSON& in, const CodingPath& at) {
  ObjectDecoder d(in, at);
  auto name = d.required<std::string>("name");
  auto detailSummary = d.optional<std::string>("detailSummary");
  if (d.failed()) return d.failure();
  return PacketLayer{*name, detailSummary};
}

VANTLER_JSON_TEXT(PacketLayer);

namespace {

// A list's layers are made in place after its count is set: a throw midway would leave the
// list's clean-up destroying layers never made.
static_assert(std::is_nothrow_copy_constructible_v<PacketLayer> &&
              std::is_nothrow_move_constructible_v<PacketLayer>);

// Forwarding copies layers from a span and moves them from a moved vector. The result is one past
// the last layer built.
template <class Layers>
PacketLayer* fill(PacketLayer* to, Layers&& from) {
  for (auto&& layer : from) ::new (to++) PacketLayer(std::forward<decltype(layer)>(layer));
  return to;
}

}  // namespace

// Reserves one block for the header plus count layers, so 3 layers take sizeof(List) + 3 *
// sizeof(PacketLayer) bytes. The header is built with holders value-initialised, and the layers
// are left unbuilt.
SharedBlock<PacketLayers::List> PacketLayers::List::make(std::uint64_t count) {
  return SharedBlock<List>(
      ::new (::operator new(sizeof(List) + count * sizeof(PacketLayer))) List{{}, count});
}

// Undoes make in reverse: each of count layers, then the header, then the raw memory, with the
// operator delete that matches make's operator new.
void PacketLayers::List::destroy(List* list) noexcept {
  for (std::uint64_t i = 0; i < list->count; ++i) list->layers()[i].~PacketLayer();
  list->~List();
  ::operator delete(list);
}

// An empty input leaves list_ null, so size() is 0 and begin() is null.
PacketLayers::PacketLayers(std::span<const PacketLayer> layers) {
  if (layers.empty()) return;
  list_ = List::make(layers.size());
  fill(list_->layers(), layers);
}

PacketLayers::PacketLayers(std::vector<PacketLayer>&& layers) {
  if (layers.empty()) return;
  list_ = List::make(layers.size());
  // The layers are moved out, but the vector keeps its size.
  fill(list_->layers(), std::move(layers));
}

// Lists that share one allocation are equal without comparing their layers.
bool operator==(const PacketLayers& a, const PacketLayers& b) {
  if (a.sharesStorageWith(b)) return true;
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}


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
