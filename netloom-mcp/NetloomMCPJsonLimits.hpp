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
inline constexpr std::size_t kMaxBatchEntries = 256;

// What one parse may cost. Small values take the parsed tree many times their text (a "0,"
// becomes a 16-byte value in a vector that may be twice too large), so the tree is costed
// before it is built.
struct NetloomMCPJsonBudget {
  // The tree may take this many times the text's size, on top of a fixed allowance.
  std::size_t memoryFactor = 8;
  // A top-level array may hold this many entries; 0: any number.
  std::size_t maxTopLevelEntries = 0;
};
// A message from the client: a batch holds at most kMaxBatchEntries messages.
inline constexpr NetloomMCPJsonBudget kMessageBudget{8, kMaxBatchEntries};
// A bridge reply: the application's data may hold long lists of small values.
inline constexpr NetloomMCPJsonBudget kBridgeReplyBudget{16, 0};

struct NetloomMCPJsonRefusal {
  // The text is valid JSON, but its top-level array has too many entries.
  bool tooManyEntries = false;
  // A sentence for the peer.
  std::string message;
};

// True when arrays and objects nest deeper than `limit` (strings are skipped).
bool nestingExceeds(std::string_view text, std::size_t limit);

// Parses one JSON text within the size, depth and memory bounds.
std::expected<nlohmann::json, NetloomMCPJsonRefusal> parseBoundedJson(
    std::string_view text, const NetloomMCPJsonBudget& budget);

}  // namespace netloom::mcp
