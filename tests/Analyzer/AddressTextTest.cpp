#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>

#include "Vantler/Analyzer/ByteReader.hpp"

namespace {

using Address = std::array<std::uint8_t, 16>;

std::string libraryText(const Address& address) {
  char buffer[INET6_ADDRSTRLEN];
  EXPECT_NE(::inet_ntop(AF_INET6, address.data(), buffer, sizeof buffer), nullptr);
  return buffer;
}

Address fromWords(std::array<std::uint16_t, 8> words) {
  Address address{};
  for (std::size_t i = 0; i < 8; ++i) {
    address[2 * i] = static_cast<std::uint8_t>(words[i] >> 8);
    address[2 * i + 1] = static_cast<std::uint8_t>(words[i]);
  }
  return address;
}

// The analyzer's own IPv6 text must be exactly the C library's: zero-run choice and ties,
// trailing and leading runs, embedded IPv4 for compatible and mapped addresses only.
TEST(AddressText, IPv6MatchesTheCLibrary) {
  const std::array<std::array<std::uint16_t, 8>, 16> cases{{
      {0, 0, 0, 0, 0, 0, 0, 0},
      {0, 0, 0, 0, 0, 0, 0, 1},
      {0, 0, 0, 0, 0, 0, 0x0102, 0x0304},       // IPv4-compatible
      {0, 0, 0, 0, 0, 0xFFFF, 0x0A00, 0x0001},  // IPv4-mapped
      {0, 0, 0, 0, 0, 0xFFFE, 0x0A00, 0x0001},  // not mapped
      {0, 0, 0, 0, 0xFFFF, 0, 0x0A00, 0x0001},
      {0xFE80, 0, 0, 0, 0x1, 0x2, 0x3, 0x4},
      {0x2001, 0xDB8, 0, 0, 1, 0, 0, 1},        // equal runs: the first wins
      {0x2001, 0xDB8, 0, 1, 0, 0, 0, 1},        // the longer run wins
      {0x2001, 0xDB8, 0, 1, 1, 1, 1, 1},        // a single zero word stays
      {1, 0, 0, 0, 0, 0, 0, 0},
      {0xABCD, 0xEF01, 0x2345, 0x6789, 0xABCD, 0xEF01, 0x2345, 0x6789},
      {0, 0xF, 0xF0, 0xF00, 0xF000, 0, 0, 0},
      {0, 0, 0, 0, 0, 0, 0xFFFF, 0xFFFF},
      {0, 0, 0, 0, 0, 0, 0, 0xFFFF},
      {0x64, 0xFF9B, 0, 0, 0, 0, 0xC000, 0x0201},
  }};
  for (const auto& words : cases) {
    const Address address = fromWords(words);
    EXPECT_EQ(vantler::formatIPv6Address(address), libraryText(address));
  }

  // Random words drawn mostly from zero, so that runs of every length and position occur.
  std::mt19937 random(20261212);
  for (int round = 0; round < 20000; ++round) {
    std::array<std::uint16_t, 8> words{};
    for (auto& word : words) {
      const auto pick = random() % 4;
      word = pick < 2 ? 0 : pick == 2 ? static_cast<std::uint16_t>(random() % 16) : static_cast<std::uint16_t>(random());
    }
    if (round % 7 == 0) words[5] = 0xFFFF;
    const Address address = fromWords(words);
    ASSERT_EQ(vantler::formatIPv6Address(address), libraryText(address)) << round;
  }
}

TEST(AddressText, ReaderFormatsOnlyWhollyCapturedAddresses) {
  const std::array<std::uint8_t, 20> bytes{0xC0, 0xA8, 0x00, 0x01, 0x20, 0x01, 0x0D, 0xB8};
  const vantler::ByteReader reader(bytes);
  EXPECT_EQ(reader.formatIPv4At(0), "192.168.0.1");
  EXPECT_EQ(reader.formatIPv6At(4), "2001:db8::");
  EXPECT_EQ(reader.formatIPv6At(5), "");
  EXPECT_EQ(reader.formatIPv4At(17), "");
  EXPECT_EQ(reader.formatIPv6At(-1), "");
}

}  // namespace
