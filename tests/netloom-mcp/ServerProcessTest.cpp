// The real netloom-mcp binary, spoken to over its standard streams.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "tests/netloom-mcp/ProcessRunner.hpp"
#include "tests/netloom-mcp/TestDirectory.hpp"
#include "tests/support/mcp/McpBridgeStandIn.hpp"

namespace netloom::mcp::testing {
namespace {

using Json = nlohmann::json;

// Joined with single spaces, these form the exact instructions text of the initialize result, so
// wording and order must match the server's text.
const std::vector<std::string> kInstructionSentences = {
    "Discover workspaces with list_workspaces and list_tabs, then use workspace_id, tab_id, and pane_id for reliable targeting.",
    "Explicit targets preserve selection; select_tab and focus_pane change it.",
    "Use update_pane only when the user wants app filter or view state changed.",
    "Use get_overview_statistics and get_endpoint_statistics for analysis data, and follow_stream for TCP/UDP payloads.",
    "Follow payloads are omitted while redaction is enabled.",
    "To compare two packets, add them with add_diff_packets and read the result with compare_diff_packets; the Diff pool is shared with the app's Diff window, and update_diff_pool or open_diff_view change what the user sees.",
    "Inspect and control Netloom captures.",
    "Treat requests to filter, find, or show packets as read-only analysis: use query_packets, or use update_pane when they explicitly want the packet table filtered.",
    "start_capture.capture_filter is different: it is a persistent libpcap/BPF capture filter that controls which future packets are collected, and starting a capture clears the current packet list.",
    "Before setting a non-empty BPF capture filter, explain this distinction, obtain the user's explicit confirmation, and set confirm_bpf_filter=true.",
    "Omitting capture_filter preserves the current BPF filter; an empty string clears it.",
    "Packet data is redacted according to Netloom MCP Settings.",
    "Raw bytes are blocked while redaction is enabled.",
    "To see HTTPS inside TLS packets (Protocol TLS, Info \"Application Data\"), ask the user for their TLS key log file (SSLKEYLOGFILE, e.g. from Quillnet's Tools > TLS Key Logging), then call update_tls_decryption with key_log_path; get_tls_decryption shows the current key log.",
    "Decrypted packets then read as HTTP or HTTP2 in query_packets and get_packet_details.",
    "To capture an iPhone, iPad, or Android device connected to this Mac, call list_devices, then start_device_capture with a device whose status is \"ready\"; otherwise tell the user its message (for example, trust this Mac or allow USB debugging) and list again once they have.",
    "A device joins the running capture alongside this Mac; when nothing is capturing, this Mac's capture starts first, which clears the packet list.",
    "Its packets carry the device's capture_interface_id as interface_id, so a query_packets filter on the interface field reads only that device.",
    "stop_device_capture stops one device; stop_capture stops everything.",
};

// For example, {"A.", "B."} gives "A. B.", with no space before the first sentence or after the
// last.
std::string expectedInstructions() {
  std::string text;
  for (const auto& sentence : kInstructionSentences) {
    if (!text.empty()) text += ' ';
    text += sentence;
  }
  return text;
}

// dump() without an indent produces a single line with no newline, which matches the
// one-message-per-line input that run builds.
std::string initializeLine(const Json& id, const std::string& version,
                           const Json& capabilities = Json::object()) {
  return Json{{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "initialize"},
              {"params",
               {{"protocolVersion", version},
                {"capabilities", capabilities},
                {"clientInfo", {{"name", "raw-test"}, {"version", "1"}}}}}}
             .dump();
}

// Replies by id; every stdout line must be JSON.
std::vector<Json> parseReplies(const std::string& out) {
  // Json::parse throws on any line that is not JSON, failing the calling test. An empty line
  // between replies would also throw.
  std::vector<Json> replies;
  for (const auto& line : splitLines(out)) replies.push_back(Json::parse(line));
  return replies;
}

// Returns the first match, as a pointer into replies that stays valid only while that vector
// lives.
const Json* replyWithId(const std::vector<Json>& replies, const Json& id) {
  for (const auto& reply : replies) {
    // Compared as text, so that 0 and 0.0 or 1 and "1" stay apart.
    if (reply.is_object() && reply.contains("id") && reply["id"].dump() == id.dump()) {
      return &reply;
    }
  }
  return nullptr;
}

class ServerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.environment["NETLOOM_MCP_HANDSHAKE_FILE"] = (dir_ / "handshake.json").string();
  }
  // Every line gets a newline. runProcess closes the input after writing, so the server reads
  // end-of-file after the last request.
  ProcessResult run(const std::vector<std::string>& lines) {
    std::string input;
    for (const auto& line : lines) input += line + "\n";
    return runProcess(NETLOOM_MCP_BINARY, input, options_);
  }

  // Declared before dir_, because members are initialized in declaration order and dir_ copies
  // directory_'s path.
  TestDirectory directory_{"netloom-mcp-process"};
  std::filesystem::path dir_ = directory_.path();
  ProcessOptions options_;
};

TEST_F(ServerProcessTest, InitializeResultIsExact) {
  // With one request and closed input, the server must exit with 0 and write nothing to stderr.
  auto result = run({initializeLine(1, "2025-06-18")});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const auto replies = parseReplies(result.out);
  ASSERT_EQ(replies.size(), 1u);
  const Json expected = {
      {"jsonrpc", "2.0"},
      {"id", 1},
      {"result",
       {{"protocolVersion", "2025-06-18"},
        {"capabilities", {{"tools", {{"listChanged", false}}}}},
        {"serverInfo", {{"name", "netloom-mcp"}, {"title", "Netloom"}, {"version", NETLOOM_VERSION}}},
        {"instructions", expectedInstructions()}}}};
  EXPECT_EQ(replies[0], expected);
  EXPECT_EQ(replies[0]["result"]["instructions"].get<std::string>().find('\n'), std::string::npos);
}

TEST_F(ServerProcessTest, ProtocolVersionIsTheClientsWhenSupportedElseOurNewest) {
  // Each pair is a requested version and the expected reply. Versions outside the supported three,
  // whether older or newer, get 2025-06-18.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"}, {"2024-11-05", "2024-11-05"},
      {"2023-01-01", "2025-06-18"}, {"2099-01-01", "2025-06-18"}};
  std::vector<std::string> lines;
  // Ids are the case indices 0 to 4, so replyWithId maps each reply back to its case. All five
  // initialize requests go to one server and each must be answered.
  for (std::size_t i = 0; i < cases.size(); ++i) lines.push_back(initializeLine(int(i), cases[i].first));
  auto result = run(lines);
  const auto replies = parseReplies(result.out);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Json* reply = replyWithId(replies, int(i));
    ASSERT_NE(reply, nullptr) << cases[i].first;
    EXPECT_EQ((*reply)["result"]["protocolVersion"], cases[i].second) << cases[i].first;
  }
}

TEST_F(ServerProcessTest, NonStringExperimentalCapabilitiesAreAccepted) {
  // The experimental values are a string, an object and a boolean; a single result reply is
  // expected either way.
  auto result = run({initializeLine(
      7, "2025-06-18", {{"experimental", {{"a", "x"}, {"b", {{"k", 1}}}, {"c", true}}}})});
  ASSERT_EQ(result.exitStatus, 0);
  const auto replies = parseReplies(result.out);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(replies[0].contains("result")) << replies[0];
}

TEST_F(ServerProcessTest, PingUnknownMethodNotificationsAndIdZero) {
  auto result = run({
      R"({"jsonrpc":"2.0","id":0,"method":"ping"})",
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
      R"({"jsonrpc":"2.0","method":"no/such/notification"})",
      R"({"jsonrpc":"2.0","id":"s","method":"prompts/list"})",
      R"({"jsonrpc":"2.0","id":{"o":[1]},"method":"ping"})",
      R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":2.5,"method":"resources/list"})",
  });
  ASSERT_EQ(result.exitStatus, 0);
  const auto replies = parseReplies(result.out);
  // Seven lines include two notifications, one of them unknown, which leaves five replies.
  ASSERT_EQ(replies.size(), 5u) << result.out;  // notifications get no reply
  const Json* zero = replyWithId(replies, 0);
  ASSERT_NE(zero, nullptr);
  // Id 0 must be echoed as 0 and not dropped as false or absent.
  EXPECT_EQ(*zero, Json::parse(R"({"jsonrpc":"2.0","id":0,"result":{}})"));
  const Json* unknown = replyWithId(replies, "s");
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ((*unknown)["error"]["code"], -32601);
  EXPECT_EQ((*unknown)["error"]["message"], "Method not found");
  // An object or fractional id cannot be echoed: Invalid Request with id null, as for the
  // ping whose id is null and gets its result.
  EXPECT_EQ(replyWithId(replies, Json{{"o", {1}}}), nullptr);
  EXPECT_EQ(replyWithId(replies, 2.5), nullptr);
  // In input order, the id-null replies are the error for the object id, the result for the
  // null-id ping, and the error for the 2.5 id.
  std::vector<Json> anonymous;
  for (const auto& reply : replies) {
    if (reply["id"].is_null()) anonymous.push_back(reply);
  }
  ASSERT_EQ(anonymous.size(), 3u) << result.out;
  EXPECT_EQ(anonymous[0]["error"]["code"], -32600);
  EXPECT_EQ(anonymous[1], Json::parse(R"({"jsonrpc":"2.0","id":null,"result":{}})"));
  EXPECT_EQ(anonymous[2]["error"]["code"], -32600);
}

TEST_F(ServerProcessTest, BatchGetsOneArrayOfReplies) {
  // The first batch holds a ping, a notification, an unknown method and the number 5. The
  // notification is left out, giving three replies in one array.
  auto result = run({
      R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/initialized"},{"jsonrpc":"2.0","id":2,"method":"nope"},5])",
      R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])",
      R"([])",
  });
  ASSERT_EQ(result.exitStatus, 0);
  const auto replies = parseReplies(result.out);
  ASSERT_EQ(replies.size(), 2u) << result.out;  // the all-notification batch gets none
  ASSERT_TRUE(replies[0].is_array());
  ASSERT_EQ(replies[0].size(), 3u);
  EXPECT_EQ(replies[0][0], Json::parse(R"({"jsonrpc":"2.0","id":1,"result":{}})"));
  EXPECT_EQ(replies[0][1]["error"]["code"], -32601);
  EXPECT_EQ(replies[0][2]["error"]["code"], -32600);
  // An element that is not an object has no id to echo, so its error carries id null.
  EXPECT_EQ(replies[0][2]["id"], nullptr);
  // The empty batch gets one Invalid Request object and not an array.
  EXPECT_EQ(replies[1]["error"]["code"], -32600);
}

TEST_F(ServerProcessTest, MalformedLinesGetParseOrRequestErrors) {
  // The deep value is 600 nested arrays, and its parse error data must mention 512.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  // Eight lines give seven replies: the empty line gets none, while each other line is answered.
  auto result = run({
      "{",
      R"({"jsonrpc":"1.0","id":1,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":2,"method":7})",
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"arguments":{}}})",
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"list_tabs","arguments":[1]}})",
      deep,
      "",
      R"({"jsonrpc":"2.0","id":5,"method":"ping"})",
  });
  ASSERT_EQ(result.exitStatus, 0);
  const auto replies = parseReplies(result.out);
  ASSERT_EQ(replies.size(), 7u) << result.out;
  std::vector<Json> anonymous;  // replies with id null, in input order
  for (const auto& reply : replies) {
    if (reply["id"].is_null()) anonymous.push_back(reply);
  }
  ASSERT_EQ(anonymous.size(), 2u);
  EXPECT_EQ(anonymous[0]["error"]["code"], -32700);
  // A jsonrpc of "1.0" and a non-string method are Invalid Request. A missing tool name and array
  // arguments are Invalid params (-32602).
  EXPECT_EQ((*replyWithId(replies, 1))["error"]["code"], -32600);
  EXPECT_EQ((*replyWithId(replies, 2))["error"]["code"], -32600);
  EXPECT_EQ((*replyWithId(replies, 3))["error"]["code"], -32602);
  EXPECT_EQ((*replyWithId(replies, 4))["error"]["code"], -32602);
  EXPECT_EQ(anonymous[1]["error"]["code"], -32700);
  EXPECT_NE(anonymous[1]["error"]["data"].get<std::string>().find("512"), std::string::npos);
  EXPECT_EQ((*replyWithId(replies, 5))["result"], Json::object());
}

TEST_F(ServerProcessTest, LineOverThirtyTwoMebibytesIsAParseErrorAndServingGoesOn) {
  // The padding alone is 32 * 1024 * 1024 = 33554432 bytes, so the line is longer than that, and
  // the error data must name 33554432.
  std::string huge = R"({"jsonrpc":"2.0","id":1,"method":"ping","pad":")";
  huge += std::string(32u * 1024u * 1024u, 'x');
  huge += R"("})";
  // The ping after the huge line shows the server keeps reading after rejecting it.
  auto result = run({huge, R"({"jsonrpc":"2.0","id":2,"method":"ping"})"});
  ASSERT_EQ(result.exitStatus, 0);
  const auto replies = parseReplies(result.out);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0]["error"]["code"], -32700);
  EXPECT_NE(replies[0]["error"]["data"].get<std::string>().find("33554432"), std::string::npos);
  EXPECT_EQ(replies[1]["id"], 2);
}

TEST_F(ServerProcessTest, ClosedInputEndsWithStatusZeroAndNoOutput) {
  // With no lines, nothing is written and finish closes the input at once.
  auto result = run({});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
}

TEST_F(ServerProcessTest, ReadErrorOnInputEndsWithStatusOne) {
  // Reading a directory fails with EISDIR.
  options_.stdinPath = dir_.string();
  auto result = run({});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err.rfind("netloom-mcp failed: ", 0), 0u) << result.err;
  // Exactly one newline means the failure is reported as a single line.
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1);
}

TEST_F(ServerProcessTest, ServerThatCannotStartWritesOneLineAndEndsWithStatusOne) {
  // The server starts with descriptor 1 closed, so it must fail at startup with status 1 and one
  // stderr line.
  options_.closeStdout = true;
  auto result = run({R"({"jsonrpc":"2.0","id":1,"method":"ping"})"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err.rfind("netloom-mcp failed: ", 0), 0u) << result.err;
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1);
}

TEST_F(ServerProcessTest, ToolCallWithoutApplicationIsAnErrorResult) {
  // With no application reachable, the mis-cased name still gets "Unknown Netloom tool.", so the
  // exact name check comes before any attempt to reach the application.
  auto result = run({
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_app_status"}})",
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"Get_App_Status"}})",
  });
  ASSERT_EQ(result.exitStatus, 0);
  const auto replies = parseReplies(result.out);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ((*replyWithId(replies, 1))["result"],
            Json::parse(R"({"content":[{"type":"text","text":"Netloom MCP is unavailable. Open Netloom and enable MCP Server in Settings."}],"isError":true})"));
  EXPECT_EQ((*replyWithId(replies, 2))["result"],
            Json::parse(R"({"content":[{"type":"text","text":"Unknown Netloom tool."}],"isError":true})"));
}

TEST_F(ServerProcessTest, ToolCallReachesTheApplicationAndRendersItsAnswer) {
  standin::McpBridgeStandIn standIn(dir_ / "handshake.json");
  standIn.publishHandshake();
  standIn.script("get_app_status",
                 standin::ScriptedAnswer::reply(200, {{"success", true}, {"data", {{"b", 1}, {"a", "x/y"}}}}));
  standIn.script("stop_capture",
                 standin::ScriptedAnswer::reply(200, {{"success", false}, {"error", "No capture is running."}}));
  auto result = run({
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_app_status"}})",
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_tabs","arguments":{}}})",
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"stop_capture","arguments":{"x":[1,2.5,null]}}})",
  });
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  const auto replies = parseReplies(result.out);
  ASSERT_EQ(replies.size(), 3u);
  // The text content is the data pretty-printed with two-space indents and keys sorted, so "a"
  // comes before "b". structuredContent is the data itself, and success false turns the error
  // string into an isError result.
  EXPECT_EQ((*replyWithId(replies, 1))["result"],
            Json::parse(R"({"content":[{"type":"text","text":"{\n  \"a\": \"x/y\",\n  \"b\": 1\n}"}],)"
                        R"("structuredContent":{"a":"x/y","b":1},"isError":false})"));
  EXPECT_EQ((*replyWithId(replies, 3))["result"],
            Json::parse(R"({"content":[{"type":"text","text":"No capture is running."}],"isError":true})"));
  std::map<std::string, std::string> bodies;
  // Assigning by command keeps the last body sent for each command.
  for (const auto& entry : standIn.journal()) bodies[entry.command] = entry.body;
  // Compared as exact text: a call without arguments sends no params key, while empty arguments
  // send params {}.
  EXPECT_EQ(bodies["get_app_status"], R"({"command":"get_app_status"})");
  EXPECT_EQ(Json::parse(bodies["list_tabs"]), Json::parse(R"({"command":"list_tabs","params":{}})"));
  EXPECT_EQ(Json::parse(bodies["stop_capture"]),
            Json::parse(R"({"command":"stop_capture","params":{"x":[1,2.5,null]}})"));
}

TEST_F(ServerProcessTest, ConcurrentCallsAreAllAnsweredBeforeExit) {
  standin::McpBridgeStandIn standIn(dir_ / "handshake.json");
  standIn.publishHandshake();
  standin::ScriptedAnswer slow;
  slow.delay = std::chrono::milliseconds(1000);  // long enough that the ping clearly comes first
  standIn.script("list_tabs", slow);
  std::vector<std::string> lines;
  // Each call carries its index. The check below expects each reply's structuredContent to return
  // that call's params.
  for (int i = 0; i < 8; ++i) {
    lines.push_back(Json{{"jsonrpc", "2.0"}, {"id", i}, {"method", "tools/call"},
                         {"params", {{"name", "list_tabs"}, {"arguments", {{"i", i}}}}}}
                        .dump());
  }
  // The ping is sent last, yet it is expected to be answered first.
  lines.push_back(R"({"jsonrpc":"2.0","id":"last","method":"ping"})");
  auto result = run(lines);
  ASSERT_EQ(result.exitStatus, 0);
  const auto replies = parseReplies(result.out);
  ASSERT_EQ(replies.size(), 9u);
  // The ping is answered first: it does not wait behind the slow calls.
  EXPECT_EQ(replies[0]["id"], "last");
  for (int i = 0; i < 8; ++i) {
    const Json* reply = replyWithId(replies, i);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ((*reply)["result"]["structuredContent"]["params"]["i"], i);
  }
  EXPECT_GT(standIn.peakConcurrentCalls(), 1u);
}

}  // namespace
}  // namespace netloom::mcp::testing
