#pragma once

// Hex text of headers for the edge-case tables: each helper writes one header with the fields a
// case varies, the rest fixed (documentation addresses 192.0.2.1/2 and 2001:db8::1/2).

#include <cstdint>
#include <cstdio>
#include <string>

namespace analyzertest {

inline std::string hexOf(std::uint64_t value, int digits) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%0*llx", digits, static_cast<unsigned long long>(value));
  return buffer;
}

inline std::string repeatHex(const std::string& byte, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += byte;
  return text;
}

inline std::string ethernet(std::uint16_t etherType) {
  return "020000000002 020000000001 " + hexOf(etherType, 4) + " ";
}

// IPv4 from 192.0.2.1 to 192.0.2.2; `firstByte` carries version and IHL.
inline std::string ipv4(std::uint16_t totalLength, std::uint8_t protocol,
                        std::uint16_t flagsWord = 0x4000, std::uint8_t firstByte = 0x45) {
  return hexOf(firstByte, 2) + "00 " + hexOf(totalLength, 4) + " 0001 " + hexOf(flagsWord, 4) +
         " 40 " + hexOf(protocol, 2) + " 0000 c0000201 c0000202 ";
}

// IPv6 from 2001:db8::1 to 2001:db8::2.
inline std::string ipv6(std::uint16_t payloadLength, std::uint8_t nextHeader) {
  return "60000000 " + hexOf(payloadLength, 4) + hexOf(nextHeader, 2) +
         "40 20010db8000000000000000000000001 20010db8000000000000000000000002 ";
}

// A TCP header without options; `dataOffsetWords` goes into the high nibble of byte 12.
inline std::string tcp(std::uint16_t sourcePort, std::uint16_t destinationPort,
                       std::uint32_t sequence, std::uint8_t flags,
                       std::uint8_t dataOffsetWords = 5, std::uint8_t upperFlags = 0) {
  return hexOf(sourcePort, 4) + hexOf(destinationPort, 4) + " " + hexOf(sequence, 8) +
         " 00000000 " + hexOf(static_cast<std::uint8_t>(dataOffsetWords << 4 | upperFlags), 2) +
         hexOf(flags, 2) + " 2000 0000 0000 ";
}

inline std::string udp(std::uint16_t sourcePort, std::uint16_t destinationPort,
                       std::uint16_t length, std::uint16_t checksum = 0x1a2b) {
  return hexOf(sourcePort, 4) + hexOf(destinationPort, 4) + hexOf(length, 4) +
         hexOf(checksum, 4) + " ";
}

// ARP request or reply from 192.0.2.1 asking for 192.0.2.2.
inline std::string arp(std::uint16_t op) {
  return "0001 0800 06 04 " + hexOf(op, 4) + " 020000000001 c0000201 000000000000 c0000202 ";
}

}  // namespace analyzertest
