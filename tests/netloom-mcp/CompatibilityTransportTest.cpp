/*
 * Checks the rewriting of incoming MCP messages and the transport wrapper that applies it.
 * rewriteIncomingMessage returns compact rewritten text only when a message changes and an empty
 * optional otherwise; the cases touch an initialize request with jsonrpc "2.0" and an id whose
 * capabilities.experimental is an object, dropping its non-string entries. A batch is rewritten
 * whole when any element changes. NetloomMCPCompatibilityTransport wraps an inner transport:
 * receive() goes through the rewrite, while connect() and send() pass straight through.
 */
#include "netloom-mcp/NetloomMCPCompatibilityTransport.hpp"

#include <gtest/gtest.h>

#include <deque>

#include <nlohmann/json.hpp>

namespace netloom::mcp {
namespace {

using Json = nlohmann::json;

// experimental mixes string values (a, and d which is empty) with an object (b) and a boolean (c);
// the empty string must still count as a string.
const char* const kInitializeWithMixed =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{"roots":{},"experimental":{"a":"x","b":{"k":1},"c":true,"d":""}},"clientInfo":{"name":"c","version":"1"}}})";

TEST(CompatibilityTransportTest, NonStringExperimentalEntriesAreRemoved) {
  const auto rewritten = rewriteIncomingMessage(kInitializeWithMixed);
  ASSERT_TRUE(rewritten.has_value());
  Json expected = Json::parse(kInitializeWithMixed);
  // The expected message is the input with only experimental replaced, so every other field must
  // survive the rewrite.
  expected["params"]["capabilities"]["experimental"] = {{"a", "x"}, {"d", ""}};
  EXPECT_EQ(Json::parse(*rewritten), expected);
  // The comparison above is on parsed JSON, so these two checks are what pin down the compact
  // form.
  EXPECT_EQ(rewritten->find('\n'), std::string::npos);
  EXPECT_EQ(rewritten->find(' '), std::string::npos);  // compact
}

TEST(CompatibilityTransportTest, MessagesThatNeedNoChangePassUnchanged) {
  // Each is left alone: a notification without id, a jsonrpc that is not the string "2.0", a
  // method differing only in case, an experimental that is not an object, another method, a batch
  // with nothing to change, and text that is not JSON or not an object.
  const std::vector<std::string> unchanged = {
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{"experimental":{}}}})",
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{"experimental":{"a":"x"}}}})",
      R"({"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{"experimental":{"b":1}}}})",
      R"({"jsonrpc":"1.0","id":1,"method":"initialize","params":{"capabilities":{"experimental":{"b":1}}}})",
      R"({"jsonrpc":2.0,"id":1,"method":"initialize","params":{"capabilities":{"experimental":{"b":1}}}})",
      R"({"jsonrpc":"2.0","id":1,"method":"Initialize","params":{"capabilities":{"experimental":{"b":1}}}})",
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{"experimental":null}}})",
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{"experimental":[1]}}})",
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{"experimental":"x"}}})",
      R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
      R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
      "[]",
      "{",
      "42",
  };
  for (const auto& message : unchanged) {
    EXPECT_FALSE(rewriteIncomingMessage(message).has_value()) << message;
  }
}

TEST(CompatibilityTransportTest, BatchIsRewrittenWhenOneElementChanges) {
  // Built by text concatenation, so the first element is exactly the mixed initialize request.
  const std::string batch =
      std::string("[") + kInitializeWithMixed + R"(,{"jsonrpc":"2.0","id":2,"method":"ping"}])";
  const auto rewritten = rewriteIncomingMessage(batch);
  ASSERT_TRUE(rewritten.has_value());
  const Json parsed = Json::parse(*rewritten);
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0]["params"]["capabilities"]["experimental"], Json({{"a", "x"}, {"d", ""}}));
  // Elements that need no change keep their place and content.
  EXPECT_EQ(parsed[1], Json::parse(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"));
}

// Records calls instead of doing I/O: receive() hands out queued messages in order and returns an
// empty optional once the queue is empty, which the wrapper must pass on as the end of input.
class FakeTransport : public NetloomMCPTransport {
 public:
  std::deque<std::string> incoming;
  std::vector<std::string> sent;
  int connects = 0;
  std::expected<void, std::string> connect() override {
    ++connects;
    return {};
  }
  void disconnect() override {}
  std::expected<void, std::string> send(std::string_view message) override {
    sent.emplace_back(message);
    return {};
  }
  std::expected<std::optional<NetloomMCPIncomingMessage>, std::string> receive() override {
    if (incoming.empty()) return std::optional<NetloomMCPIncomingMessage>{};
    auto next = std::move(incoming.front());
    incoming.pop_front();
    return NetloomMCPIncomingMessage{std::move(next), false};
  }
};

TEST(CompatibilityTransportTest, RewritesIncomingOnlyAndPassesTheRest) {
  auto inner = std::make_unique<FakeTransport>();
  // The reference stays valid after the unique_ptr moves into the wrapper, since only ownership
  // moves, so the test can still inspect the fake.
  FakeTransport& fake = *inner;
  // The second message is not JSON and must come back byte for byte.
  fake.incoming = {kInitializeWithMixed, "{"};
  NetloomMCPCompatibilityTransport transport(std::move(inner));
  ASSERT_TRUE(transport.connect().has_value());
  // connect() is forwarded on every call, not just the first.
  ASSERT_TRUE(transport.connect().has_value());
  EXPECT_EQ(fake.connects, 2);
  auto first = transport.receive();
  ASSERT_TRUE(first && *first);
  EXPECT_FALSE(Json::parse((*first)->bytes)["params"]["capabilities"]["experimental"].contains("b"));
  auto second = transport.receive();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->bytes, "{");
  auto end = transport.receive();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
  // Outgoing text is passed on unchanged even though the same text is rewritten when received.
  ASSERT_TRUE(transport.send(kInitializeWithMixed).has_value());
  EXPECT_EQ(fake.sent, std::vector<std::string>{kInitializeWithMixed});
}

}  // namespace
}  // namespace netloom::mcp
