// The bridge client against the stand-in application.
#include "netloom-mcp/NetloomMCPBridgeClient.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "netloom-mcp/NetloomMCPHandshake.hpp"
#include "tests/netloom-mcp/TestDirectory.hpp"
#include "tests/support/mcp/McpBridgeStandIn.hpp"

namespace netloom::mcp {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using standin::McpBridgeStandIn;
using standin::ScriptedAnswer;

// Each test gets its own directory, a handshake path inside it, and a McpBridgeStandIn that
// listens locally and has already written its handshake there. callBridge reads options_, so tests
// change options_ or rewrite the handshake file before calling.
class BridgeClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.handshakePath = dir_ / "handshake.json";
    options_.timeout = std::chrono::seconds(20);
    standIn_ = std::make_unique<McpBridgeStandIn>(*options_.handshakePath);
    // The handshake must exist before any call, because the client learns the port and token from
    // the file at handshakePath.
    standIn_->publishHandshake();
  }
  void TearDown() override { standIn_.reset(); }
  // arguments may be null; then the body carries no params key, while an empty object sends params
  // as {}.
  auto call(const char* command, const Json* arguments = nullptr) {
    return callBridge(command, arguments, options_);
  }
  // directory_ is declared before dir_ because members initialize in declaration order and dir_
  // reads directory_.path().
  testing::TestDirectory directory_{"netloom-bridge"};
  fs::path dir_ = directory_.path();
  NetloomMCPBridgeOptions options_;
  std::unique_ptr<McpBridgeStandIn> standIn_;
};

TEST_F(BridgeClientTest, PostsCommandWithBearerTokenAndJSONBody) {
  // The slashes in a key and value show that arguments travel only inside the JSON body; the
  // request path stays /mcp.
  const Json arguments = {{"limit", 5}, {"a/b", "c/d"}};
  auto data = call("query_packets", &arguments);
  ASSERT_TRUE(data.has_value()) << data.error().description();
  const auto journal = standIn_->journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].method, "POST");
  EXPECT_EQ(journal[0].path, "/mcp");
  EXPECT_EQ(journal[0].authorization, "Bearer " + standIn_->token());
  EXPECT_EQ(journal[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(Json::parse(journal[0].body), Json({{"command", "query_packets"}, {"params", arguments}}));
  // No cookie, proxy or caching headers of our own.
  for (const char* header : {"cookie", "proxy-authorization", "cache-control"}) {
    EXPECT_EQ(journal[0].headers.count(header), 0u) << header;
  }
}

TEST_F(BridgeClientTest, AbsentArgumentsSendNoParamsAndEmptyArgumentsSendAnEmptyObject) {
  const Json empty = Json::object();
  ASSERT_TRUE(call("list_tabs").has_value());
  ASSERT_TRUE(call("list_tabs", &empty).has_value());
  const auto journal = standIn_->journal();
  ASSERT_EQ(journal.size(), 2u);
  // The first body is compared as raw text because the absence of params is the point; the second
  // is parsed so key order and spacing do not matter.
  EXPECT_EQ(journal[0].body, R"({"command":"list_tabs"})");
  EXPECT_EQ(Json::parse(journal[1].body), Json::parse(R"({"command":"list_tabs","params":{}})"));
}

// Only status 200 with success true yields data, and a missing data key gives an empty map. 201 or
// 401 counts as a refusal even with success true. A refusal uses the body's error text, even when
// that text is empty, and a fixed text when error is absent or the status is not 200. Non-JSON
// bodies, a missing success, non-object data, or nesting past 512 levels are invalid responses. A
// closed connection means unavailable.
TEST_F(BridgeClientTest, StatusAndBodyMatrix) {
  using Error = NetloomMCPBridgeClientError;
  struct Case {
    const char* name;
    ScriptedAnswer answer;
    std::expected<NetloomMCPValueMap, Error> expected;
  };
  const NetloomMCPValueMap someData{{"n", NetloomMCPValue(1)}};
  const std::vector<Case> cases = {
      {"200 success without data", ScriptedAnswer::reply(200, {{"success", true}}), NetloomMCPValueMap{}},
      {"200 success with data", ScriptedAnswer::reply(200, {{"success", true}, {"data", {{"n", 1}}}}), someData},
      {"200 refusal without text", ScriptedAnswer::reply(200, {{"success", false}}),
       std::unexpected(Error::rejected("Netloom rejected the MCP request."))},
      {"200 refusal with text", ScriptedAnswer::reply(200, {{"success", false}, {"error", "No capture is running."}}),
       std::unexpected(Error::rejected("No capture is running."))},
      {"200 refusal with empty text", ScriptedAnswer::reply(200, {{"success", false}, {"error", ""}}),
       std::unexpected(Error::rejected(""))},
      {"401 with success true", ScriptedAnswer::reply(401, {{"success", true}, {"data", {{"n", 1}}}}),
       std::unexpected(Error::rejected("Netloom rejected the MCP request."))},
      {"500 with error text", ScriptedAnswer::reply(500, {{"success", false}, {"error", "Boom."}}),
       std::unexpected(Error::rejected("Boom."))},
      {"201 counts as a refusal", ScriptedAnswer::reply(201, {{"success", true}}),
       std::unexpected(Error::rejected("Netloom rejected the MCP request."))},
      {"HTML page with 200", {200, "<html>oops</html>", false, {}}, std::unexpected(Error::invalidHTTPResponse())},
      {"HTML page with 502", {502, "<html>bad gateway</html>", false, {}}, std::unexpected(Error::invalidHTTPResponse())},
      {"empty body", {200, "", false, {}}, std::unexpected(Error::invalidHTTPResponse())},
      {"success missing", {200, R"({"data":{}})", false, {}}, std::unexpected(Error::invalidHTTPResponse())},
      {"data not an object", {200, R"({"success":true,"data":[1]})", false, {}}, std::unexpected(Error::invalidHTTPResponse())},
      {"nesting deeper than 512", {200, R"({"success":true,"data":{"x":)" + std::string(600, '[') + std::string(600, ']') + "}}", false, {}},
       std::unexpected(Error::invalidHTTPResponse())},
      {"closed connection", {200, std::nullopt, true, {}}, std::unexpected(Error::appUnavailable())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standIn_->script("", c.answer);
    EXPECT_EQ(call("get_app_status"), c.expected);
  }
}

TEST_F(BridgeClientTest, WrongTokenIsRefusedByTheApplication) {
  // This rewrites the handshake with the live port but a 40-character token the server did not
  // issue. The refusal text comes from the server's error reply.
  std::ofstream(*options_.handshakePath) << Json{{"port", standIn_->port()}, {"token", std::string(40, 'w')}}.dump();
  auto result = call("get_app_status");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), NetloomMCPBridgeClientError::rejected("Invalid MCP bridge token."));
}

TEST_F(BridgeClientTest, ReplyOverThirtyTwoMebibytesIsRefused) {
  // 33u << 20 is 34603008 bytes of padding, so the otherwise valid JSON body exceeds the 32 MiB
  // reply cap.
  standIn_->script("", {200, R"({"success":true,"data":{"x":")" + std::string(33u << 20, 'a') + "\"}}", false, {}});
  EXPECT_EQ(call("get_app_status").error(), NetloomMCPBridgeClientError::invalidHTTPResponse());
}

TEST_F(BridgeClientTest, SilentApplicationTimesOut) {
  // 300 ms against a 20-second delay forces a timeout. A timeout is reported as appUnavailable,
  // the same as nothing listening.
  options_.timeout = std::chrono::milliseconds(300);
  ScriptedAnswer slow;
  slow.delay = std::chrono::seconds(20);
  standIn_->script("", slow);
  EXPECT_EQ(call("get_app_status").error(), NetloomMCPBridgeClientError::appUnavailable());
}

TEST_F(BridgeClientTest, NothingListeningOrNoHandshakeIsUnavailable) {
  // The port and token are kept so a handshake pointing at the stopped server can be written back
  // afterwards.
  const std::string stalePort = std::to_string(standIn_->port());
  const std::string token = standIn_->token();
  standIn_.reset();  // stops listening and removes the handshake file
  EXPECT_EQ(call("get_app_status").error(), NetloomMCPBridgeClientError::appUnavailable());
  std::ofstream(*options_.handshakePath) << R"({"port":)" + stalePort + R"(,"token":")" + token + "\"}";
  ::chmod(options_.handshakePath->c_str(), 0600);
  EXPECT_EQ(call("get_app_status").error(), NetloomMCPBridgeClientError::appUnavailable());
}

TEST_F(BridgeClientTest, RestartedApplicationIsFoundThroughItsNewHandshake) {
  ASSERT_TRUE(call("get_app_status").has_value());
  const int oldPort = standIn_->port();
  standIn_.reset();
  standIn_ = std::make_unique<McpBridgeStandIn>(*options_.handshakePath);
  standIn_->publishHandshake();
  // A different port ensures the second success can only come from reading the new handshake. The
  // new server's journal then holds just that one request.
  ASSERT_NE(standIn_->port(), oldPort);
  ASSERT_TRUE(call("get_app_status").has_value());
  EXPECT_EQ(standIn_->journal().size(), 1u);
}

TEST_F(BridgeClientTest, UnsafeHandshakeSendsNothing) {
  ::chmod(options_.handshakePath->c_str(), 0644);
  EXPECT_EQ(call("get_app_status").error(),
            NetloomMCPBridgeClientError::invalidHandshake(
                "The Netloom MCP handshake file has unsafe ownership or permissions."));
  EXPECT_TRUE(standIn_->journal().empty());
}

// appUnavailable and invalidHTTPResponse have fixed texts, while rejected and invalidHandshake
// describe themselves with exactly the text they were given.
TEST(BridgeClientDescriptionTest, EachCaseHasItsText) {
  using Error = NetloomMCPBridgeClientError;
  EXPECT_EQ(Error::appUnavailable().description(),
            "Netloom MCP is unavailable. Open Netloom and enable MCP Server in Settings.");
  EXPECT_EQ(Error::invalidHTTPResponse().description(),
            "Netloom returned an invalid MCP bridge response.");
  EXPECT_EQ(Error::rejected("x").description(), "x");
  EXPECT_EQ(Error::invalidHandshake("y").description(), "y");
}

}  // namespace
}  // namespace netloom::mcp
