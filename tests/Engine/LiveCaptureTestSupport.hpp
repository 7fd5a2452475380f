#pragma once

// Helpers of the live capture tests: packet records and their comparison.

#include <cstdint>
#include <string>
#include <vector>

#include "Vantler/Model/NativePacketRecord.hpp"

namespace netloom::test {

// A record as a capture loop makes it: identifier = number, Ethernet, the given bytes.
vantler::NativePacketRecord liveRecord(std::uint64_t identifier, std::vector<std::uint8_t> bytes,
                                       const std::string& interfaceName = "veth0");

// `count` bytes counting up from `first`.
std::vector<std::uint8_t> countingBytes(std::size_t count, std::uint8_t first = 0);

// Every field of two records, text style included.
void expectSameRecord(const vantler::NativePacketRecord& actual,
                      const vantler::NativePacketRecord& expected);

}  // namespace netloom::test
