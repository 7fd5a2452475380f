#include "netloom-mcp/NetloomMCPJsonLimits.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace netloom::mcp {

bool nestingExceeds(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return false;
}

std::expected<nlohmann::json, std::string> parseBoundedJson(std::string_view text) {
  if (text.size() > kMaxMessageBytes) {
    return std::unexpected(
        fmt::format("The message is larger than {} bytes.", kMaxMessageBytes));
  }
  if (nestingExceeds(text, kMaxJsonDepth)) {
    return std::unexpected(
        fmt::format("The message nests deeper than {} levels.", kMaxJsonDepth));
  }
  auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return std::unexpected(std::string("The message is not valid JSON."));
  return json;
}

}  // namespace netloom::mcp
