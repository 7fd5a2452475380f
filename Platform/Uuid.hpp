#pragma once

// Random identifiers and the canonical 36-character UUID text form: hexadecimal digits in groups
// of 8, 4, 4, 4 and 12 joined by hyphens.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace netloom::platform {

using UuidBytes = std::array<std::uint8_t, 16>;

enum class UuidLetterCase { lower, upper };

// A fresh version 4 UUID from the kernel's random source.
UuidBytes makeRandomUuid();

std::string uuidText(const UuidBytes& bytes, UuidLetterCase letters);

// A fresh version 4 UUID in lower case.
std::string makeRandomUuidText();

// The UUID that `text` holds in its canonical form, with digits of either case; nothing else
// may stand around the 36 characters.
std::optional<UuidBytes> uuidFromText(std::string_view text);

bool isCanonicalUuidText(std::string_view text);

}  // namespace netloom::platform
