#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "Vantler/Model/Date.hpp"
#include "Vantler/Model/FileURL.hpp"
#include "Vantler/Model/UUID.hpp"

namespace vantler {

// Converts the clock's time since its epoch to double seconds, keeping the fractional part.
Date Date::now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return Date{std::chrono::duration<double>(since).count()};
}

// Loops because getrandom may return fewer bytes than requested, or fail with EINTR and need a
// retry. Any other failure throws std::runtime_error.
UUID UUID::random() {
  UUID u;
  std::size_t filled = 0;
  while (filled < u.bytes.size()) {
    const auto n = getrandom(u.bytes.data() + filled, u.bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");
    }
    filled += static_cast<std::size_t>(n);
  }
  // Sets the version nibble to 4 and the top two variant bits to 10, the bit layout of a random
  // version 4 UUID.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

bool keptInURLPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '/': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case ':': case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

// Accepts only the 36-character 8-4-4-4-12 form; each hex pair fills the next of 16 bytes, so "0a"
// gives 10. Both letter cases are accepted. Braces or any other length fail.
std::optional<UUID> UUID::fromString(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  UUID u;
  std::size_t byte = 0;
  for (std::size_t i = 0; i < text.size();) {
    // The fixed hyphen positions keep the pairs aligned, so text[i + 1] never runs past the end.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int hi = hexValue(text[i]);
    const int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[byte++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return u;
}

std::string UUID::uuidString() const {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHexDigits[bytes[i] >> 4];
    out += kHexDigits[bytes[i] & 0x0F];
  }
  return out;
}

// Rejects relative paths and any embedded NUL, so a decoded "%00" in a URL also fails here.
std::optional<FileURL> FileURL::fromPath(const std::filesystem::path& path) {
  if (!path.is_absolute()) return std::nullopt;
  if (path.native().find('\0') != std::string::npos) return std::nullopt;
  return FileURL{path};
}

std::optional<FileURL> FileURL::fromURLString(std::string_view text) {
  constexpr std::string_view scheme = "file://";
  if (text.size() < scheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] + 32) : text[i];
    if (c != scheme[i]) return std::nullopt;
  }
  text.remove_prefix(scheme.size());
  // Removing nine characters keeps the slash after "localhost" as the start of the path.
  if (text.starts_with("localhost/")) text.remove_prefix(9);
  if (!text.starts_with('/')) return std::nullopt;
  std::string path;
  path.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '?' || c == '#') return std::nullopt;
    if (c != '%') {
      path += c;
      continue;
    }
    // Two characters must follow '%', so a trailing "%4" fails instead of being copied as literal
    // text.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hexValue(text[i + 1]);
    const int lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    path += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return fromPath(path);
}

// Writes no host and percent-encodes, in uppercase hex, every byte outside the kept set; a space
// becomes %20. The kept set contains no '%', '?' or '#', so fromURLString reads the result back to
// the same path.
std::string FileURL::urlString() const {
  std::string out = "file://";
  for (const char ch : path.native()) {
    const auto c = static_cast<unsigned char>(ch);
    if (keptInURLPath(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0x0F];
    }
  }
  return out;
}

}  // namespace vantler
