#pragma once

// Bounds-checked loads from capture-file bytes, in either byte order, and little-endian
// appends for the writers. Every read of outside bytes in this folder goes through here.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Vantler/Model/Support/SharedBytes.hpp"

namespace vantler {

using CaptureBytes = std::span<const std::uint8_t>;

// True when `count` bytes are there from `offset`, without overflowing.
constexpr bool hasBytes(CaptureBytes data, std::size_t offset, std::size_t count) noexcept {
  return offset <= data.size() && data.size() - offset >= count;
}

template <typename T>
std::optional<T> loadUnsigned(CaptureBytes data, std::size_t offset, bool littleEndian) noexcept {
  if (!hasBytes(data, offset, sizeof(T))) return std::nullopt;
  T value;
  std::memcpy(&value, data.data() + offset, sizeof(T));
  const bool hostLittle = std::endian::native == std::endian::little;
  if (hostLittle != littleEndian) value = std::byteswap(value);
  return value;
}

inline std::optional<std::uint16_t> loadUInt16(CaptureBytes d, std::size_t o, bool le) noexcept {
  return loadUnsigned<std::uint16_t>(d, o, le);
}
inline std::optional<std::uint32_t> loadUInt32(CaptureBytes d, std::size_t o, bool le) noexcept {
  return loadUnsigned<std::uint32_t>(d, o, le);
}
inline std::optional<std::uint64_t> loadUInt64(CaptureBytes d, std::size_t o, bool le) noexcept {
  return loadUnsigned<std::uint64_t>(d, o, le);
}

// True when the bytes at `offset` equal `expected`.
bool bytesEqual(CaptureBytes data, std::size_t offset, std::span<const std::uint8_t> expected) noexcept;

// The text of `bytes` when they are valid UTF-8.
std::optional<std::string> utf8Text(CaptureBytes bytes);

// A packet's bytes: a slice of `data` when `owner` keeps it alive, else a copy.
inline SharedBytes packetBytes(const std::shared_ptr<const void>& owner, CaptureBytes bytes) {
  return owner ? SharedBytes::slice(owner, bytes) : SharedBytes(bytes.data(), bytes.size());
}

// Little-endian appends; everything the system writes is little-endian.
template <typename T>
void appendLittleEndian(std::vector<std::uint8_t>& out, T value) {
  if constexpr (std::endian::native != std::endian::little) value = std::byteswap(value);
  const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
  out.insert(out.end(), p, p + sizeof(T));
}

inline void appendBytes(std::vector<std::uint8_t>& out, CaptureBytes bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

inline CaptureBytes textBytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Zero fill that brings `length` up to a multiple of four.
constexpr std::size_t paddingToFour(std::uint64_t length) noexcept {
  return static_cast<std::size_t>((4 - length % 4) % 4);
}

}  // namespace vantler
