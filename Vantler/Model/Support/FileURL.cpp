/*
 * Converts between absolute filesystem paths and file URL text. fromURLString compares the scheme
 * without regard to case, percent-decodes the rest, and passes the bytes to fromPath, which
 * enforces the absolute, NUL-free rule. urlString percent-encodes every byte outside a fixed set,
 * so '%' itself becomes "%25" and the result decodes back to the same path.
 */
#include "Vantler/Model/Support/FileURL.hpp"

#include "Platform/AsciiText.hpp"

namespace vantler {

namespace {

using netloom::platform::hexDigitValue;

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Letters, digits and the listed punctuation are copied as they are; every other byte, including
// space, '%', '?' and '#', is escaped.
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

std::optional<FileURL> FileURL::fromPath(const std::filesystem::path& path) {
  if (!path.is_absolute()) return std::nullopt;
  // A NUL anywhere, including one decoded from "%00", rejects the path.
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
  // Removing nine characters drops "localhost" and keeps its slash as the path's first character.
  if (text.starts_with("localhost/")) text.remove_prefix(9);
  if (!text.starts_with('/')) return std::nullopt;
  std::string path;
  path.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A literal '?' or '#' would start a query or fragment, so the text is refused rather than
    // kept as part of the path.
    if (c == '?' || c == '#') return std::nullopt;
    if (c != '%') {
      path += c;
      continue;
    }
    // Two characters must follow the '%': "/a%4" fails, while "/a%41" yields "/aA".
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hexDigitValue(text[i + 1]);
    const int lo = hexDigitValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    path += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return fromPath(path);
}

std::string FileURL::urlString() const {
  std::string out = "file://";
  for (const char ch : path.native()) {
    const auto c = static_cast<unsigned char>(ch);
    if (keptInURLPath(c)) {
      out += ch;
    } else {
      out += '%';
      // Writes the high nibble, then the low one, in upper case, so a space (0x20) becomes "%20".
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0x0F];
    }
  }
  return out;
}

}  // namespace vantler
