/*
 * Covers the single-instance helpers: parsing the Exec key of a desktop entry into arguments, a
 * per-directory lock that isApplicationRunning detects, and a detached launch whose exit status is
 * reported through a callback.
 */
#include "Platform/ApplicationInstance.hpp"

#include <sys/wait.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace netloom::platform;
using namespace std::chrono_literals;

namespace {

TEST(ApplicationInstanceTest, ReadsTheExecLineOfTheMainGroup) {
  struct Case {
    const char* text;
    std::optional<std::vector<std::string>> arguments;
  };
  using Args = std::vector<std::string>;
  // Only Exec in the [Desktop Entry] group counts; %U and %f are dropped, %% becomes %, quotes
  // group words, and an unterminated quote or an Exec left empty once codes are dropped gives
  // nullopt.
  const Case cases[] = {
      {"[Desktop Entry]\nExec=/opt/netloom/bin/netloom %U\n", Args{"/opt/netloom/bin/netloom"}},
      {"[Desktop Entry]\r\nExec = netloom --flag %f\r\n", Args{"netloom", "--flag"}},
      {"[Desktop Entry]\nExec=\"/opt/Net loom/app\" \"a \\\"b\\\"\" 100%%\n", Args{"/opt/Net loom/app", "a \"b\"", "100%"}},
      {"[Desktop Entry]\nExec=/opt/a\\sb\n", Args{"/opt/a", "b"}},  // an escaped space still separates
      {"[Desktop Action x]\nExec=/bin/false\n[Desktop Entry]\nName=N\n", std::nullopt},
      {"# comment\n[Desktop Entry]\nExec[de]=/x\nTryExec=/y\n", std::nullopt},
      {"[Desktop Entry]\nExec=\"/unterminated\n", std::nullopt},
      {"[Desktop Entry]\nExec=%U\n", std::nullopt},
      {"[Desktop Entry]\nExec=\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desktopEntryExecArguments(c.text), c.arguments) << c.text;
  }
}

TEST(ApplicationInstanceTest, RunsWhileTheLockIsHeld) {
  std::string pattern = "/tmp/nla-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  EXPECT_FALSE(isApplicationRunning(dir));
  {
    auto lock = ApplicationLock::acquire(dir);
    ASSERT_TRUE(lock);
    EXPECT_TRUE(isApplicationRunning(dir));
    auto second = ApplicationLock::acquire(dir);
    ASSERT_FALSE(second);
    // A second acquire in the same process is refused with EWOULDBLOCK, and leaving the block
    // releases the first lock, so the folder no longer reports a running application.
    EXPECT_EQ(second.error(), EWOULDBLOCK);
  }
  EXPECT_FALSE(isApplicationRunning(dir));
  fs::remove_all(dir);
}

TEST(ApplicationInstanceTest, SpawnsDetachedAndReportsTheExitStatus) {
  std::mutex mutex;
  std::condition_variable signal;
  std::optional<int> status;
  // The shell exits 7 only if its session id equals its own pid, that is, if it leads a new
  // session.
  auto pid = spawnDetached({"sh", "-c", "test \"$(ps -o sid= -p $$)\" -eq $$ && exit 7"});
  ASSERT_TRUE(pid);
  watchProcessExit(*pid, [&](int waitStatus) {
    std::lock_guard lock(mutex);
    status = waitStatus;
    signal.notify_all();
  });
  std::unique_lock lock(mutex);
  ASSERT_TRUE(signal.wait_for(lock, 30s, [&] { return status.has_value(); }));
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 7);  // it led its own session

  // A missing program reports ENOENT to the caller, and an empty argument list fails.
  EXPECT_EQ(spawnDetached({"/nonexistent/program"}).error(), ENOENT);
  EXPECT_FALSE(spawnDetached({}));
}

}  // namespace
