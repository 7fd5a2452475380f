// One line of standard input through the incoming rewrite and the JSON-RPC server, with a
// bridge stand-in that echoes the call, so tools/call rendering runs too.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "netloom-mcp/NetloomMCPCompatibilityTransport.hpp"
#include "netloom-mcp/NetloomMCPStartup.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace netloom::mcp;
  static const auto server = [] {
    auto made = makeServer(std::nullopt);
    registerHandlers(*made, [](std::string_view command, const nlohmann::json* arguments)
                                -> std::expected<NetloomMCPValueMap, NetloomMCPBridgeClientError> {
      NetloomMCPValueMap data{{"command", NetloomMCPValue(std::string(command))}};
      if (arguments) data.emplace("params", bridgeValue(*arguments));
      return data;
    });
    return made;
  }();
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto rewritten = rewriteIncomingMessage(line);
  (void)server->handleMessage(rewritten ? std::string_view(*rewritten) : line);
  return 0;
}
