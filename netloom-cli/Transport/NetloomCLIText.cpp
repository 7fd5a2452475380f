/*
 * Provides UTF-8 helpers for command-line text. decodeAt reads one strictly well-formed sequence,
 * and every other function steps through text with it. isValidUTF8 needs every sequence to decode.
 * Trimming and escaping instead treat a byte that does not decode as a single unit, so malformed
 * input never stops them.
 */
#include "netloom-cli/Transport/NetloomCLIText.hpp"

#include <cstdint>
#include <optional>

#include <fmt/format.h>

namespace netloom::cli {

namespace {

// A decoded scalar value and the number of bytes it used, from 1 to 4.
struct Decoded {
  char32_t codePoint;
  std::size_t length;
};

// One well-formed UTF-8 sequence (no overlongs, no surrogates, at most U+10FFFF).
std::optional<Decoded> decodeAt(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(at);
  // ASCII bytes decode to themselves in one byte.
  if (lead < 0x80) return Decoded{lead, 1};
  std::size_t length;
  char32_t value;
  char32_t minimum;
  // The lead byte sets the length and the smallest value that length may encode. Continuation
  // bytes (10xxxxxx) and bytes F8 to FF match no pattern and fail.
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the text fails instead of reading past it.
  if (at + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  // Example rejections: C0 80 decodes to 0, below the two-byte minimum 0x80, so it is overlong. ED
  // A0 80 decodes to 0xD800, a surrogate. F4 90 80 80 decodes to 0x110000, above the limit.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return Decoded{value, length};
}

// Tab to carriage return, space, NEL, NBSP and the other Unicode space characters, so trimming
// also removes non-ASCII spaces.
bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// C0 controls, DEL and the C1 range 0x80 to 0x9F.
bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

// Empty text is valid, and one bad sequence anywhere makes the whole text invalid.
bool isValidUTF8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto decoded = decodeAt(text, at);
    if (!decoded) return false;
    at += decoded->length;
  }
  return true;
}

// The leading pass stops at the first non-whitespace or undecodable byte. The trailing pass
// records where the last content ended and counts an undecodable byte as one byte of content, so
// bad bytes are never trimmed. Example: "  a" followed by U+00A0 gives "a". The result views the
// input, which must outlive it.
std::string_view trimmingWhitespaceAndNewlines(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto decoded = decodeAt(text, begin);
    if (!decoded || !isWhiteSpace(decoded->codePoint)) break;
    begin += decoded->length;
  }
  std::size_t end = begin;
  std::size_t contentEnd = begin;
  while (end < text.size()) {
    const auto decoded = decodeAt(text, end);
    const std::size_t length = decoded ? decoded->length : 1;
    end += length;
    if (!decoded || !isWhiteSpace(decoded->codePoint)) contentEnd = end;
  }
  return text.substr(begin, contentEnd - begin);
}

std::string escapingControlCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto decoded = decodeAt(text, at);
    if (!decoded) {
      // One replacement per bad byte, so three bad bytes in a row give three replacement
      // characters.
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not UTF-8
      ++at;
      continue;
    }
    const char32_t c = decoded->codePoint;
    if (isControl(c) && c != '\n' && c != '\t') {
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(c));
    } else {
      out.append(text.substr(at, decoded->length));
    }
    at += decoded->length;
  }
  return out;
}

}  // namespace netloom::cli
