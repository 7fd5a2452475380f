#pragma once

// Text rules of the command line: UTF-8 validity, Unicode white space trimming, and escaping of
// control characters before text reaches a terminal.

#include <string>
#include <string_view>

namespace netloom::cli {

bool isValidUTF8(std::string_view text);

// `text` without the white space and line breaks at both ends (Unicode White_Space, which
// covers the separators, tab, the line breaks and U+0085). Invalid UTF-8 is left as it is.
std::string_view trimmingWhitespaceAndNewlines(std::string_view text);

// Control characters other than newline and tab (C0, DEL and C1) become \u001b and the like,
// so that text from packets cannot drive the terminal.
std::string escapingControlCharacters(std::string_view text);

}  // namespace netloom::cli
