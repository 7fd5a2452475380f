#pragma once

// The process entry of netloom-mcp: server identity, handlers, transports, exit status.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "netloom-mcp/NetloomMCPServer.hpp"
#include "netloom-mcp/NetloomMCPToolHandlers.hpp"

namespace netloom::mcp {

extern const char* const kServerInstructions;

// The version string that the build gives, or "1.0.0" when it gives none.
std::string serverVersion(std::optional<std::string_view> bundleVersion);

std::unique_ptr<NetloomMCPServer> makeServer(std::optional<std::string_view> bundleVersion);
// Registers tools/list and tools/call; the bridge is callBridge in the program.
void registerHandlers(NetloomMCPServer& server, NetloomMCPBridgeCaller bridge);

// Serves standard input and output; returns the exit status.
int runServerMain();

}  // namespace netloom::mcp
