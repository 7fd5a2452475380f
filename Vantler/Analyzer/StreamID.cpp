#include "Vantler/Analyzer/StreamID.hpp"

#include <array>
#include <charconv>
#include <string>

namespace vantler {

namespace {

constexpr std::uint32_t kOffsetBasis = 0x811C9DC5u;
constexpr std::uint32_t kPrime = 0x01000193u;

// The lower-cased "address:port" text, built on the stack: this runs for every TCP and UDP
// packet. Addresses too long for the buffer (never made by the layers) spill to the heap.
class EndpointText {
 public:
  EndpointText(std::string_view address, std::uint16_t port) {
    const std::size_t needed = address.size() + 6;
    char* const start = needed <= local_.size() ? local_.data() : (spill_.resize(needed), spill_.data());
    char* p = start;
    for (const char c : address) *p++ = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    *p++ = ':';
    p = std::to_chars(p, p + 5, port).ptr;
    text_ = std::string_view(start, static_cast<std::size_t>(p - start));
  }
  EndpointText(const EndpointText&) = delete;
  EndpointText& operator=(const EndpointText&) = delete;

  std::string_view text() const noexcept { return text_; }

 private:
  std::array<char, 64> local_;
  std::string spill_;
  std::string_view text_;
};

std::uint32_t mix(std::uint32_t hash, std::string_view text) {
  hash *= kPrime;  // the zero separator byte
  for (unsigned char c : text) hash = (hash ^ c) * kPrime;
  return hash;
}

}  // namespace

std::uint32_t computeStreamID(std::uint8_t protocol, std::string_view sourceAddress,
                              std::uint16_t sourcePort, std::string_view destinationAddress,
                              std::uint16_t destinationPort) {
  const EndpointText sourceText(sourceAddress, sourcePort);
  const EndpointText destinationText(destinationAddress, destinationPort);
  const std::string_view a = sourceText.text(), b = destinationText.text();
  const bool aFirst = a <= b;
  std::uint32_t hash = (kOffsetBasis ^ protocol) * kPrime;
  hash = mix(hash, aFirst ? a : b);
  hash = mix(hash, aFirst ? b : a);
  return hash <= 1 ? 1 : hash;
}

}  // namespace vantler
