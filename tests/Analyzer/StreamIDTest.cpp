/*
 * Checks that computeStreamID gives one 32-bit id for both directions of a flow and folds address
 * letter case, while protocol and ports still change the id. It also checks that the id matches
 * literalStreamID on 20000 seeded random endpoint pairs. literalStreamID builds the two
 * "address:port" texts and hashes them step by step.
 */
#include "Vantler/Analyzer/StreamID.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace {

using vantler::computeStreamID;

// Each pinned value is checked twice, with the endpoints swapped, so the result cannot depend on
// which side is the source.
TEST(StreamID, KnownValuesAgreeInBothDirections) {
  EXPECT_EQ(computeStreamID(6, "10.0.0.2", 80, "10.0.0.1", 1234), 3708795186u);
  EXPECT_EQ(computeStreamID(6, "10.0.0.1", 1234, "10.0.0.2", 80), 3708795186u);
  EXPECT_EQ(computeStreamID(17, "192.168.1.10", 53000, "8.8.8.8", 53), 3282982293u);
  EXPECT_EQ(computeStreamID(17, "8.8.8.8", 53, "192.168.1.10", 53000), 3282982293u);
}

TEST(StreamID, AddressCaseAndProtocolMatter) {
  EXPECT_EQ(computeStreamID(6, "FE80::1", 443, "2001:DB8::2", 5000),
            computeStreamID(6, "fe80::1", 443, "2001:db8::2", 5000));
  EXPECT_NE(computeStreamID(6, "10.0.0.1", 1, "10.0.0.2", 2),
            computeStreamID(17, "10.0.0.1", 1, "10.0.0.2", 2));
  // Ports are part of the text, not only the addresses.
  EXPECT_NE(computeStreamID(6, "10.0.0.1", 1, "10.0.0.2", 2),
            computeStreamID(6, "10.0.0.1", 1, "10.0.0.2", 3));
}

// The hash as its definition reads, over built texts: the fast form must agree with it on
// texts that share prefixes, differ only in case or port digits, or are empty.
std::uint32_t literalStreamID(std::uint8_t protocol, std::string_view sourceAddress,
                              std::uint16_t sourcePort, std::string_view destinationAddress,
                              std::uint16_t destinationPort) {
  // Only ASCII A–Z are lowered, by adding 32, so a byte such as 0xC3 passes through unchanged; for
  // example "FE80::1" with port 443 becomes "fe80::1:443".
  const auto text = [](std::string_view address, std::uint16_t port) {
    std::string result;
    for (const char c : address) result += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return result + ":" + std::to_string(port);
  };
  std::string a = text(sourceAddress, sourcePort), b = text(destinationAddress, destinationPort);
  if (b < a) std::swap(a, b);
  // The protocol is mixed into the seed before any text, which is why protocols 6 and 17 give
  // different ids.
  std::uint32_t hash = (0x811C9DC5u ^ protocol) * 0x01000193u;
  for (const std::string& part : {a, b}) {
    // Each text gets one extra multiplication before its bytes, so where the first text ends
    // enters the hash along with the bytes themselves.
    hash *= 0x01000193u;
    // Bytes are read as unsigned char so a high byte such as 0xC3 is xored in as 195, not as a
    // negative value.
    for (const unsigned char c : part) hash = (hash ^ c) * 0x01000193u;
  }
  // Both 0 and 1 map to 1, so an id is never below 1.
  return hash <= 1 ? 1 : hash;
}

TEST(StreamID, AgreesWithTheLiteralDefinition) {
  const std::array<std::string_view, 12> addresses{
      "10.0.0.1", "10.0.0.10", "10.0.0.1", "127.0.0.1", "::1", "FE80::1", "fe80::1",
      "fe80::1:2", "", "2001:db8::ff", "10.0.0.1:", "\xC3\xA9"};
  const std::array<std::uint16_t, 6> ports{0, 1, 10, 443, 5353, 65535};
  // The fixed seed makes every run draw the same cases.
  std::mt19937 random(7);
  for (int round = 0; round < 20000; ++round) {
    const auto a = addresses[random() % addresses.size()];
    const auto b = addresses[random() % addresses.size()];
    const auto p = ports[random() % ports.size()];
    // Every third round repeats the source port, so equal addresses give tied texts and the swap
    // branch sees equality.
    const auto q = round % 3 == 0 ? p : ports[random() % ports.size()];
    const auto protocol = static_cast<std::uint8_t>(round % 2 ? 6 : 17);
    ASSERT_EQ(computeStreamID(protocol, a, p, b, q), literalStreamID(protocol, a, p, b, q))
        << a << " " << p << " " << b << " " << q;
  }
}

}  // namespace
