/*
 * Makes random 16-byte identifiers from getrandom, stamped as version 4, and converts between
 * those bytes and the hyphenated 36-character text. uuidText and uuidFromText undo each other
 * apart from letter case, and isCanonicalUuidText is simply a successful parse.
 */
#include "Platform/Uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

#include "Platform/AsciiText.hpp"

namespace netloom::platform {

UuidBytes makeRandomUuid() {
  UuidBytes bytes{};
  std::size_t filled = 0;
  // getrandom may return fewer bytes than were asked for, so the loop goes on from where it
  // stopped until all 16 are filled; EINTR retries.
  while (filled < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without randomness, identifiers could collide with another process's files.
      throw std::runtime_error("The system random source is unavailable.");
    }
    filled += static_cast<std::size_t>(n);
  }
  // Sets the high nibble of byte 6 to 4 (the version) and the top two bits of byte 8 to 10 (the
  // variant); for example 0xC3 becomes 0x43 and 0xF1 becomes 0xB1.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return bytes;
}

std::string uuidText(const UuidBytes& bytes, UuidLetterCase letters) {
  const char* digits =
      letters == UuidLetterCase::upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 0x0F]);
  }
  return text;
}

std::string makeRandomUuidText() { return uuidText(makeRandomUuid(), UuidLetterCase::lower); }

std::optional<UuidBytes> uuidFromText(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  UuidBytes bytes{};
  std::size_t byte = 0;
  for (std::size_t i = 0; i < text.size();) {
    // Positions 8, 13, 18 and 23 must be hyphens; the other 32 positions are read in pairs, so i +
    // 1 never goes past the 36 characters.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int high = hexDigitValue(text[i]);
    const int low = hexDigitValue(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[byte++] = static_cast<std::uint8_t>(high * 16 + low);
    i += 2;
  }
  return bytes;
}

bool isCanonicalUuidText(std::string_view text) { return uuidFromText(text).has_value(); }

}  // namespace netloom::platform
