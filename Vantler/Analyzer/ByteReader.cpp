/*
 * Implements ByteReader's bounds-checked reads and text formats, and the text helpers the layers
 * share. Two compile-time tables do most of the work: one holds "xx " for each byte value and
 * serves hex dumps and IPv6 digits; the other holds each byte's decimal text with its length and
 * serves every IPv4 form. The formatters write into stack buffers and build the string once at the
 * end.
 */
#include "Vantler/Analyzer/ByteReader.hpp"

#include <bit>
#include <charconv>
#include <cstring>

namespace vantler {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// "xx " for every byte value, so each byte is one 3-byte copy.
struct HexTable {
  // Each entry is three characters with no terminator.
  char text[256][3];
  constexpr HexTable() : text{} {
    for (int i = 0; i < 256; ++i) {
      text[i][0] = kHexDigits[i >> 4];
      text[i][1] = kHexDigits[i & 0x0F];
      text[i][2] = ' ';
    }
  }
};
constexpr HexTable kHexTable;

void appendHexPairs(std::string& out, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  const std::size_t start = out.size();
  // Room for a trailing space after the last pair; it is cut off below.
  out.resize(start + bytes.size() * 3);
  char* p = out.data() + start;
  for (const std::uint8_t byte : bytes) {
    std::memcpy(p, kHexTable.text[byte], 3);
    p += 3;
  }
  out.pop_back();
}

// "0" to "255" with their lengths: an address text is four table copies.
struct DecimalByteTable {
  // Up to three digits, with the digit count in slot 3: 7 is "7" with count 1, 42 is "42" with
  // count 2, 200 is "200" with count 3.
  char text[256][4];
  constexpr DecimalByteTable() : text{} {
    for (int i = 0; i < 256; ++i) {
      int n = 0;
      if (i >= 100) text[i][n++] = static_cast<char>('0' + i / 100);
      if (i >= 10) text[i][n++] = static_cast<char>('0' + i / 10 % 10);
      text[i][n++] = static_cast<char>('0' + i % 10);
      text[i][3] = static_cast<char>(n);
    }
  }
};

constexpr DecimalByteTable kDecimalBytes;

// Dotted decimal of four bytes at `out` (at most 15 characters); returns the end.
char* appendIPv4Text(char* out, const std::uint8_t* address) {
  for (int i = 0; i < 4; ++i) {
    if (i != 0) *out++ = '.';
    const char* entry = kDecimalBytes.text[address[i]];
    // Always copies 3 bytes but moves on only by the digit count, so the next character overwrites
    // the spare bytes; a buffer needs room for them past the text's end.
    std::memcpy(out, entry, 3);
    out += entry[3];
  }
  return out;
}

}  // namespace

std::span<const std::uint8_t> ByteReader::capturedSlice(std::int64_t offset,
                                                        std::int64_t length) const noexcept {
  // Negative offsets, offsets at or past the end, and lengths of zero or less all give an empty
  // span; otherwise the length is cut to what is captured, so size 100, offset 90 and length 20
  // give 10 bytes.
  if (offset < 0 || length <= 0 || offset >= size()) return {};
  const std::int64_t available = size() - offset;
  const std::int64_t count = length < available ? length : available;
  return bytes_.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(count));
}

std::string ByteReader::hexBytes(std::int64_t offset, std::int64_t length) const {
  return hexBytesOf(capturedSlice(offset, length));
}

std::string ByteReader::formatMACAddress(std::int64_t offset) const {
  if (!contains(offset, 6)) return {};
  // Starts as 17 colons; each byte's two digits overwrite positions 3i and 3i+1, which leaves
  // colons at 2, 5, 8, 11 and 14.
  std::string text(17, ':');
  const std::uint8_t* at = bytes_.data() + offset;
  for (int i = 0; i < 6; ++i) {
    text[static_cast<std::size_t>(i * 3)] = kHexDigits[at[i] >> 4];
    text[static_cast<std::size_t>(i * 3 + 1)] = kHexDigits[at[i] & 0x0F];
  }
  return text;
}

std::string ByteReader::formatIPv4At(std::int64_t offset) const {
  if (!contains(offset, 4)) return {};
  char buffer[16];
  return std::string(buffer, appendIPv4Text(buffer, bytes_.data() + offset));
}

std::string ByteReader::formatIPv6At(std::int64_t offset) const {
  if (!contains(offset, 16)) return {};
  return formatIPv6Address(bytes_.subspan(static_cast<std::size_t>(offset)).first<16>());
}

std::string formatIPv6Address(std::span<const std::uint8_t, 16> address) {
  std::uint16_t words[8];
  // Builds eight big-endian 16-bit words from the address's 16 bytes.
  for (int i = 0; i < 8; ++i) words[i] = static_cast<std::uint16_t>(address[2 * i] << 8 | address[2 * i + 1]);
  // The longest run of at least two zero words (the first of equal runs) becomes "::".
  int bestBase = -1, bestLength = 0;
  for (int i = 0; i < 8;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    int end = i;
    while (end < 8 && words[end] == 0) ++end;
    // Only a strictly longer run replaces the best one, so of two equal runs the first wins.
    if (end - i > bestLength) bestBase = i, bestLength = end - i;
    i = end;
  }
  // A single zero word is written as "0", not as "::".
  if (bestLength < 2) bestBase = -1;

  char buffer[48];
  char* p = buffer;
  for (int i = 0; i < 8; ++i) {
    if (bestBase != -1 && i >= bestBase && i < bestBase + bestLength) {
      // The whole run writes one colon, and the separator before the next word makes it "::";
      // 2001:db8:0:0:0:0:0:1 has a run at base 2 of length 5 and becomes "2001:db8::1".
      if (i == bestBase) *p++ = ':';
      continue;
    }
    if (i != 0) *p++ = ':';
    // With the run at the start, the last two words are written as dotted IPv4: a run of 6 gives
    // ::a.b.c.d, and a run of 5 followed by ffff gives ::ffff:a.b.c.d.
    if (i == 6 && bestBase == 0 && (bestLength == 6 || (bestLength == 5 && words[5] == 0xFFFF))) {
      return std::string(buffer, appendIPv4Text(p, address.data() + 12));
    }
    // Four hex digits from the pair table, then the leading zeros dropped (one digit stays).
    const std::uint16_t w = words[i];
    char digits[8] = {};  // the 4-byte copy below reads past the digits
    std::memcpy(digits, kHexTable.text[w >> 8], 2);
    std::memcpy(digits + 2, kHexTable.text[w & 0xFF], 2);
    // countl_zero of the 16-bit word divided by 4 gives the number of leading zero hex digits;
    // 0x0db8 has 4 leading zero bits, so one digit is skipped and "db8" is written, while zero
    // keeps a single "0".
    const int leadingZeros = w == 0 ? 3 : std::countl_zero(w) / 4;
    std::memcpy(p, digits + leadingZeros, 4);  // the buffer has room for the spare bytes
    p += 4 - leadingZeros;
  }
  // A run that reaches the last word needs a second colon, so fe80 followed by seven zero words
  // becomes "fe80::".
  if (bestBase != -1 && bestBase + bestLength == 8) *p++ = ':';
  return std::string(buffer, p);
}

std::string formatHex16(std::uint16_t value) {
  std::string text = "0x0000";
  // Fills the digit slots from the right, so 0x1a2 gives "0x01a2".
  for (int i = 0; i < 4; ++i) text[static_cast<std::size_t>(5 - i)] = kHexDigits[(value >> (4 * i)) & 0x0F];
  return text;
}

std::string formatHex12(std::uint16_t value) {
  std::string text = "0x000";
  // Only the low 12 bits are written, so 0x1a2 gives "0x1a2" and any bits above them are dropped.
  for (int i = 0; i < 3; ++i) text[static_cast<std::size_t>(4 - i)] = kHexDigits[(value >> (4 * i)) & 0x0F];
  return text;
}

std::string hexBytesOf(std::span<const std::uint8_t> bytes) {
  std::string text;
  appendHexPairs(text, bytes);
  return text;
}

std::size_t formatIPv4Text(char* out, const std::uint8_t* address) noexcept {
  return static_cast<std::size_t>(appendIPv4Text(out, address) - out);
}

std::string arrowText(std::string_view from, std::string_view to) {
  std::string text;
  text.reserve(from.size() + 4 + to.size());
  text.append(from).append(" -> ").append(to);
  return text;
}

std::string portsText(std::uint16_t source, std::uint16_t destination) {
  char buffer[16];
  // A uint16 has at most five decimal digits, so both bounded to_chars calls and the four-byte
  // arrow fit within 14 of the 16 bytes.
  char* p = std::to_chars(buffer, buffer + 5, source).ptr;
  std::memcpy(p, " -> ", 4);
  p = std::to_chars(p + 4, p + 9, destination).ptr;
  return std::string(buffer, p);
}

}  // namespace vantler
