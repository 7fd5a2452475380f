#pragma once

// Base64 with the standard alphabet and padding.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace netloom::platform {

std::string base64Encoded(std::span<const std::uint8_t> bytes);

// Strict: groups of four, padding only at the end, unused bits zero.
std::optional<std::vector<std::uint8_t>> base64Decoded(std::string_view text);

}  // namespace netloom::platform
