/*
 * Tests callToolHandler with a recording bridge caller in place of the real client. Each test sets
 * a canned bridge answer and invokes a tool by name. It then checks the resulting MCP JSON
 * (content text, isError, structuredContent) and which commands reached the bridge. The last test
 * calls interpretBridgeReply and renderBridgeData directly to check the fallback text for replies
 * that are too deeply nested to pretty-print.
 */
#include "netloom-mcp/NetloomMCPToolHandlers.hpp"

#include "netloom-mcp/NetloomMCPBridgeClient.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

namespace netloom::mcp {
namespace {

using Json = nlohmann::json;
using Value = NetloomMCPValue;

// Records every command and its optional arguments, and returns the same preset answer to each
// call; the answer defaults to an empty success map.
struct RecordingBridge {
  std::vector<std::pair<std::string, std::optional<Json>>> calls;
  std::expected<NetloomMCPValueMap, NetloomMCPBridgeClientError> answer = NetloomMCPValueMap{};
  NetloomMCPBridgeCaller caller() {
    // Captures this, so the bridge must outlive every use of the returned caller; a null arguments
    // pointer is recorded as nullopt.
    return [this](std::string_view command, const Json* arguments) {
      calls.emplace_back(std::string(command), arguments ? std::optional<Json>(*arguments) : std::nullopt);
      return answer;
    };
  }
};

TEST(ToolHandlersTest, SuccessCarriesSortedPrettyTextAndStructuredContent) {
  RecordingBridge bridge;
  bridge.answer = NetloomMCPValueMap{{"b", Value(1)}, {"a", Value("x/y")},
                                     {"c", Value(Value::Object{{"z", Value()}, {"y", Value(0.5)}})}};
  const Json result = callToolHandler("get_app_status", nullptr, bridge.caller());
  EXPECT_EQ(result["isError"], false);
  ASSERT_EQ(result["content"].size(), 1u);
  EXPECT_EQ(result["content"][0]["type"], "text");
  const std::string text = result["content"][0]["text"];
  // Keys come out sorted at every depth with two-space indentation, and the slash in x/y is not
  // escaped.
  EXPECT_EQ(text, "{\n  \"a\": \"x/y\",\n  \"b\": 1,\n  \"c\": {\n    \"y\": 0.5,\n    \"z\": null\n  }\n}");
  EXPECT_EQ(result["structuredContent"], Json::parse(R"({"a":"x/y","b":1,"c":{"y":0.5,"z":null}})"));
  ASSERT_EQ(bridge.calls.size(), 1u);
  EXPECT_EQ(bridge.calls[0].first, "get_app_status");
  EXPECT_FALSE(bridge.calls[0].second.has_value());
}

TEST(ToolHandlersTest, ArgumentsPassUncheckedToTheBridge) {
  RecordingBridge bridge;
  // An undeclared key and a large limit both reach the bridge unchanged, so the handler applies no
  // schema check of its own.
  const Json arguments = {{"undeclared", true}, {"limit", 100000}};
  callToolHandler("query_packets", &arguments, bridge.caller());
  ASSERT_EQ(bridge.calls.size(), 1u);
  EXPECT_EQ(bridge.calls[0].second, arguments);
}

TEST(ToolHandlersTest, UnknownToolIsAnErrorResultWithoutABridgeCall) {
  RecordingBridge bridge;
  // The name lookup is case-sensitive and the empty name is unknown; none of these calls reaches
  // the bridge.
  for (const char* name : {"Query_Packets", "nope", ""}) {
    EXPECT_EQ(callToolHandler(name, nullptr, bridge.caller()),
              Json::parse(R"({"content":[{"type":"text","text":"Unknown Netloom tool."}],"isError":true})"));
  }
  EXPECT_TRUE(bridge.calls.empty());
}

TEST(ToolHandlersTest, BridgeFailureShowsItsDescription) {
  RecordingBridge bridge;
  bridge.answer = std::unexpected(NetloomMCPBridgeClientError::rejected("No capture is running."));
  EXPECT_EQ(callToolHandler("stop_capture", nullptr, bridge.caller()),
            Json::parse(R"({"content":[{"type":"text","text":"No capture is running."}],"isError":true})"));
}

TEST(ToolHandlersTest, NonFiniteNumberGivesTheFormattingTextButStillSucceeds) {
  RecordingBridge bridge;
  // The infinity is nested inside an array, yet isError stays false and structuredContent is still
  // present; only the text falls back.
  bridge.answer = NetloomMCPValueMap{{"x", Value(Value::Array{Value(INFINITY)})}};
  const Json result = callToolHandler("get_app_status", nullptr, bridge.caller());
  EXPECT_EQ(result["isError"], false);
  EXPECT_EQ(result["content"][0]["text"], "Netloom returned a result that could not be formatted as JSON.");
  EXPECT_TRUE(result.contains("structuredContent"));
}

TEST(ToolHandlersTest, ReplyWhosePrettyTextWouldBeHugeGetsTheFormattingText) {
  // Under a megabyte of reply, but every one of its lines would carry 800 bytes of indentation.
  auto reply = [](std::size_t depth) {
    // With depth 400 the zeros sit about 401 levels down, so each of the 400001 lines carries
    // roughly 800 spaces of indentation. With depth 1 they sit at four spaces, matching the prefix
    // checked below.
    std::string body = R"({"success":true,"data":{"x":)" + std::string(depth, '[');
    for (int i = 0; i < 400000; ++i) body += "0,";
    return body + "0" + std::string(depth, ']') + "}}";
  };
  const auto deep = interpretBridgeReply(200, reply(400));
  ASSERT_TRUE(deep.has_value());
  EXPECT_EQ(renderBridgeData(*deep), kUnformattableResultText);
  // The same values near the top render as usual.
  const auto shallow = interpretBridgeReply(200, reply(1));
  ASSERT_TRUE(shallow.has_value());
  EXPECT_TRUE(renderBridgeData(*shallow).starts_with("{\n  \"x\": [\n    0,\n    0,\n"));
}

}  // namespace
}  // namespace netloom::mcp
