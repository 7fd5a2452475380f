// The command line in-process: parsing rules, validation order, params, printing and exit
// statuses, with a recording runner in place of the client.

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "netloom-cli/Transport/NetloomCLI.hpp"
#include "netloom-cli/Transport/NetloomCLIEnvironment.hpp"

using namespace netloom::cli;

namespace {

// A canonical upper-case UUID; the lower-case form is accepted too, as MergesTargetOptionsAsTyped
// shows.
constexpr const char* uuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";

// Records each send and returns answer; a successful answer has its command rewritten to the one
// sent, so printed output names the requested command.
class RecordingRunner : public NetloomCLIRequestRunning {
 public:
  // One recorded send with every argument the command line passed.
  struct Call {
    NetloomCLICommand command;
    NetloomCLIParams params;
    bool launchIfNeeded;
    double timeout;
  };
  std::vector<Call> calls;
  // Defaults to a successful response with no data and no error, so runs that only check sending
  // exit 0.
  std::expected<NetloomCLIResponse, NetloomCLISendError> answer =
      NetloomCLIResponse{1, "r", true, NetloomCLICommand::appStatus, NetloomCLIParams{}, std::nullopt};

  std::expected<NetloomCLIResponse, NetloomCLISendError> send(NetloomCLICommand command,
                                                              const NetloomCLIParams& params,
                                                              bool launchIfNeeded, double timeout) override {
    calls.push_back({command, params, launchIfNeeded, timeout});
    auto result = answer;
    if (result) result->command = command;
    return result;
  }
};

// What one in-process run produced: the exit status and the text sent to each stream.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

class NetloomCLICommandLineTest : public ::testing::Test {
 protected:
  // Installs the runner in the shared environment so runNetloomCLI sends through it; TearDown
  // clears it so it does not carry into later tests.
  void SetUp() override { NetloomCLIEnvironment::shared().setRunner(runner_); }
  void TearDown() override { NetloomCLIEnvironment::shared().setRunner(nullptr); }

  Outcome run(std::vector<std::string> arguments) {
    std::ostringstream out, err;
    // String streams capture exactly what went to stdout and to stderr.
    const int status = runNetloomCLI(arguments, out, err);
    return {status, out.str(), err.str()};
  }

  // The first line of standard error, which carries the message.
  static std::string errorLine(const Outcome& outcome) { return outcome.err.substr(0, outcome.err.find('\n')); }

  std::shared_ptr<RecordingRunner> runner_ = std::make_shared<RecordingRunner>();
};

TEST_F(NetloomCLICommandLineTest, BareRootAndGroupsPrintHelpAndExitZero) {
  // No arguments, a bare group and --help all print usage to stdout with status 0.
  for (const auto& arguments : std::vector<std::vector<std::string>>{{}, {"capture"}, {"app"}, {"--help"}}) {
    const auto outcome = run(arguments);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(outcome.err.empty());
    EXPECT_NE(outcome.out.find("Usage: netloom-cli"), std::string::npos) << outcome.out;
  }
  // --version prints the version followed by one newline; none of these runs sends a request.
  EXPECT_EQ(run({"--version"}).out, netloomCLIVersion() + "\n");
  EXPECT_TRUE(runner_->calls.empty());
}

TEST_F(NetloomCLICommandLineTest, EveryParseFailureIsOneErrorSentenceWithStatusTwo) {
  struct Case {
    std::vector<std::string> arguments;
    const char* message;
  };
  // Option values must match exactly: different case, spaces, hexadecimal, decimals, empty strings
  // and overflowing numbers are refused by the parser, while "-5" parses and fails the range
  // check. An option placed before the group is unexpected at the root. The order of checks shows
  // that target IDs are validated before scope and before the timeout range. Argument numbers in
  // the UTF-8 messages count from 1 over the arguments given, so "capture" is argument 1.
  const Case cases[] = {
      {{"bogus"}, "Unexpected argument 'bogus'."},
      {{"capture", "bogus"}, "Unexpected argument 'bogus'."},
      {{"capture", "status", "--bogus"}, "Unexpected argument '--bogus'."},
      {{"--pretty", "capture", "status"}, "Unexpected argument '--pretty'."},
      {{"capture", "start"}, "Missing expected argument '--interface <interface>'."},
      {{"capture", "start", "--interface"}, "Missing value for '--interface <interface>'."},
      {{"capture", "start", "--interface", "en0", "en1"}, "Unexpected argument 'en1'."},
      {{"capture", "status", "--output", "JSON"}, "The value 'JSON' is invalid for '--output <output>'."},
      {{"capture", "status", "--output", "json "}, "The value 'json ' is invalid for '--output <output>'."},
      {{"capture", "status", "--pretty=true"}, "'--pretty' does not take a value."},
      {{"capture", "status", "--output", "text", "--pretty"}, "--pretty can only be used with --output json."},
      {{"capture", "status", "--timeout", "0x10"}, "The value '0x10' is invalid for '--timeout <timeout>'."},
      {{"capture", "status", "--timeout", " 5"}, "The value ' 5' is invalid for '--timeout <timeout>'."},
      {{"capture", "status", "--timeout", "5.0"}, "The value '5.0' is invalid for '--timeout <timeout>'."},
      {{"capture", "status", "--timeout", ""}, "The value '' is invalid for '--timeout <timeout>'."},
      {{"capture", "status", "--timeout", "99999999999999999999"},
       "The value '99999999999999999999' is invalid for '--timeout <timeout>'."},
      {{"capture", "status", "--timeout", "0"}, "--timeout must be between 1 and 3600 seconds."},
      {{"capture", "status", "--timeout", "3601"}, "--timeout must be between 1 and 3600 seconds."},
      {{"capture", "status", "--timeout", "-5"}, "--timeout must be between 1 and 3600 seconds."},
      {{"capture", "status", "--tab-id", "tab"}, "Target IDs must be UUIDs."},
      {{"capture", "status", "--tab-id", ""}, "Target IDs must be UUIDs."},
      {{"capture", "status", "--tab-id", " 0f8fad5b-d9cb-469f-a165-70867728950e"}, "Target IDs must be UUIDs."},
      {{"capture", "status", "--tab-id", "0f8fad5bd9cb469fa16570867728950e"}, "Target IDs must be UUIDs."},
      {{"capture", "status", "--workspace-id", uuid, "--pane-id", "x"}, "Target IDs must be UUIDs."},
      {{"capture", "status", "--tab-id", "x", "--scope", "ALL"}, "Target IDs must be UUIDs."},
      {{"capture", "status", "--scope", "ALL"}, "--scope must be all or displayed."},
      {{"capture", "status", "--scope", "all "}, "--scope must be all or displayed."},
      // The target message comes before the timeout range, which is only tested when running.
      {{"capture", "status", "--tab-id", "x", "--timeout", "0"}, "Target IDs must be UUIDs."},
      {{"capture", "status", "\xff"}, "Argument 3 is not valid UTF-8."},
      {{"capture", "start", "--interface", "en0\xc0\xaf"}, "Argument 4 is not valid UTF-8."},
  };
  for (const auto& c : cases) {
    const auto outcome = run(c.arguments);
    EXPECT_EQ(outcome.status, 2) << c.message;
    // Only the first stderr line is compared, so any help text printed after the message does not
    // matter.
    EXPECT_EQ(errorLine(outcome), std::string("Error: ") + c.message);
    EXPECT_TRUE(outcome.out.empty()) << c.message;
  }
  EXPECT_TRUE(runner_->calls.empty());
}

TEST_F(NetloomCLICommandLineTest, SendsEachCommandWithItsLaunchPermissionAndTimeout) {
  struct Case {
    std::vector<std::string> arguments;
    NetloomCLICommand command;
    bool launch;
    double timeout;
  };
  // The timeout accepts a leading plus and leading zeros ("+0010" gives 10), and when it is given
  // twice the last value wins. app status is the only command sent without permission to launch,
  // and a run without --timeout passes 30.
  const Case cases[] = {
      {{"app", "status"}, NetloomCLICommand::appStatus, false, 30},
      {{"interfaces", "list"}, NetloomCLICommand::interfacesList, true, 30},
      {{"capture", "status"}, NetloomCLICommand::captureStatus, true, 30},
      {{"capture", "pause"}, NetloomCLICommand::capturePause, true, 30},
      {{"capture", "resume"}, NetloomCLICommand::captureResume, true, 30},
      {{"capture", "stop", "--timeout", "5"}, NetloomCLICommand::captureStop, true, 5},
      {{"capture", "stop", "--timeout", "+0010"}, NetloomCLICommand::captureStop, true, 10},
      {{"capture", "stop", "--timeout", "1"}, NetloomCLICommand::captureStop, true, 1},
      {{"capture", "stop", "--timeout", "3600"}, NetloomCLICommand::captureStop, true, 3600},
      {{"capture", "stop", "--timeout", "7", "--timeout", "8"}, NetloomCLICommand::captureStop, true, 8},
      {{"capture", "start", "--interface", "en0"}, NetloomCLICommand::captureStart, true, 30},
  };
  for (const auto& c : cases) {
    // Clearing the calls lets each case expect exactly one send.
    runner_->calls.clear();
    const auto outcome = run(c.arguments);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    ASSERT_EQ(runner_->calls.size(), 1u);
    EXPECT_EQ(runner_->calls[0].command, c.command);
    EXPECT_EQ(runner_->calls[0].launchIfNeeded, c.launch);
    // The timeout is compared as a double, so whole seconds must arrive exactly.
    EXPECT_EQ(runner_->calls[0].timeout, c.timeout);
  }
}

TEST_F(NetloomCLICommandLineTest, MergesTargetOptionsAsTyped) {
  // The workspace and tab IDs are upper case and the pane ID lower case; all are kept as typed.
  const auto outcome = run({"capture", "status", "--workspace-id", uuid, "--tab-id", uuid, "--pane-id",
                            "0f8fad5b-d9cb-469f-a165-70867728950e", "--scope", "displayed"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const NetloomCLIParams expected{
      {"workspace_id", NetloomCLIValue::string(uuid)},
      {"tab_id", NetloomCLIValue::string(uuid)},
      {"pane_id", NetloomCLIValue::string("0f8fad5b-d9cb-469f-a165-70867728950e")},
      {"scope", NetloomCLIValue::string("displayed")},
  };
  // Target options map to snake_case keys whose string values are unchanged.
  EXPECT_EQ(runner_->calls.at(0).params, expected);
  run({"capture", "status"});
  // Without target options the params map is empty, not filled with defaults.
  EXPECT_TRUE(runner_->calls.at(1).params.empty());
}

TEST_F(NetloomCLICommandLineTest, CheckCaptureStartValuesByTheirBytes) {
  const std::string twoByte = "\u00e9";
  auto repeat = [](const std::string& unit, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += unit;
    return text;
  };
  struct Case {
    std::string interface;
    std::optional<std::string> bpf;
    const char* message;  // nullptr: passes
  };
  const char* interfaceMessage = "--interface must contain between 1 and 256 UTF-8 bytes.";
  const char* bpfMessage = "--bpf cannot exceed 4096 UTF-8 bytes.";
  // Sizes count UTF-8 bytes: the two-byte character repeated 128 times makes 256 bytes and passes,
  // while 129 times makes 258 and fails. An interface of only whitespace fails however short it
  // is, including U+3000 and U+2028, and 250 letters plus 10 spaces exceeds 256. The last case
  // shows the interface is checked before the filter.
  const Case cases[] = {
      {"", std::nullopt, interfaceMessage},
      {" \t ", std::nullopt, interfaceMessage},
      {"\u3000\u2028", std::nullopt, interfaceMessage},
      {std::string(256, 'a'), std::nullopt, nullptr},
      {std::string(257, 'a'), std::nullopt, interfaceMessage},
      {std::string(250, 'a') + std::string(10, ' '), std::nullopt, interfaceMessage},
      {repeat(twoByte, 128), std::nullopt, nullptr},
      {repeat(twoByte, 129), std::nullopt, interfaceMessage},
      {"en0", std::string(4096, 'f'), nullptr},
      {"en0", std::string(4097, 'f'), bpfMessage},
      {"en0", repeat(twoByte, 2000), nullptr},
      {"en0", repeat(twoByte, 3000), bpfMessage},
      {"", std::string(5000, 'f'), interfaceMessage},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments{"capture", "start", "--interface", c.interface};
    // --bpf is added only for cases that carry a filter.
    if (c.bpf) arguments.insert(arguments.end(), {"--bpf", *c.bpf});
    const auto outcome = run(arguments);
    if (c.message) {
      EXPECT_EQ(outcome.status, 2) << c.interface.size();
      EXPECT_EQ(errorLine(outcome), std::string("Error: ") + c.message);
    } else {
      EXPECT_EQ(outcome.status, 0) << outcome.err;
    }
  }
  // Exactly four cases pass (256 letters, 128 two-byte characters, 4096 bytes of filter, 4000
  // bytes of filter), so only four sends happen.
  EXPECT_EQ(runner_->calls.size(), 4u);
}

TEST_F(NetloomCLICommandLineTest, SendsCaptureStartParamsExactlyAsTyped) {
  // Values are sent untrimmed, so " en0 " keeps its spaces.
  run({"capture", "start", "--interface", " en0 ", "--scope", "all"});
  run({"capture", "start", "--interface", "en0", "--bpf", ""});
  run({"capture", "start", "--interface=en0", "--bpf="});
  run({"capture", "start", "--interface", "en0", "--bpf", "tcp port 80"});
  ASSERT_EQ(runner_->calls.size(), 4u);
  EXPECT_EQ(runner_->calls[0].params, (NetloomCLIParams{{"interface_id", NetloomCLIValue::string(" en0 ")},
                                                        {"scope", NetloomCLIValue::string("all")}}));
  const NetloomCLIParams emptyFilter{{"interface_id", NetloomCLIValue::string("en0")},
                                     {"capture_filter", NetloomCLIValue::string("")}};
  // An empty --bpf is still sent as an empty capture_filter, whether given as a separate argument
  // or with "=".
  EXPECT_EQ(runner_->calls[1].params, emptyFilter);
  EXPECT_EQ(runner_->calls[2].params, emptyFilter);
  EXPECT_EQ(runner_->calls[3].params.at("capture_filter"), NetloomCLIValue::string("tcp port 80"));
}

TEST_F(NetloomCLICommandLineTest, PrintsAnswersAndFailuresWithTheirStatuses) {
  // The data is built with "b" before "a", yet the printed JSON has every key in sorted order,
  // including the keys inside data.
  runner_->answer = NetloomCLIResponse{1, "r", true, NetloomCLICommand::appStatus,
                                       NetloomCLIParams{{"b", NetloomCLIValue::integer(1)},
                                                        {"a", NetloomCLIValue::string("x")}},
                                       std::nullopt};
  auto ok = run({"capture", "status"});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, R"({"command":"capture.status","data":{"a":"x","b":1},"ok":true,"request_id":"r","schema_version":1})"
                    "\n");
  EXPECT_TRUE(ok.err.empty());

  runner_->answer = NetloomCLIResponse{1, "r", false, NetloomCLICommand::appStatus, std::nullopt,
                                       NetloomCLIErrorPayload{"busy", "Netloom is busy."}};
  // A refused request exits 4; with text output only the error message goes to stderr and stdout
  // stays empty.
  auto refused = run({"capture", "status", "--output", "text"});
  EXPECT_EQ(refused.status, 4);
  EXPECT_EQ(refused.err, "Netloom is busy.\n");
  EXPECT_TRUE(refused.out.empty());

  // A request failure exits 3, and the default JSON output puts a failure object with the command
  // that was run on stderr.
  runner_->answer = std::unexpected(NetloomCLIRequestFailure{"rid", "timeout", "Netloom did not respond before the timeout."});
  auto timedOut = run({"capture", "stop"});
  EXPECT_EQ(timedOut.status, 3);
  // Parsing and comparing as JSON makes the check independent of key order and spacing.
  auto json = nlohmann::json::parse(timedOut.err);
  EXPECT_EQ(json, nlohmann::json::parse(R"({"command":"capture.stop","ok":false,"request_id":"rid","schema_version":1,
      "error":{"code":"timeout","message":"Netloom did not respond before the timeout."}})"));

  // A client error exits 3 as well, and in text form prints the same timeout sentence.
  runner_->answer = std::unexpected(NetloomCLIClientError{NetloomCLIClientError::Kind::timeout, {}});
  auto early = run({"capture", "stop", "--output", "text"});
  EXPECT_EQ(early.status, 3);
  EXPECT_EQ(early.err, "Netloom did not respond before the timeout.\n");

  runner_->answer = std::unexpected(NetloomCLITransportError{"The CLI request file is too large."});
  auto transport = run({"capture", "stop"});
  EXPECT_EQ(transport.status, 3);
  auto transportJSON = nlohmann::json::parse(transport.err);
  EXPECT_EQ(transportJSON["error"]["code"], "transport_error");
  // The transport error is built from a message alone, yet the printed object still has a
  // 36-character request ID.
  EXPECT_EQ(transportJSON["request_id"].get<std::string>().size(), 36u);
}

}  // namespace
