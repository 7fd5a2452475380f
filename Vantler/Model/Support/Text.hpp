#pragma once

// Text rules shared by every record: Unicode canonical equivalence (NFC), the white-space and
// line-break trim set, user-perceived characters (extended grapheme clusters) and the repair of
// invalid UTF-8 that may come from packets.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vantler {

bool isASCII(std::string_view text);
bool isValidUTF8(std::string_view text);

// Each maximal invalid subsequence becomes U+FFFD; valid text is returned unchanged.
std::string sanitizedUTF8(std::string_view text);

// NFC form of the text after UTF-8 repair.
std::string nfcForm(std::string_view text);

// Canonical equivalence; hashing agrees with it.
bool textEquals(std::string_view a, std::string_view b);
std::size_t textHash(std::string_view text);

// The text without leading and trailing white space and line breaks (the Unicode space
// separators, TAB, LF, VT, FF, CR, NEL, LINE SEPARATOR, PARAGRAPH SEPARATOR); a view into `text`.
std::string_view trimmed(std::string_view text);

// Byte length of the first `count` extended grapheme clusters of `text`.
std::size_t graphemePrefixLength(std::string_view text, std::size_t count);

// Unicode lower-casing, scalar by scalar.
std::string lowercased(std::string_view text);

// Whether `text` holds `lowerNeedle` when its ASCII letters are lowered; nothing is copied.
bool containsIgnoringASCIICase(std::string_view text, std::string_view lowerNeedle);

}  // namespace vantler
