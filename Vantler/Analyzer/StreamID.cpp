#include "Vantler/Analyzer/StreamID.hpp"

#include <charconv>
#include <string>

namespace vantler {

namespace {

constexpr std::uint32_t kOffsetBasis = 0x811C9DC5u;
constexpr std::uint32_t kPrime = 0x01000193u;

std::string endpointText(std::string_view address, std::uint16_t port) {
  std::string text;
  text.reserve(address.size() + 6);
  for (char c : address) text.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  text.push_back(':');
  char digits[8];
  const auto end = std::to_chars(digits, digits + sizeof digits, port).ptr;
  text.append(digits, end);
  return text;
}

std::uint32_t mix(std::uint32_t hash, std::string_view text) {
  hash *= kPrime;  // the zero separator byte
  for (unsigned char c : text) hash = (hash ^ c) * kPrime;
  return hash;
}

}  // namespace

std::uint32_t computeStreamID(std::uint8_t protocol, std::string_view sourceAddress,
                              std::uint16_t sourcePort, std::string_view destinationAddress,
                              std::uint16_t destinationPort) {
  const std::string a = endpointText(sourceAddress, sourcePort);
  const std::string b = endpointText(destinationAddress, destinationPort);
  const bool aFirst = a <= b;
  std::uint32_t hash = (kOffsetBasis ^ protocol) * kPrime;
  hash = mix(hash, aFirst ? a : b);
  hash = mix(hash, aFirst ? b : a);
  return hash <= 1 ? 1 : hash;
}

}  // namespace vantler
