#pragma once

// Random identifiers in the canonical 36-character UUID text form.

#include <string>
#include <string_view>

namespace netloom::platform {

// A fresh version 4 UUID in lower case, from the kernel's random source.
std::string makeRandomUuidText();

// Whether `text` is a UUID in its canonical form: 36 characters, hexadecimal digits of either
// case in groups of 8, 4, 4, 4 and 12 joined by hyphens.
bool isCanonicalUuidText(std::string_view text);

std::string asciiLowercased(std::string_view text);

}  // namespace netloom::platform
