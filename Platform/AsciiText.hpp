#pragma once

// ASCII-only text rules, for texts whose form is fixed by a protocol or a file name (UUIDs,
// request identifiers, file extensions, hexadecimal numbers), where Unicode case rules must not
// apply.

#include <string>
#include <string_view>

namespace netloom::platform {

// Only A to Z change.
std::string asciiLowercased(std::string_view text);

// The value of a hexadecimal digit of either case, or -1.
int hexDigitValue(char c);

}  // namespace netloom::platform
