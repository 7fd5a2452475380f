// Decodes arbitrary comment text in both kinds of section; whatever our encoder writes must
// decode back to the same style and comment.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Vantler/CaptureFiles/TextStyleMarker.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantler;
  const std::string text(reinterpret_cast<const char*>(data), size);
  decodeCommentTextStyle(text, false);
  const auto decoded = decodeCommentTextStyle(text, true);
  const auto stored = encodeCommentWithTextStyle(decoded.comment, decoded.style);
  const auto again = decodeCommentTextStyle(stored, true);
  if (!(again.style == decoded.style) || again.comment != decoded.comment) std::abort();
  return 0;
}
