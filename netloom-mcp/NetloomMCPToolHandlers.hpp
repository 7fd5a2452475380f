#pragma once

// The tools/list and tools/call handlers: the catalogue, and each call forwarded to the
// application with its answer rendered as a tool result.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "netloom-mcp/NetloomMCPBridgeClientError.hpp"
#include "netloom-mcp/NetloomMCPValue.hpp"

namespace netloom::mcp {

// Carries one call to the application (callBridge in the program; a stand-in in tests).
using NetloomMCPBridgeCaller = std::function<std::expected<NetloomMCPValueMap,
                                                           NetloomMCPBridgeClientError>(
    std::string_view command, const nlohmann::json* arguments)>;

inline constexpr const char* kUnknownToolText = "Unknown Netloom tool.";
inline constexpr const char* kUnformattableResultText =
    "Netloom returned a result that could not be formatted as JSON.";

nlohmann::json listToolsHandler(const nlohmann::json& params);
// `arguments` is null when the call had none. Never fails: failures are error results.
nlohmann::json callToolHandler(std::string_view name, const nlohmann::json* arguments,
                               const NetloomMCPBridgeCaller& bridge);

// The most pretty text a tool result may carry: several times what a reply may hold, since
// indentation adds to every line.
inline constexpr std::size_t kMaxRenderedBytes = 256u * 1024u * 1024u;

// Pretty JSON text with sorted keys and unescaped "/", or the formatting failure text (also
// when the text would pass kMaxRenderedBytes).
std::string renderBridgeData(const NetloomMCPValueMap& data);
nlohmann::json makeToolResult(const NetloomMCPValueMap& data);
nlohmann::json makeToolErrorResult(std::string text);

}  // namespace netloom::mcp
