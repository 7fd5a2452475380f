#pragma once

// The one way the analyzer touches packet bytes: every read tests its bounds and answers
// "absent" (or an empty text) outside the captured bytes, so a hostile length can never index
// past the buffer.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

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

  std::optional<std::uint8_t> readUInt8(std::int64_t offset) const noexcept;
  std::optional<std::uint16_t> readUInt16BigEndian(std::int64_t offset) const noexcept;
  std::optional<std::uint32_t> readUInt32BigEndian(std::int64_t offset) const noexcept;
  std::optional<std::uint32_t> readUInt32LittleEndian(std::int64_t offset) const noexcept;

  // Lower-case hex pairs joined by single spaces, cut at the captured length.
  std::string hexBytes(std::int64_t offset, std::int64_t length) const;
  std::string formatMACAddress(std::int64_t offset) const;
  std::string formatIPv4At(std::int64_t offset) const;
  std::string formatIPv6At(std::int64_t offset) const;

 private:
  std::span<const std::uint8_t> bytes_;
};

// Texts shared by every layer.
std::string formatHex16(std::uint16_t value);      // "0x%04x"
std::string formatHex12(std::uint16_t value);      // "0x%03x"
std::string hexBytesOf(std::span<const std::uint8_t> bytes);
std::string lowerCaseASCII(std::string text);

}  // namespace vantler
