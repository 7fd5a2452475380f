/*
 * Byte-wise ASCII helpers: case folding that touches only A to Z, and reading a single hex digit.
 * Any other byte, including UTF-8 bytes, is left unchanged.
 */
#include "Platform/AsciiText.hpp"

namespace netloom::platform {

std::string asciiLowercased(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // For example 'g' or ' '.
  return -1;
}

}  // namespace netloom::platform
