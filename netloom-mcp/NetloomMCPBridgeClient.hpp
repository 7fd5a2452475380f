#pragma once

// Carries one tool call to the application over HTTP on the loopback interface.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "netloom-mcp/NetloomMCPBridgeClientError.hpp"
#include "netloom-mcp/NetloomMCPValue.hpp"

namespace netloom::mcp {

struct NetloomMCPBridgeOptions {
  // Absent: the location that handshakeFileURL() names.
  std::optional<std::filesystem::path> handshakePath;
  // Without progress for this long, the exchange fails.
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
};

// `arguments` is the tool call's argument object, or null when the call had none. Reads the
// handshake afresh, posts once (no retry, redirect, proxy or cache) and returns the reply's data.
std::expected<NetloomMCPValueMap, NetloomMCPBridgeClientError> callBridge(
    std::string_view command, const nlohmann::json* arguments,
    const NetloomMCPBridgeOptions& options = {});

// The interpretation of an answer, apart from the exchange, so that it can be fuzzed.
std::expected<NetloomMCPValueMap, NetloomMCPBridgeClientError> interpretBridgeReply(
    int status, std::string_view body);

}  // namespace netloom::mcp
