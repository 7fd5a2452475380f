#pragma once

// The one way the analyzer touches packet bytes: every read tests its bounds and answers
// "absent" (or an empty text) outside the captured bytes, so a hostile length can never index
// past the buffer.

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vantler {

class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

  std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
  std::int64_t size() const noexcept { return static_cast<std::int64_t>(bytes_.size()); }

  // Whether [offset, offset + length) lies wholly inside the captured bytes.
  bool contains(std::int64_t offset, std::int64_t length) const noexcept {
    return offset >= 0 && length >= 0 && offset <= size() && length <= size() - offset;
  }

  // The captured part of [offset, offset + length); empty when nothing of it is captured.
  std::span<const std::uint8_t> capturedSlice(std::int64_t offset, std::int64_t length) const noexcept;

  // Inline: every layer reads its header fields through these.
  std::optional<std::uint8_t> readUInt8(std::int64_t offset) const noexcept {
    if (!contains(offset, 1)) return std::nullopt;
    return bytes_[static_cast<std::size_t>(offset)];
  }
  std::optional<std::uint16_t> readUInt16BigEndian(std::int64_t offset) const noexcept {
    if (!contains(offset, 2)) return std::nullopt;
    return loadBigEndian<std::uint16_t>(bytes_.data() + offset);
  }
  std::optional<std::uint32_t> readUInt32BigEndian(std::int64_t offset) const noexcept {
    if (!contains(offset, 4)) return std::nullopt;
    return loadBigEndian<std::uint32_t>(bytes_.data() + offset);
  }
  std::optional<std::uint32_t> readUInt32LittleEndian(std::int64_t offset) const noexcept {
    if (!contains(offset, 4)) return std::nullopt;
    return std::byteswap(loadBigEndian<std::uint32_t>(bytes_.data() + offset));
  }

  // Lower-case hex pairs joined by single spaces, cut at the captured length.
  std::string hexBytes(std::int64_t offset, std::int64_t length) const;
  std::string formatMACAddress(std::int64_t offset) const;
  std::string formatIPv4At(std::int64_t offset) const;
  std::string formatIPv6At(std::int64_t offset) const;

 private:
  // Copies the bytes out: no pointer casts on unaligned packet data.
  template <typename T>
  static T loadBigEndian(const std::uint8_t* at) noexcept {
    T value;
    std::memcpy(&value, at, sizeof value);
    if constexpr (std::endian::native == std::endian::little) value = std::byteswap(value);
    return value;
  }

  std::span<const std::uint8_t> bytes_;
};

// The compressed lower-case text of an IPv6 address, as the C library's inet_ntop writes it
// (embedded IPv4 for IPv4-compatible and -mapped addresses), without its formatted-output cost.
std::string formatIPv6Address(std::span<const std::uint8_t, 16> address);

// Texts shared by every layer.
std::string formatHex16(std::uint16_t value);      // "0x%04x"
std::string formatHex12(std::uint16_t value);      // "0x%03x"
std::string hexBytesOf(std::span<const std::uint8_t> bytes);
// Dotted decimal of the four bytes at `address` into `out` (room for 15 characters); returns
// the text's length. The caller has checked that the bytes are captured.
std::size_t formatIPv4Text(char* out, const std::uint8_t* address) noexcept;
// "<from> -> <to>", made with at most one allocation: every packet row has one or two.
std::string arrowText(std::string_view from, std::string_view to);
// The same for a pair of ports in decimal.
std::string portsText(std::uint16_t source, std::uint16_t destination);

}  // namespace vantler
