#pragma once

// The small records a packet-list row is built of, and the one normalisation of packet comments.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Vantler/Model/CaptureEnums.hpp"
#include "Vantler/Model/Support/EnumNames.hpp"
#include "Vantler/Model/Support/JsonCoding.hpp"
#include "Vantler/Model/Support/SharedBlock.hpp"
#include "Vantler/Model/Support/SharedText.hpp"
#include "Vantler/Model/Support/ValueSupport.hpp"

namespace vantler {

enum class PacketDirection : std::uint8_t { inbound, outbound, local, unknown };
enum class PacketDomainSource : std::uint8_t { sni, dns };
enum class PacketBatchDisposition : std::uint8_t { append, replace };

VANTLER_ENUM_NAMES(PacketDirection, "inbound", "outbound", "local", "unknown");
VANTLER_ENUM_NAMES(PacketDomainSource, "sni", "dns");
VANTLER_ENUM_NAMES(PacketBatchDisposition, "append", "replace");

// The texts of these records are SharedText: rows hold them by the million, and equal ones (an
// address, a layer's name) share one copy.
struct PacketEndpoint {
  SharedText address;
  std::optional<std::uint16_t> port;

  auto fields() const { return std::tie(address, port); }
  VANTLER_MEMBERWISE_EQUALITY(PacketEndpoint)
};

struct PacketEndpoints {
  PacketEndpoint source;
  PacketEndpoint destination;

  auto fields() const { return std::tie(source, destination); }
  VANTLER_MEMBERWISE_EQUALITY(PacketEndpoints)
};

struct PacketLayer {
  SharedText name;  // always a text
  SharedText detailSummary;

  auto fields() const { return std::tie(name, detailSummary); }
  VANTLER_MEMBERWISE_EQUALITY(PacketLayer)
};

// A packet's layers, outermost first: an immutable list in one allocation whose copies share it
// (the rows of one conversation often have the very same list).
class PacketLayers {
 public:
  using value_type = PacketLayer;
  using const_iterator = const PacketLayer*;
  using iterator = const_iterator;

  PacketLayers() noexcept = default;
  PacketLayers(std::span<const PacketLayer> layers);
  PacketLayers(const std::vector<PacketLayer>& layers)
      : PacketLayers(std::span<const PacketLayer>(layers)) {}
  PacketLayers(std::vector<PacketLayer>&& layers);
  PacketLayers(std::initializer_list<PacketLayer> layers)
      : PacketLayers(std::span<const PacketLayer>(layers.begin(), layers.size())) {}

  std::size_t size() const noexcept { return list_ ? list_->count : 0; }
  bool empty() const noexcept { return size() == 0; }
  const PacketLayer* begin() const noexcept { return list_ ? list_->layers() : nullptr; }
  const PacketLayer* end() const noexcept { return begin() + size(); }
  const PacketLayer& operator[](std::size_t index) const noexcept { return begin()[index]; }
  const PacketLayer& front() const noexcept { return *begin(); }
  const PacketLayer& back() const noexcept { return end()[-1]; }
  std::vector<PacketLayer> toVector() const { return {begin(), end()}; }
  bool sharesStorageWith(const PacketLayers& other) const noexcept {
    return list_.sharesWith(other.list_);
  }

  // Layer by layer.
  friend bool operator==(const PacketLayers& a, const PacketLayers& b);
  friend bool operator==(const PacketLayers& a, const std::vector<PacketLayer>& b) {
    return a == PacketLayers(b);
  }

 private:
  struct List {
    ReferenceCount holders;
    std::uint64_t count;
    PacketLayer* layers() noexcept { return reinterpret_cast<PacketLayer*>(this + 1); }

    // Room for `count` layers after the list, which the caller constructs.
    static SharedBlock<List> make(std::uint64_t count);
    static void destroy(List* list) noexcept;
  };
  SharedBlock<List> list_;  // none when empty
};

template <>
struct FieldOps<PacketLayers> {
  static bool equal(const PacketLayers& a, const PacketLayers& b) { return a == b; }
  static void hash(Hasher& h, const PacketLayers& layers) {
    h.combine(layers.size());
    for (const auto& layer : layers) h.combine(hashFields(layer.fields()));
  }
};

// Its JSON form is the array of its layers.
template <>
struct JSONArrayForm<PacketLayers> : std::true_type {};

struct PacketCaptureMetadata {
  CaptureLinkType linkType;
  bool isTruncated;
  SharedText packetComment;
  SharedText interfaceName;

  auto fields() const { return std::tie(linkType, isTruncated, packetComment, interfaceName); }
  VANTLER_MEMBERWISE_EQUALITY(PacketCaptureMetadata)
};

struct PacketClient {
  std::int32_t pid;
  std::string name;
  std::string displayName;
  std::optional<std::string> executablePath;
  std::optional<std::string> bundleIdentifier;
  std::optional<std::string> bundlePath;

  auto fields() const {
    return std::tie(pid, name, displayName, executablePath, bundleIdentifier, bundlePath);
  }
  VANTLER_MEMBERWISE_EQUALITY(PacketClient)
};

struct DNSResolutionObservation {
  std::string domainName;
  std::string ipAddress;
  std::uint32_t timeToLive;

  auto fields() const { return std::tie(domainName, ipAddress, timeToLive); }
  VANTLER_MEMBERWISE_EQUALITY(DNSResolutionObservation)
};

struct PacketComment {
  static constexpr std::size_t maximumCharacterCount = 1000;

  // CR LF and lone CR become LF, the ends are trimmed, at most 1000 user-perceived characters
  // are kept, and the end is trimmed again. An empty result means no comment.
  static std::string sanitized(std::string_view comment);
};

VANTLER_JSON_CODING(PacketEndpoint);
VANTLER_JSON_CODING(PacketEndpoints);
VANTLER_JSON_CODING(PacketLayer);
VANTLER_JSON_CODING(PacketCaptureMetadata);
VANTLER_JSON_CODING(PacketClient);
VANTLER_JSON_CODING(DNSResolutionObservation);

}  // namespace vantler

VANTLER_MEMBERWISE_HASH(vantler::PacketEndpoint);
VANTLER_MEMBERWISE_HASH(vantler::PacketEndpoints);
VANTLER_MEMBERWISE_HASH(vantler::PacketLayer);
VANTLER_MEMBERWISE_HASH(vantler::PacketCaptureMetadata);
VANTLER_MEMBERWISE_HASH(vantler::PacketClient);
VANTLER_MEMBERWISE_HASH(vantler::DNSResolutionObservation);
