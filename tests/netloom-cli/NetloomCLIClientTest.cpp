// The request cycle in-process, with the notification centre and the launcher replaced.

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/PrivateFiles.hpp"
#include "netloom-cli/Transport/NetloomCLIClient.hpp"

namespace fs = std::filesystem;
using namespace netloom::cli;
using namespace std::chrono_literals;

namespace {

// Records each posted name and counts observe calls, but returns no observer, so no notification
// ever reaches the client.
class SilentCenter : public NetloomCLINotificationCentering {
 public:
  std::vector<std::string> posts;
  int observations = 0;
  void post(std::string_view name) override { posts.emplace_back(name); }
  std::unique_ptr<NetloomCLINotificationObserving> observe(std::string_view, std::function<void()>) override {
    ++observations;
    return nullptr;
  }
};

// Not running; its launch does what the test asks.
class ScriptedLauncher : public NetloomCLIAppLaunching {
 public:
  bool running = false;
  // Called on each launch with the client's completion, which the test may call at once, later
  // from another thread, or never; if it is left empty, reaching launch throws
  // std::bad_function_call.
  std::function<std::expected<void, NetloomCLIClientError>(std::function<void(std::optional<std::string>)>)> onLaunch;
  int launches = 0;
  bool isAppRunning() override { return running; }
  std::expected<void, NetloomCLIClientError> launch(std::function<void(std::optional<std::string>)> completion) override {
    ++launches;
    return onLaunch(std::move(completion));
  }
};

class NetloomCLIClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = "/tmp/nlc-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
  }
  void TearDown() override {
    // Threads started by onLaunch are joined before the directory is removed, so a late completion
    // cannot outlive the test's files.
    for (auto& thread : threads_) thread.join();
    fs::remove_all(base_);
  }

  // Each call builds a new client over base_/CLI that shares the same centre and launcher objects.
  NetloomCLIClient client() { return NetloomCLIClient(NetloomCLIFileStore(base_ / "CLI"), center_, launcher_); }
  fs::path requests() const { return base_ / "CLI" / "Requests"; }
  bool noRequestFiles() const { return !fs::exists(requests()) || fs::is_empty(requests()); }

  // The id of the one waiting request file.
  std::string waitingRequestID() const {
    // Returns the file name without its extension for the first entry; callers expect exactly one
    // entry.
    for (const auto& entry : fs::directory_iterator(requests())) return entry.path().stem();
    return {};
  }

  void answer(const std::string& id) {
    // Writes a successful capture.status response for id into Responses, where the test expects
    // the client to find and remove it.
    netloom::platform::writePrivateFileAtomically(
        base_ / "CLI" / "Responses" / (id + ".json"),
        R"({"schema_version":1,"request_id":")" + id + R"(","ok":true,"command":"capture.status"})");
  }

  fs::path base_;
  std::vector<std::thread> threads_;
  std::shared_ptr<SilentCenter> center_ = std::make_shared<SilentCenter>();
  std::shared_ptr<ScriptedLauncher> launcher_ = std::make_shared<ScriptedLauncher>();
};

TEST_F(NetloomCLIClientTest, FailsAtOnceWhenItMayNotLaunchAndTouchesNothing) {
  // Launching is not allowed and the launcher reports the app as not running, so send fails with
  // timeout before creating the store directory or observing.
  auto result = client().send(NetloomCLICommand::captureStatus, {}, false, 30);
  ASSERT_FALSE(result);
  EXPECT_EQ(errorCode(result.error()), "timeout");
  EXPECT_TRUE(std::holds_alternative<NetloomCLIClientError>(result.error()));
  EXPECT_FALSE(fs::exists(base_ / "CLI"));
  EXPECT_EQ(center_->observations, 0);
}

TEST_F(NetloomCLIClientTest, AnAppThatCannotBeFoundRemovesTheRequest) {
  launcher_->onLaunch = [](auto) {
    return std::unexpected(NetloomCLIClientError{NetloomCLIClientError::Kind::appNotFound, {}});
  };
  auto result = client().send(NetloomCLICommand::captureStatus, {}, true, 30);
  ASSERT_FALSE(result);
  const auto& failure = std::get<NetloomCLIRequestFailure>(result.error());
  EXPECT_EQ(failure.code, "app_not_found");
  EXPECT_EQ(failure.message, "Netloom.app could not be found.");
  // 36 characters is the length of a hyphenated UUID string.
  EXPECT_EQ(failure.requestID.size(), 36u);
  EXPECT_TRUE(noRequestFiles());
}

TEST_F(NetloomCLIClientTest, ALateLaunchFailureEndsTheWaitRightAway) {
  launcher_->onLaunch = [this](std::function<void(std::optional<std::string>)> completion) {
    threads_.emplace_back([completion = std::move(completion)] {
      std::this_thread::sleep_for(300ms);  // the launch fails some time after it started
      completion("it crashed.");
    });
    return std::expected<void, NetloomCLIClientError>();
  };
  const auto start = std::chrono::steady_clock::now();
  auto result = client().send(NetloomCLICommand::captureStatus, {}, true, 30);
  ASSERT_FALSE(result);
  const auto& failure = std::get<NetloomCLIRequestFailure>(result.error());
  EXPECT_EQ(failure.code, "launch_failed");
  EXPECT_EQ(failure.message, "Netloom could not be launched: it crashed.");
  // The 30-second timeout is not waited out: the failure arrives after about 300ms, and the 10s
  // bound leaves room for slow machines.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(noRequestFiles());
}

TEST_F(NetloomCLIClientTest, AnAnswerThatCameWithALaunchFailureStillWins) {
  launcher_->onLaunch = [this](std::function<void(std::optional<std::string>)> completion) {
    // The answer is written while the launch is in progress, before completion reports the
    // failure, and the answer must still be the result.
    answer(waitingRequestID());
    completion("late failure.");
    return std::expected<void, NetloomCLIClientError>();
  };
  auto result = client().send(NetloomCLICommand::captureStatus, {}, true, 30);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok);
  EXPECT_TRUE(fs::is_empty(base_ / "CLI" / "Responses"));  // accepted answers are removed
  EXPECT_FALSE(noRequestFiles());                           // the request is the application's
}

TEST_F(NetloomCLIClientTest, PostsTheRequestNotificationWhenRunningAndGivesUpAtTheDeadline) {
  launcher_->running = true;
  const auto start = std::chrono::steady_clock::now();
  // With the app running and a one-second deadline, the client posts once, observes once, never
  // launches, and returns after at least one second.
  auto result = client().send(NetloomCLICommand::captureStatus, {}, true, 1);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result);
  EXPECT_EQ(errorCode(result.error()), "timeout");
  EXPECT_EQ(center_->posts, std::vector<std::string>{"com.quillnet.netloom.cli.request"});
  EXPECT_EQ(center_->observations, 1);
  EXPECT_EQ(launcher_->launches, 0);
  EXPECT_GE(elapsed, 1s);
  EXPECT_LT(elapsed, 5s);
  EXPECT_TRUE(noRequestFiles());
}

TEST_F(NetloomCLIClientTest, AFailedWriteIsATransportError) {
  launcher_->running = true;
  fs::create_directories(base_ / "CLI");
  // Making Requests a symlink to base_ causes the request write to fail, and the failure comes
  // before any notification is posted.
  fs::create_directory_symlink(base_, base_ / "CLI" / "Requests");
  auto result = client().send(NetloomCLICommand::captureStatus, {}, true, 30);
  ASSERT_FALSE(result);
  const auto& failure = std::get<NetloomCLIRequestFailure>(result.error());
  EXPECT_EQ(failure.code, "transport_error");
  EXPECT_EQ(failure.message, "The CLI request file has unsafe metadata.");
  EXPECT_TRUE(center_->posts.empty());
}

}  // namespace
