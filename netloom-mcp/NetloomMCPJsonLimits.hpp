#pragma once

// Bounds on JSON that comes from outside (standard input, bridge replies), so that a hostile
// or broken peer cannot exhaust memory or the stack.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace netloom::mcp {

inline constexpr std::size_t kMaxMessageBytes = 32u * 1024u * 1024u;
inline constexpr std::size_t kMaxJsonDepth = 512;

// True when arrays and objects nest deeper than `limit` (strings are skipped).
bool nestingExceeds(std::string_view text, std::size_t limit);

// Parses one JSON text within both bounds; the error is a sentence for the peer.
std::expected<nlohmann::json, std::string> parseBoundedJson(std::string_view text);

}  // namespace netloom::mcp
