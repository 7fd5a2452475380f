/*
 * A bounds-checked byte comparison, and a UTF-8 check that returns the bytes as text.
 */
#include "Vantler/CaptureFiles/CaptureBytes.hpp"

#include "Vantler/Model/Support/Text.hpp"

namespace vantler {

bool bytesEqual(CaptureBytes data, std::size_t offset, std::span<const std::uint8_t> expected) noexcept {
  // A range that runs past the end is unequal and is never read.
  return hasBytes(data, offset, expected.size()) &&
         std::memcmp(data.data() + offset, expected.data(), expected.size()) == 0;
}

std::optional<std::string> utf8Text(CaptureBytes bytes) {
  std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!isValidUTF8(text)) return std::nullopt;
  return text;
}

}  // namespace vantler
