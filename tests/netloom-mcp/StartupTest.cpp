/*
 * Tests startup pieces separately from the binary. serverVersion falls back to "1.0.0" when no
 * version, or an empty one, is given, and initialize reports that version. A server from
 * makeServer with registerHandlers answers tools/list whether or not a cursor is given. It passes
 * a tools/call request to the bridge function, rejects a non-string tool name, and carries out
 * nothing for a notification.
 */
#include "netloom-mcp/NetloomMCPStartup.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace netloom::mcp {
namespace {

using Json = nlohmann::json;

TEST(StartupTest, VersionFallsBackToOneZeroZero) {
  EXPECT_EQ(serverVersion(std::nullopt), "1.0.0");
  EXPECT_EQ(serverVersion(""), "1.0.0");
  EXPECT_EQ(serverVersion("2.3.4"), "2.3.4");
  const Json result = makeServer(std::nullopt)->initializeResult({{"protocolVersion", "2024-11-05"}});
  EXPECT_EQ(result["serverInfo"], Json({{"name", "netloom-mcp"}, {"title", "Netloom"}, {"version", "1.0.0"}}));
  EXPECT_EQ(result["protocolVersion"], "2024-11-05");
}

TEST(StartupTest, ToolsListIgnoresTheCursorAndCallsNeedAName) {
  auto server = makeServer(std::nullopt);
  int bridgeCalls = 0;
  // The bridge function counts calls and returns an empty map, so bridgeCalls shows which messages
  // reach it.
  registerHandlers(*server, [&](std::string_view, const Json*)
                                -> std::expected<NetloomMCPValueMap, NetloomMCPBridgeClientError> {
    ++bridgeCalls;
    return NetloomMCPValueMap{};
  });
  for (const char* request : {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
                              R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"abc"}})"}) {
    const Json reply = Json::parse(*server->handleMessage(request));
    EXPECT_EQ(reply["result"]["tools"].size(), 42u) << request;
    EXPECT_FALSE(reply["result"].contains("nextCursor")) << request;
  }
  // Null arguments are accepted and make one bridge call.
  const Json nullArguments = Json::parse(*server->handleMessage(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_tabs","arguments":null}})"));
  EXPECT_EQ(nullArguments["result"]["isError"], false);
  EXPECT_EQ(bridgeCalls, 1);
  const Json noName = Json::parse(*server->handleMessage(
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":5}})"));
  EXPECT_EQ(noName["error"]["code"], -32602);
  // A notification yields an empty optional, meaning no reply line.
  EXPECT_FALSE(server->handleMessage(R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"list_tabs"}})"));
  EXPECT_EQ(bridgeCalls, 1);  // a notification is not carried out
}

}  // namespace
}  // namespace netloom::mcp
