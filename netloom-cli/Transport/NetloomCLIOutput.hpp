#pragma once

// Writing a response to the terminal as JSON (sorted keys, compact or pretty) or as text.

#include <array>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "netloom-cli/Transport/NetloomCLIMessages.hpp"

namespace netloom::cli {

enum class NetloomCLIOutputFormat { json, text };

inline constexpr std::array<std::pair<NetloomCLIOutputFormat, std::string_view>, 2> netloomCLIOutputFormatNames{{
    {NetloomCLIOutputFormat::json, "json"},
    {NetloomCLIOutputFormat::text, "text"},
}};

// One response and a newline.
void printResponse(const NetloomCLIResponse& response, NetloomCLIOutputFormat format, bool pretty,
                   std::ostream& stream);

// "key: value" lines in key order, without a final newline.
std::string renderTextFields(const NetloomCLIParams& fields);

// The shortest text that reads back as the same number; integral values keep ".0".
std::string renderDouble(double value);

}  // namespace netloom::cli
