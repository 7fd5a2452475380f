/*
 * Handles UTF-8 text through utf8proc: checking and repairing the encoding, comparing and hashing
 * by NFC form, trimming Unicode whitespace, measuring grapheme prefixes, ASCII case-folded search
 * and lowercasing. validSequenceLength drives validation and repair, and decodeAt lets the
 * scanners read malformed bytes as U+FFFD. Most functions take a byte-wise path for pure ASCII.
 */
#include "Vantler/Model/Support/Text.hpp"

#include <utf8proc.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>

namespace vantler {
namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 with `invalidLength` set to the maximal
// subpart that must become one U+FFFD.
std::size_t validSequenceLength(std::string_view s, std::size_t i, std::size_t& invalidLength) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  invalidLength = 1;
  if (lead < 0x80) return 1;
  std::size_t need = 0;
  // lo and hi bound only the byte after the lead; E0, ED, F0 and F4 narrow them to reject overlong
  // forms, surrogates and scalars above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) break;
    const unsigned char c = byte(i + k);
    const unsigned char low = k == 1 ? lo : 0x80;
    const unsigned char high = k == 1 ? hi : 0xBF;
    if (c < low || c > high) break;
  }
  // A sequence cut short leaves k at the first missing or bad byte, so the bytes before it form
  // one maximal subpart: E2 82 at the end gives 2.
  if (k == need + 1) return need + 1;
  invalidLength = k;
  return 0;
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// Decodes one scalar of valid-or-not UTF-8; an invalid byte reads as U+FFFD of length 1.
char32_t decodeAt(std::string_view s, std::size_t i, std::size_t& length) {
  utf8proc_int32_t cp = 0;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                  static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  // A malformed sequence gives a negative count; only one byte is consumed, so the next is tried
  // afresh.
  if (n <= 0) {
    length = 1;
    return 0xFFFD;
  }
  length = static_cast<std::size_t>(n);
  return static_cast<char32_t>(cp);
}

// The Unicode space separators, TAB, LF, VT, FF, CR, NEL, LINE SEPARATOR, PARAGRAPH SEPARATOR.
bool isWhitespaceOrNewline(char32_t scalar) {
  if (scalar >= 0x09 && scalar <= 0x0D) return true;
  if (scalar == 0x20 || scalar == 0x85 || scalar == 0x2028 || scalar == 0x2029) return true;
  if (scalar < 0xA0) return false;
  return utf8proc_category(static_cast<utf8proc_int32_t>(scalar)) == UTF8PROC_CATEGORY_ZS;
}

}  // namespace

bool isASCII(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool isValidUTF8(std::string_view text) {
  std::size_t invalid = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto n = validSequenceLength(text, i, invalid);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string sanitizedUTF8(std::string_view text) {
  if (isASCII(text) || isValidUTF8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t invalid = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto n = validSequenceLength(text, i, invalid);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skipping the whole subpart makes a truncated sequence one U+FFFD, not one per byte.
      i += invalid;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string nfcForm(std::string_view text) {
  if (isASCII(text)) return std::string(text);
  // Repairs first so utf8proc_map sees valid UTF-8; if it still reports an error, the repaired
  // text comes back unnormalized.
  const std::string valid = sanitizedUTF8(text);
  utf8proc_uint8_t* mapped = nullptr;
  const auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                              static_cast<utf8proc_ssize_t>(valid.size()), &mapped,
                              static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  std::unique_ptr<utf8proc_uint8_t, FreeDeleter> owner(mapped);
  if (n < 0) return valid;
  return std::string(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(n));
}

bool textEquals(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // NFC leaves ASCII unchanged, so two differing ASCII texts can never become equal.
  if (isASCII(a) && isASCII(b)) return false;
  return nfcForm(a) == nfcForm(b);
}

std::size_t textHash(std::string_view text) {
  // std::hash gives the same value for a string_view and a string of equal characters, so texts
  // textEquals calls equal hash alike on either path.
  if (isASCII(text)) return std::hash<std::string_view>{}(text);
  return std::hash<std::string>{}(nfcForm(text));
}

std::string_view trimmed(std::string_view text) {
  // start stays at text.size() until a non-whitespace scalar appears; end follows the last one, so
  // "  ab " gives 2 and 4.
  std::size_t start = text.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    const char32_t scalar = decodeAt(text, i, length);
    if (!isWhitespaceOrNewline(scalar)) {
      if (start == text.size()) start = i;
      end = i + length;
    }
    i += length;
  }
  // Empty or all-whitespace text gives an empty view; invalid bytes read as U+FFFD and are kept.
  if (start == text.size()) return text.substr(0, 0);
  return text.substr(start, end - start);
}

std::size_t graphemePrefixLength(std::string_view text, std::size_t count) {
  if (count == 0) return 0;
  utf8proc_int32_t state = 0;
  char32_t previous = 0;
  std::size_t clusters = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    const char32_t scalar = decodeAt(text, i, length);
    const bool breaks =
        i == 0 || utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(previous),
                                                   static_cast<utf8proc_int32_t>(scalar), &state);
    // Each break starts a cluster, so the offset of break number count is the length of the first
    // count clusters: e, combining acute, x with count 1 gives 3.
    if (breaks) {
      if (clusters == count) return i;
      ++clusters;
    }
    previous = scalar;
    i += length;
  }
  return text.size();
}

// lowerNeedle must already be lowercase; only the text's ASCII letters are folded.
bool containsIgnoringASCIICase(std::string_view text, std::string_view lowerNeedle) {
  const std::size_t length = lowerNeedle.size();
  if (length == 0) return true;
  if (text.size() < length) return false;
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  const auto matchesAt = [&](std::size_t at) {
    for (std::size_t k = 0; k < length; ++k)
      if (lower(text[at + k]) != lowerNeedle[k]) return false;
    return true;
  };
  // Places the needle can start: a 5-byte text and a 2-byte needle give 4.
  const std::size_t starts = text.size() - length + 1;
  std::size_t at = 0;
#if defined(__SSE2__)
  // Sixteen places at a time, keeping those whose byte could begin the needle: every packet's
  // info text is searched, and few of its bytes qualify.
  const char first = lowerNeedle.front();
  // OR with 0x20 lowers an uppercase letter onto a lowercase first byte; other bytes it maps there
  // fail matchesAt. A non-letter is compared exactly.
  const __m128i fold = _mm_set1_epi8(first >= 'a' && first <= 'z' ? 0x20 : 0);
  const __m128i wanted = _mm_set1_epi8(first);
  // Every lane is then a real start, and since starts is at most text.size() the 16-byte load
  // stays inside the text.
  for (; at + 16 <= starts; at += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
    auto candidates = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(bytes, fold), wanted)));
    for (; candidates != 0; candidates &= candidates - 1)
      if (matchesAt(at + static_cast<std::size_t>(std::countr_zero(candidates)))) return true;
  }
#endif
  for (; at < starts; ++at)
    if (matchesAt(at)) return true;
  return false;
}

std::string lowercased(std::string_view text) {
  if (isASCII(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  std::string out;
  out.reserve(text.size());
  // Each scalar is lowered alone and re-encoded; four bytes hold any encoded scalar, and invalid
  // bytes become U+FFFD.
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    const char32_t scalar = decodeAt(text, i, length);
    const auto lower = utf8proc_tolower(static_cast<utf8proc_int32_t>(scalar));
    utf8proc_uint8_t buffer[4];
    const auto n = utf8proc_encode_char(lower, buffer);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
    i += length;
  }
  return out;
}

}  // namespace vantler
