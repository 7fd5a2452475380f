#pragma once

// A 16-byte identifier; its text form is upper-case hexadecimal in 8-4-4-4-12 groups.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vantler {

struct UUID {
  std::array<std::uint8_t, 16> bytes{};

  // A random (version 4) identifier.
  static UUID random();
  // Accepts either letter case; nothing else around the 36 characters.
  static std::optional<UUID> fromString(std::string_view text);
  std::string uuidString() const;

  friend bool operator==(const UUID&, const UUID&) = default;
  friend auto operator<=>(const UUID&, const UUID&) = default;
};

}  // namespace vantler

template <>
struct std::hash<vantler::UUID> {
  std::size_t operator()(const vantler::UUID& u) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(u.bytes.data()), u.bytes.size()));
  }
};
