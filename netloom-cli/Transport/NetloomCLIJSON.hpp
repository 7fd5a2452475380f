#pragma once

// nlohmann conversions of the CLI records; included by Transport sources only, so that the
// heavy JSON header stays out of the public ones.

#include <expected>
#include <string_view>

#include <nlohmann/json.hpp>

#include "netloom-cli/Transport/NetloomCLIMessages.hpp"

namespace netloom::cli {

// Deeper documents are refused before parsing: the readers recurse.
inline constexpr int largestNetloomCLINesting = 512;

nlohmann::json netloomCLIValueToJSON(const NetloomCLIValue& value);
nlohmann::json netloomCLIParamsToJSON(const NetloomCLIParams& params);
nlohmann::json netloomCLIResponseToJSON(const NetloomCLIResponse& response);

// Parses text as JSON within the nesting limit.
std::expected<nlohmann::json, NetloomCLIDecodeError> parseNetloomCLIJSON(std::string_view text);

// Compact or pretty (two spaces); invalid UTF-8 is replaced rather than thrown on.
std::string dumpNetloomCLIJSON(const nlohmann::json& json, bool pretty);

}  // namespace netloom::cli
