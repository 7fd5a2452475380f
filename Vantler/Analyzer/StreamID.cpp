#include "Vantler/Analyzer/StreamID.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

namespace vantler {

namespace {

constexpr std::uint32_t kOffsetBasis = 0x811C9DC5u;
constexpr std::uint32_t kPrime = 0x01000193u;

// ASCII lower case by table: one load per byte in the hash loop below.
constexpr auto kLowerASCII = [] {
  std::array<unsigned char, 256> table{};
  for (int i = 0; i < 256; ++i)
    table[i] = static_cast<unsigned char>(i >= 'A' && i <= 'Z' ? i + 32 : i);
  return table;
}();

unsigned char lowerASCII(char c) { return kLowerASCII[static_cast<unsigned char>(c)]; }

// One endpoint's text, the lower-cased address, ":" and the port in decimal, read in place:
// this runs for every TCP and UDP packet, so the text is never built.
class EndpointText {
 public:
  EndpointText(std::string_view address, std::uint16_t port) : address_(address) {
    portLength_ = static_cast<std::size_t>(std::to_chars(port_, port_ + sizeof port_, port).ptr - port_);
  }

  std::size_t size() const noexcept { return address_.size() + 1 + portLength_; }
  unsigned char at(std::size_t i) const noexcept {
    if (i < address_.size()) return lowerASCII(address_[i]);
    if (i == address_.size()) return ':';
    return static_cast<unsigned char>(port_[i - address_.size() - 1]);
  }

  // Byte order of the two texts (the order of their byte strings).
  bool precedesOrEquals(const EndpointText& other) const noexcept {
    // Addresses first (where two endpoints mostly differ), then the rest byte by byte.
    const std::size_t commonAddress = std::min(address_.size(), other.address_.size());
    for (std::size_t i = 0; i < commonAddress; ++i) {
      const unsigned char mine = lowerASCII(address_[i]), theirs = lowerASCII(other.address_[i]);
      if (mine != theirs) return mine < theirs;
    }
    // Equal addresses (both directions of a loopback flow): the port texts decide.
    if (address_.size() == other.address_.size())
      return std::string_view(port_, portLength_) <= std::string_view(other.port_, other.portLength_);
    const std::size_t common = std::min(size(), other.size());
    for (std::size_t i = commonAddress; i < common; ++i) {
      const unsigned char mine = at(i), theirs = other.at(i);
      if (mine != theirs) return mine < theirs;
    }
    return size() <= other.size();
  }

  // FNV-1a over a zero separator byte and then the text.
  std::uint32_t mixedInto(std::uint32_t hash) const noexcept {
    hash *= kPrime;
    for (const char c : address_) hash = (hash ^ lowerASCII(c)) * kPrime;
    hash = (hash ^ static_cast<unsigned char>(':')) * kPrime;
    for (std::size_t i = 0; i < portLength_; ++i)
      hash = (hash ^ static_cast<unsigned char>(port_[i])) * kPrime;
    return hash;
  }

 private:
  std::string_view address_;
  char port_[5];
  std::size_t portLength_;
};

}  // namespace

std::uint32_t computeStreamID(std::uint8_t protocol, std::string_view sourceAddress,
                              std::uint16_t sourcePort, std::string_view destinationAddress,
                              std::uint16_t destinationPort) {
  const EndpointText source(sourceAddress, sourcePort);
  const EndpointText destination(destinationAddress, destinationPort);
  const bool sourceFirst = source.precedesOrEquals(destination);
  std::uint32_t hash = (kOffsetBasis ^ protocol) * kPrime;
  hash = (sourceFirst ? source : destination).mixedInto(hash);
  hash = (sourceFirst ? destination : source).mixedInto(hash);
  return hash <= 1 ? 1 : hash;
}

}  // namespace vantler
