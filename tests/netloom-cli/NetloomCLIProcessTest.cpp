// The real netloom-cli against the stand-in application, each case in directories of its own.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/cli/Harness/CliTestEnvironment.hpp"

namespace fs = std::filesystem;
using netloom::standin::CliTestEnvironment;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Holds when the directory was never created or is empty, since the CLI may leave either state
// behind after cleaning up.
bool isEmptyOrMissing(const fs::path& dir) { return !fs::exists(dir) || fs::is_empty(dir); }

// Entry names of the directory, or an empty list when it does not exist, so a missing runtime base
// counts as untouched.
std::vector<std::string> fileNames(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  return names;
}

TEST(NetloomCLIProcessTest, PrintsTheApplicationsAnswerAndExitsZero) {
  CliTestEnvironment env;
  ASSERT_TRUE(env.startStandin());
  const auto result = env.runCLI({"capture", "start", "--interface", "en0", "--bpf", "tcp"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(result.err.empty());
  const auto answer = json::parse(result.out);
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["command"], "capture.start");
  EXPECT_EQ(answer["data"]["params"], json({{"interface_id", "en0"}, {"capture_filter", "tcp"}}));

  const auto requests = env.journal("request");
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0]["request"];
  EXPECT_EQ(request["schema_version"], 1);
  EXPECT_EQ(request["request_id"], answer["request_id"]);
  EXPECT_EQ(request["command"], "capture.start");
  // A 20-character created_at and an expires_at ending in Z match a UTC timestamp such as
  // 2000-01-01T00:00:00Z.
  EXPECT_EQ(request["created_at"].get<std::string>().size(), 20u);
  EXPECT_EQ(request["expires_at"].get<std::string>().back(), 'Z');
  // The answer is removed once accepted; the request was taken by the application.
  EXPECT_TRUE(isEmptyOrMissing(env.storeRoot() / "Responses"));
  EXPECT_TRUE(isEmptyOrMissing(env.storeRoot() / "Requests"));
}

TEST(NetloomCLIProcessTest, AnApplicationErrorGoesToStandardErrorWithStatusFour) {
  CliTestEnvironment env;
  // The script makes the first answer a failure. The CLI prints the whole JSON response to
  // standard error, leaves standard output empty and exits 4.
  env.setScript({{"answers", {{{"ok", false}, {"error", {{"code", "busy"}, {"message", "Netloom is busy."}}}}}}});
  ASSERT_TRUE(env.startStandin());
  const auto result = env.runCLI({"capture", "stop"});
  EXPECT_EQ(result.status, 4);
  EXPECT_TRUE(result.out.empty());
  const auto answer = json::parse(result.err);
  EXPECT_EQ(answer["error"], json({{"code", "busy"}, {"message", "Netloom is busy."}}));

  // In text form the same failure prints only the error message.
  const auto text = env.runCLI({"capture", "stop", "--output", "text"});
  EXPECT_EQ(text.status, 4);
  EXPECT_EQ(text.err, "Netloom is busy.\n");
}

// A carriage return in the application's message would let it overwrite the line on the
// terminal: text output escapes it like every other control character.
TEST(NetloomCLIProcessTest, TextOutputEscapesACarriageReturnFromTheApplication) {
  CliTestEnvironment env;
  env.setScript({{"answers",
                  {{{"ok", false}, {"error", {{"code", "busy"}, {"message", "Netloom is busy.\rAll is well.\x1b[K"}}}},
                   {{"ok", true}, {"data", {{"state", "idle\r\nrunning"}}}}}}});
  ASSERT_TRUE(env.startStandin());
  const auto failed = env.runCLI({"capture", "stop", "--output", "text"});
  EXPECT_EQ(failed.status, 4);
  EXPECT_EQ(failed.err, "Netloom is busy.\\u000dAll is well.\\u001b[K\n");
  const auto answered = env.runCLI({"capture", "status", "--output", "text"});
  EXPECT_EQ(answered.status, 0) << answered.err;
  EXPECT_EQ(answered.out, "state: idle\\u000d\nrunning\n");
}

TEST(NetloomCLIProcessTest, TimesOutWithStatusThreeAndTheRequestId) {
  CliTestEnvironment env;
  env.setScript({{"answers", {{{"respond", false}}}}});
  ASSERT_TRUE(env.startStandin());
  const auto result = env.runCLI({"capture", "stop", "--timeout", "1"});
  EXPECT_EQ(result.status, 3);
  const auto failure = json::parse(result.err);
  EXPECT_EQ(failure["ok"], false);
  EXPECT_EQ(failure["command"], "capture.stop");
  EXPECT_EQ(failure["error"], json({{"code", "timeout"}, {"message", "Netloom did not respond before the timeout."}}));
  const auto requests = env.journal("request");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(failure["request_id"], requests[0]["request"]["request_id"]);
  // Between 1 s and 10 s: the timeout is not cut short, and the wait does not hang.
  EXPECT_GE(result.elapsed, 1s);
  EXPECT_LT(result.elapsed, 10s);
}

TEST(NetloomCLIProcessTest, FindsAnAnswerThatCameWithoutANotification) {
  CliTestEnvironment env;
  // notify false with a 300 ms delay means the answer appears with no signal, so only the CLI's
  // own polling can find it.
  env.setScript({{"answers", {{{"notify", false}, {"delay_ms", 300}}}}});
  ASSERT_TRUE(env.startStandin());
  const auto result = env.runCLI({"interfaces", "list", "--timeout", "20"});
  ASSERT_EQ(result.status, 0) << result.err;
  // Polling every 0.1 s finds it long before the timeout.
  EXPECT_LT(result.elapsed, 5s);
}

TEST(NetloomCLIProcessTest, AnswersStatusLocallyWhileTheApplicationIsNotRunning) {
  CliTestEnvironment env;
  const auto result = env.runCLI({"app", "status"});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto answer = json::parse(result.out);
  EXPECT_EQ(answer["data"]["running"], false);
  EXPECT_EQ(answer["data"]["capture_phase"], "unavailable");
  EXPECT_EQ(answer["data"]["packet_count"], 0);
  EXPECT_TRUE(answer["data"]["active_document"].is_null());
  // The local answer creates no store, no runtime directory and no journal entry.
  EXPECT_FALSE(fs::exists(env.storeRoot()));
  // Asking whether the application runs creates nothing, not even the runtime directory.
  EXPECT_FALSE(fs::exists(env.runtimeBase() / "netloom"));
  EXPECT_TRUE(env.journal().empty());

  // While it runs, the status goes to the application like any other request.
  ASSERT_TRUE(env.startStandin());
  const auto running = env.runCLI({"app", "status"});
  ASSERT_EQ(running.status, 0) << running.err;
  EXPECT_EQ(env.journal("request").size(), 1u);
}

TEST(NetloomCLIProcessTest, LaunchesTheApplicationWhichAnswersTheWaitingRequest) {
  CliTestEnvironment env;
  // exit_after_requests 1 lets the launched process exit once it has answered the single request.
  env.setScript({{"exit_after_requests", 1}});
  // Nothing is running, so the CLI launches the executable named by NETLOOM_APP_EXECUTABLE with
  // --netloom-cli-launch. The launched process then answers the request already waiting.
  env.setVariable("NETLOOM_APP_EXECUTABLE", NETLOOM_STANDIN_EXECUTABLE);
  const auto result = env.runCLI({"capture", "status"});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto starts = env.journal("start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["arguments"], json::array({"--netloom-cli-launch"}));
  EXPECT_EQ(env.journal("request").size(), 1u);
}

TEST(NetloomCLIProcessTest, FindsTheApplicationThroughItsDesktopFile) {
  CliTestEnvironment env;
  env.setScript({{"exit_after_requests", 1}});
  const auto share = env.root() / "share";
  fs::create_directories(share / "applications");
  // Without NETLOOM_APP_EXECUTABLE, the executable comes from this desktop file under
  // XDG_DATA_DIRS. The main Exec quotes the path and adds a %U field code, while another action's
  // Exec names /bin/false. The single recorded start with --netloom-cli-launch shows the main
  // entry was used.
  std::ofstream(share / "applications" / "com.quillnet.netloom.desktop")
      << "[Desktop Entry]\nType=Application\nName=Netloom\nExec=\"" << NETLOOM_STANDIN_EXECUTABLE
      << "\" %U\n[Desktop Action other]\nExec=/bin/false\n";
  env.setVariable("XDG_DATA_DIRS", share.string());
  const auto result = env.runCLI({"interfaces", "list"});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto starts = env.journal("start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["arguments"], json::array({"--netloom-cli-launch"}));
}

TEST(NetloomCLIProcessTest, ReportsALaunchThatFails) {
  struct Case {
    std::string executable;
    std::string message;
  };
  const Case cases[] = {
      {NETLOOM_STANDIN_EXECUTABLE, "Netloom could not be launched: The application exited with status 3 before answering."},
      {"/nonexistent/netloom", "Netloom could not be launched: /nonexistent/netloom could not be started (No such file or directory)."},
  };
  for (const auto& c : cases) {
    CliTestEnvironment env;
    env.setScript({{"start_exit_status", 3}});
    env.setVariable("NETLOOM_APP_EXECUTABLE", c.executable);
    const auto result = env.runCLI({"capture", "status", "--timeout", "60"});
    EXPECT_EQ(result.status, 3);
    const auto failure = json::parse(result.err);
    EXPECT_EQ(failure["error"], json({{"code", "launch_failed"}, {"message", c.message}}));
    // A 36-character request ID, the length of a hyphenated UUID, is reported even though no
    // request file is left behind.
    EXPECT_EQ(failure["request_id"].get<std::string>().size(), 36u);
    EXPECT_TRUE(isEmptyOrMissing(env.storeRoot() / "Requests"));
    // The failure is noticed long before the 60 s timeout.
    EXPECT_LT(result.elapsed, 30s);
  }
}

TEST(NetloomCLIProcessTest, ReportsAnApplicationThatCannotBeFound) {
  CliTestEnvironment env;
  const auto result = env.runCLI({"capture", "status", "--output", "text"});
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.err, "Netloom.app could not be found.\n");
  const auto json = env.runCLI({"capture", "status"});
  EXPECT_EQ(json::parse(json.err)["error"]["code"], "app_not_found");
  EXPECT_TRUE(isEmptyOrMissing(env.storeRoot() / "Requests"));
}

TEST(NetloomCLIProcessTest, NeverAcceptsADefectiveAnswerAndLeavesItInPlace) {
  for (const char* defect : {"wrong_request_id", "schema_2", "mode_0644", "symlink", "oversized", "invalid_json"}) {
    CliTestEnvironment env;
    env.setScript({{"answers", {{{"defect", defect}}}}});
    ASSERT_TRUE(env.startStandin());
    const auto result = env.runCLI({"capture", "status", "--timeout", "1"});
    EXPECT_EQ(result.status, 3) << defect;
    const auto failure = json::parse(result.err);
    EXPECT_EQ(failure["error"]["code"], "timeout") << defect;
    // On a busy machine the 32 MiB answer may still be on its way to disk when the CLI gives
    // up: wait until the stand-in has finished writing it.
    auto responses = env.journal("response");
    for (int wait = 0; responses.empty() && wait < 600; ++wait) {
      std::this_thread::sleep_for(50ms);
      responses = env.journal("response");
    }
    ASSERT_EQ(responses.size(), 1u) << defect;
    // The answer sits at Responses/<request_id>.json. lstat checks a symlink answer itself rather
    // than its target.
    const auto path = env.storeRoot() / "Responses" / (failure["request_id"].get<std::string>() + ".json");
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << defect << ": the answer must be left alone";
    EXPECT_TRUE(isEmptyOrMissing(env.storeRoot() / "Requests")) << defect;
  }
}

TEST(NetloomCLIProcessTest, RejectsBadArgumentsBeforeTouchingAnything) {
  CliTestEnvironment env;
  // A blank --interface counts as empty, so it fails the 1 to 256 byte rule and exits 2 with an
  // Error: line.
  const auto result = env.runCLI({"capture", "start", "--interface", " ", "--timeout", "5"});
  EXPECT_EQ(result.status, 2);
  EXPECT_TRUE(result.err.starts_with("Error: --interface must contain between 1 and 256 UTF-8 bytes.\n")) << result.err;
  const auto timeout = env.runCLI({"capture", "stop", "--timeout", "0"});
  EXPECT_EQ(timeout.status, 2);
  EXPECT_TRUE(timeout.err.starts_with("Error: --timeout must be between 1 and 3600 seconds.\n"));
  // Neither failing run may create the store or anything in the runtime base.
  EXPECT_FALSE(fs::exists(env.storeRoot()));
  EXPECT_TRUE(fileNames(env.runtimeBase()).empty());
}

}  // namespace
