// The real netloom-mcp binary against a hostile MCP client on its standard input and a hostile
// application behind the bridge: every answer is the documented one, serving goes on, and the
// server's peak memory stays bounded.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "tests/netloom-mcp/ProcessRunner.hpp"
#include "tests/netloom-mcp/TestDirectory.hpp"
#include "tests/support/mcp/HostileBridgePeer.hpp"

namespace netloom::mcp::testing {
namespace {

using Json = nlohmann::json;
using standin::HostileAnswer;
using standin::HostileBridgePeer;

constexpr std::uint64_t kMiB = 1024 * 1024;
// A runaway server fails at this size instead of eating the machine's memory.
constexpr std::uint64_t kAddressSpaceCap = 3072 * kMiB;
// The most any of these cases may take: the 32 MiB input or body limit, a copy of it, and the
// program itself.
constexpr long kPeakBoundKiB = 160 * 1024;

const std::string kInvalidAnswerText = "Netloom returned an invalid MCP bridge response.";
const std::string kUnavailableText =
    "Netloom MCP is unavailable. Open Netloom and enable MCP Server in Settings.";

std::string toolCall(const Json& id, const std::string& name = "get_app_status") {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
              {"params", {{"name", name}}}}
      .dump();
}

std::vector<Json> parseReplies(const std::string& out) {
  std::vector<Json> replies;
  for (const auto& line : splitLines(out)) replies.push_back(Json::parse(line));
  return replies;
}

// Members read without throwing, so that a wrong reply fails an expectation, not the test.
Json at(const Json& json, const char* key) {
  return json.is_object() && json.contains(key) ? json[key] : Json();
}
Json errorCode(const Json& reply) { return at(at(reply, "error"), "code"); }
Json toolText(const Json& reply) {
  const Json content = at(at(reply, "result"), "content");
  return content.is_array() && !content.empty() ? at(content[0], "text") : Json();
}

struct Served {
  std::vector<Json> replies;
  long peakResidentKiB = -1;
  int exitStatus = -1;
  std::string err;
};

class HostileInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.environment["NETLOOM_MCP_HANDSHAKE_FILE"] = handshake_.string();
    options_.addressSpaceLimit = kAddressSpaceCap;
  }
  // Writes the input and reads `expected` replies; the peak is taken then, while the server
  // still runs, and the rest of the output after its input has ended.
  Served serve(const std::string& input, std::size_t expected) {
    RunningProcess server(NETLOOM_MCP_BINARY, options_);
    server.write(input);
    Served served;
    while (served.replies.size() < expected) {
      const auto line = server.readLine();
      if (!line) break;
      served.replies.push_back(Json::parse(*line));
    }
    served.peakResidentKiB = server.peakResidentKiB();
    auto result = server.finish();
    for (const auto& line : splitLines(result.out)) served.replies.push_back(Json::parse(line));
    served.exitStatus = result.exitStatus;
    served.err = std::move(result.err);
    return served;
  }

  TestDirectory directory_{"netloom-mcp-hostile"};
  std::filesystem::path handshake_ = directory_.path() / "handshake.json";
  ProcessOptions options_;
};

TEST_F(HostileInputTest, HostileHostsFailTheCallWithinBoundedMemory) {
  const std::vector<std::pair<HostileAnswer, std::string>> cases = {
      {HostileAnswer::endlessHeaders, kInvalidAnswerText},
      {HostileAnswer::hugeHeaderLine, kInvalidAnswerText},
      {HostileAnswer::hugeBodyWithLength, kInvalidAnswerText},
      {HostileAnswer::hugeBodyWithoutLength, kInvalidAnswerText},
      {HostileAnswer::hugeChunkedBody, kInvalidAnswerText},
      {HostileAnswer::closeAtOnce, kUnavailableText},
  };
  for (const auto& [answer, text] : cases) {
    SCOPED_TRACE(static_cast<int>(answer));
    HostileBridgePeer peer(handshake_, answer);
    const auto result =
        serve(toolCall(1) + "\n" + R"({"jsonrpc":"2.0","id":2,"method":"ping"})" + "\n", 2);
    std::printf("hostile host %d: peak %ld KiB, %llu bytes sent\n", static_cast<int>(answer),
                result.peakResidentKiB, static_cast<unsigned long long>(peer.bytesSent()));
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const auto& replies = result.replies;
    ASSERT_EQ(replies.size(), 2u);
    const Json& call = at(replies[0], "id") == 1 ? replies[0] : replies[1];
    EXPECT_EQ(toolText(call), text);
    EXPECT_EQ(at(at(call, "result"), "isError"), true);
    EXPECT_LT(result.peakResidentKiB, kPeakBoundKiB);
  }
}

TEST_F(HostileInputTest, BatchOverTheCapIsOneInvalidRequestAndRunsNothing) {
  std::string line = "[";
  while (line.size() < 31 * kMiB) line += "0,";
  line += "0]";
  const auto result = serve(line + "\n" + R"({"jsonrpc":"2.0","id":2,"method":"ping"})" + "\n", 2);
  std::printf("31 MiB batch: peak %ld KiB\n", result.peakResidentKiB);
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  const auto& replies = result.replies;
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_TRUE(replies[0].is_object());
  EXPECT_EQ(errorCode(replies[0]), -32600);
  EXPECT_EQ(at(replies[0], "id"), nullptr);
  EXPECT_EQ(at(replies[1], "id"), 2);
  EXPECT_LT(result.peakResidentKiB, kPeakBoundKiB);
}

TEST_F(HostileInputTest, BatchAtTheCapIsServedAndOneMoreIsRefusedWhole) {
  HostileBridgePeer peer(handshake_, HostileAnswer::closeAtOnce);
  auto batch = [](std::size_t size) {
    Json messages = Json::array();
    for (std::size_t i = 0; i + 1 < size; ++i) {
      messages.push_back({{"jsonrpc", "2.0"}, {"id", i}, {"method", "ping"}});
    }
    messages.push_back(Json::parse(toolCall("call")));
    return messages.dump();
  };
  const auto result = serve(batch(256) + "\n" + batch(257) + "\n", 2);
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  ASSERT_EQ(result.replies.size(), 2u);
  // The accepted batch waits for its tool call, so the refusal may come first.
  const bool arrayFirst = result.replies[0].is_array();
  const Json& served = result.replies[arrayFirst ? 0 : 1];
  const Json& refused = result.replies[arrayFirst ? 1 : 0];
  ASSERT_TRUE(served.is_array());
  EXPECT_EQ(served.size(), 256u);
  EXPECT_EQ(errorCode(refused), -32600);
  EXPECT_EQ(at(refused, "id"), nullptr);
  // The refused batch's tool call never reached the application.
  EXPECT_EQ(peer.connectionsAccepted(), 1u);
}

TEST_F(HostileInputTest, AcceptedLineIsHeldInASmallMultipleOfItsSize) {
  // Tiny values cost the parser far more than their text: a line of them is refused whole.
  for (const std::string value : {"0", "{}", "[]", "\"\""}) {
    SCOPED_TRACE(value);
    std::string line = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_app_status","arguments":{"a":[)";
    while (line.size() < 31 * kMiB) line += value + ",";
    line += value + "]}}}";
    const auto result =
        serve(line + "\n" + R"({"jsonrpc":"2.0","id":2,"method":"ping"})" + "\n", 2);
    std::printf("31 MiB of %s: peak %ld KiB\n", value.c_str(), result.peakResidentKiB);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const auto& replies = result.replies;
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(errorCode(replies[0]), -32700);
    EXPECT_EQ(at(replies[1], "id"), 2);
    EXPECT_LT(result.peakResidentKiB, kPeakBoundKiB);
  }
}

TEST_F(HostileInputTest, TailOfAnOverlongLineIsNeverReadAsAMessage) {
  // Leading blanks are valid JSON, so whatever part of the line a reader kept would parse.
  const std::string smuggled = R"({"jsonrpc":"2.0","id":"SMUGGLED","method":"tools/list"})";
  const std::string line = std::string(33 * kMiB, ' ') + smuggled;
  for (const bool atEnd : {true, false}) {
    SCOPED_TRACE(atEnd);
    // Without a line feed the line ends only with the input, so only then can all be read.
    const auto result =
        atEnd ? serve(line, 0)
              : serve(line + "\n" + R"({"jsonrpc":"2.0","id":3,"method":"ping"})" + "\n", 2);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const auto& replies = result.replies;
    ASSERT_EQ(replies.size(), atEnd ? 1u : 2u);
    EXPECT_EQ(errorCode(replies[0]), -32700);
    EXPECT_EQ(at(replies[0], "id"), nullptr);
    if (!atEnd) {
      EXPECT_EQ(at(replies[1], "id"), 3);
    }
    if (!atEnd) {
      std::printf("33 MiB line: peak %ld KiB\n", result.peakResidentKiB);
      EXPECT_LT(result.peakResidentKiB, kPeakBoundKiB);
    }
  }
}

TEST_F(HostileInputTest, SlowHostBlocksNeitherTheReaderNorOtherMessages) {
  // One thread per pending call: their reserved stacks and arenas would trip the cap.
  options_.addressSpaceLimit.reset();
  HostileBridgePeer peer(handshake_, HostileAnswer::silent);
  RunningProcess server(NETLOOM_MCP_BINARY, options_);
  constexpr int kPendingLimit = 32;
  for (int i = 0; i < kPendingLimit; ++i) ASSERT_TRUE(server.write(toolCall(i) + "\n"));
  peer.waitForRequests(kPendingLimit);
  ASSERT_TRUE(server.write(toolCall("over") + "\n" +
                           R"({"jsonrpc":"2.0","id":"ping","method":"ping"})" + "\n" +
                           R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n" +
                           R"({"jsonrpc":"2.0","id":"list","method":"tools/list"})" + "\n" +
                           Json{{"jsonrpc", "2.0"}, {"id", "init"}, {"method", "initialize"},
                                {"params", {{"protocolVersion", "2025-06-18"},
                                            {"capabilities", Json::object()},
                                            {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}}
                               .dump() +
                           "\n"));
  // All four are answered while every call the host holds is still waiting.
  std::set<std::string> answered;
  while (answered.size() < 4) {
    const auto line = server.readLine();
    ASSERT_TRUE(line.has_value());
    const Json reply = Json::parse(*line);
    ASSERT_TRUE(at(reply, "id").is_string()) << *line;
    answered.insert(reply["id"].get<std::string>());
    if (reply["id"] == "over") {
      EXPECT_EQ(at(at(reply, "result"), "isError"), true);
      EXPECT_EQ(toolText(reply),
                "Netloom is still working on 32 tool calls; call again once one of them has "
                "finished.");
    }
  }
  EXPECT_EQ(answered, (std::set<std::string>{"over", "ping", "list", "init"}));
  EXPECT_EQ(peer.requests(), static_cast<std::size_t>(kPendingLimit));
  const long peak = server.peakResidentKiB();
  std::printf("%d calls pending at a silent host: peak %ld KiB\n", kPendingLimit, peak);
  EXPECT_LT(peak, kPeakBoundKiB);
  peer.release();
  const auto result = server.finish();
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  const auto rest = parseReplies(result.out);
  ASSERT_EQ(rest.size(), static_cast<std::size_t>(kPendingLimit));
  for (const auto& reply : rest) EXPECT_EQ(toolText(reply), kUnavailableText);
}

TEST_F(HostileInputTest, IdThatIsNotStringIntegerOrNullIsAnInvalidRequest) {
  const std::vector<std::string> ids = {R"({"o":[1]})", "[1]", "2.5", "true"};
  std::string input;
  for (const auto& id : ids) input += R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})" + "\n";
  input += "[" + std::string(R"({"jsonrpc":"2.0","id":[2],"method":"ping"})") + "," +
           R"({"jsonrpc":"2.0","id":3,"method":"ping"})" + "]\n";
  const auto result = serve(input, ids.size() + 1);
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  const auto& replies = result.replies;
  ASSERT_EQ(replies.size(), ids.size() + 1);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    EXPECT_EQ(errorCode(replies[i]), -32600);
    EXPECT_EQ(at(replies[i], "id"), nullptr);
  }
  const Json& batch = replies.back();
  ASSERT_TRUE(batch.is_array());
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(errorCode(batch[0]), -32600);
  EXPECT_EQ(at(batch[0], "id"), nullptr);
  EXPECT_EQ(at(batch[1], "id"), 3);
}

}  // namespace
}  // namespace netloom::mcp::testing
