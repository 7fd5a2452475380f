/*
 * Exercises named notifications through a private temporary directory. Each observer started under
 * a name gets a socket in that name's subdirectory, and postNotification returns how many
 * observers it reached. The fixture makes a fresh directory for every test and removes it
 * afterwards, so no sockets carry over between tests. The tests cover delivery to every observer
 * of one name, the permissions of the directory and its sockets, cleanup when an observer ends or
 * its owner dies, name validation, and a handler that destroys its own observer.
 */
#include "Platform/Notifications.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "tests/Platform/ThreadCounter.hpp"

namespace fs = std::filesystem;
using namespace netloom::platform;
using namespace std::chrono_literals;

namespace {

using ThreadCounter = netloom::platform::testing::ThreadCounter;

class NotificationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A long directory name: socket paths must still fit.
    std::string pattern = "/tmp/nln-" + std::string(60, 'x') + "-XXXXXX";
    // mkdtemp rewrites the trailing XXXXXX inside the string's own buffer, which is why data() is
    // passed and the string is copied into dir_ only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(NotificationsTest, APostWakesEveryObserverOfThatNameOnly) {
  ThreadCounter first, second, other;
  auto a = NotificationObserver::start(dir_, "com.example.ping", [&] { first.add(); });
  auto b = NotificationObserver::start(dir_, "com.example.ping", [&] { second.add(); });
  auto c = NotificationObserver::start(dir_, "com.example.other", [&] { other.add(); });
  ASSERT_TRUE(a && b && c);
  struct stat st {};
  ASSERT_EQ(::lstat((dir_ / "com.example.ping").c_str(), &st), 0);
  // Only the permission bits are compared: the name's directory must be owner-only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& entry : fs::directory_iterator(dir_ / "com.example.ping")) {
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // Two observers share this name, so one post reaches both of them; the third listens on another
  // name and is never counted.
  EXPECT_EQ(postNotification(dir_, "com.example.ping"), 2u);
  EXPECT_TRUE(first.waitFor(1));
  EXPECT_TRUE(second.waitFor(1));
  EXPECT_EQ(postNotification(dir_, "com.example.ping"), 2u);
  EXPECT_TRUE(first.waitFor(2));
  // A name that nobody observes reaches no one and returns zero rather than failing.
  EXPECT_EQ(postNotification(dir_, "com.example.nobody"), 0u);
}

TEST_F(NotificationsTest, AnEndedObservationLeavesNoSocketAndDeadOnesAreSweptByPosts) {
  {
    auto observer = NotificationObserver::start(dir_, "n", [] {});
    ASSERT_TRUE(observer);
  }
  // Leaving the block destroys the observer, which must remove its socket, leaving the name's
  // directory present but empty.
  EXPECT_TRUE(fs::is_empty(dir_ / "n"));

  // A socket whose owner died without cleaning up: bound, then closed.
  const auto stale = dir_ / "n" / "0000000000000000.sock";
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", stale.c_str());
  // snprintf truncates a path that does not fit sun_path, and binding would then name a different
  // file, so the stale-socket check runs only when the path fits.
  if (stale.string().size() < sizeof address.sun_path) {
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    // Nobody listens on the closed socket, so the post counts zero and deletes the stale file.
    EXPECT_EQ(postNotification(dir_, "n"), 0u);
    EXPECT_FALSE(fs::exists(stale));
  } else {
    ::close(fd);
  }
}

TEST_F(NotificationsTest, RefusesNamesThatAreNotOnePathComponent) {
  for (const char* bad : {"", ".", "..", "a/b", "../x"}) {
    EXPECT_FALSE(isValidNotificationName(bad)) << bad;
    EXPECT_FALSE(NotificationObserver::start(dir_, bad, [] {})) << bad;
    EXPECT_EQ(postNotification(dir_, bad), 0u);
  }
}

TEST_F(NotificationsTest, TheHandlerMayEndItsOwnObservation) {
  ThreadCounter ended;
  std::unique_ptr<NotificationObserver> observer;
  std::mutex mutex;
  // The handler takes the observer out under the mutex and destroys it from inside its own
  // callback.
  auto started = NotificationObserver::start(dir_, "self", [&] {
    std::unique_ptr<NotificationObserver> mine;
    {
      std::lock_guard lock(mutex);
      mine = std::move(observer);
    }
    mine.reset();
    ended.add();
  });
  ASSERT_TRUE(started);
  {
    std::lock_guard lock(mutex);
    // The observer is stored under the same mutex before anything is posted, so the handler always
    // finds it set.
    observer = std::move(*started);
  }
  postNotification(dir_, "self");
  ASSERT_TRUE(ended.waitFor(1));
  EXPECT_TRUE(fs::is_empty(dir_ / "self"));
}

}  // namespace
