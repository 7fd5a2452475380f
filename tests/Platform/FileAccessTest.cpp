/*
 * Checks the file-access layer inside a fresh directory per case under the system temp folder.
 * readPrivateFile accepts only regular files without group or other access, within a size limit;
 * openUserRegularFile follows links but still requires a regular file; resolveUserPath returns the
 * path a chain of links names. Both user-path functions refuse links that the kernel's
 * protected_symlinks rule would refuse. The fixture's write helper sets each file's mode
 * explicitly, so permissions do not depend on the umask.
 */
#include "Platform/FileAccess.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace netloom::platform;

namespace {

class FileAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Joining the process id and the test name keeps concurrent processes and different tests
    // apart, and remove_all clears leftovers of an earlier run.
    dir_ = fs::temp_directory_path() /
           ("netloom-fa-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // chmod runs after writing so the mode is exactly the one asked for, not whatever the umask left
  // on the new file.
  fs::path write(const std::string& name, const std::string& text, mode_t mode) {
    const fs::path p = dir_ / name;
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
    return p;
  }

  fs::path dir_;
};

TEST_F(FileAccessTest, ReadsPrivateFileUpToItsLimit) {
  const auto p = write("a", "12345", 0600);
  auto data = readPrivateFile(p, 5);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->size(), 5u);
  // A limit of 4 for the 5-byte file fails with tooLarge instead of returning part of the file.
  auto tooBig = readPrivateFile(p, 4);
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().failure, FileAccessFailure::tooLarge);
}

// Each path fails for its own reason: mode 0644 opens the file to group and others, a link to a
// private file is still refused as a link, and the FIFO, the directory and the missing name fail
// by type or absence.
TEST_F(FileAccessTest, RefusesWhatIsNotAPrivateRegularFile) {
  const auto open = write("open", "x", 0644);
  const auto priv = write("priv", "x", 0600);
  const fs::path link = dir_ / "link";
  fs::create_symlink(priv, link);
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    fs::path path;
    FileAccessFailure expected;
  } cases[] = {
      {open, FileAccessFailure::groupOrOtherAccess},
      {link, FileAccessFailure::symbolicLink},
      {fifo, FileAccessFailure::notRegularFile},  // must not hang
      {dir_, FileAccessFailure::notRegularFile},
      {dir_ / "missing", FileAccessFailure::notFound},
  };
  for (const auto& c : cases) {
    auto r = readPrivateFile(c.path, 100);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().failure, c.expected) << c.path;
  }
}

// A user's file is reached through its links; what it reaches must still be a regular file.
TEST_F(FileAccessTest, UserFilesAreReachedThroughLinks) {
  const auto capture = write("capture", "abc", 0644);
  fs::create_symlink(capture, dir_ / "absolute");
  fs::create_symlink("absolute", dir_ / "chained");
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, dir_ / "to-fifo");
  fs::create_symlink("/dev/zero", dir_ / "to-device");
  fs::create_symlink(dir_, dir_ / "to-folder");
  fs::create_symlink("nowhere", dir_ / "dangling");

  // An absolute link and a link to that link both reach the 3-byte file, and info receives its
  // stat data.
  for (const char* name : {"absolute", "chained"}) {
    struct stat info {};
    auto fd = openUserRegularFile(dir_ / name, &info);
    ASSERT_TRUE(fd) << name;
    EXPECT_EQ(info.st_size, 3) << name;
    EXPECT_EQ(readAll(fd->get(), 10)->size(), 3u) << name;
    // The system's own files still refuse the same link.
    EXPECT_EQ(openRegularFile(dir_ / name).error().failure, FileAccessFailure::symbolicLink) << name;
  }
  // Links that reach a FIFO, a device, a folder or nothing are refused even though links
  // themselves are followed.
  const struct {
    const char* name;
    FileAccessFailure expected;
  } refused[] = {
      {"to-fifo", FileAccessFailure::notRegularFile},  // must not hang
      {"to-device", FileAccessFailure::notRegularFile},
      {"to-folder", FileAccessFailure::notRegularFile},
      {"dangling", FileAccessFailure::notFound},
  };
  for (const auto& c : refused) {
    auto fd = openUserRegularFile(dir_ / c.name);
    ASSERT_FALSE(fd) << c.name;
    EXPECT_EQ(fd.error().failure, c.expected) << c.name;
  }
}

// Relative link targets resolve against the link's folder: newest names latest, which names
// captures/today, and a name that does not exist yet is kept as given.
TEST_F(FileAccessTest, UserPathsResolveToWhatTheirLinksName) {
  fs::create_directories(dir_ / "captures");
  write("captures/today", "x", 0644);
  fs::create_symlink("captures/today", dir_ / "latest");
  fs::create_symlink("latest", dir_ / "newest");
  fs::create_symlink(dir_ / "captures" / "tomorrow", dir_ / "planned");
  fs::create_symlink("captures", dir_ / "folder-link");
  fs::create_symlink("loop-b", dir_ / "loop-a");
  fs::create_symlink("loop-a", dir_ / "loop-b");

  const struct {
    fs::path given;
    fs::path resolved;
  } cases[] = {
      {dir_ / "latest", dir_ / "captures/today"},
      {dir_ / "newest", dir_ / "captures/today"},
      {dir_ / "planned", dir_ / "captures/tomorrow"},  // a dangling link names the file to create
      {dir_ / "captures/today", dir_ / "captures/today"},
      {dir_ / "new-file", dir_ / "new-file"},
      {dir_ / "folder-link/../latest", dir_ / "captures/today"},  // ".." leaves the link's target
      {dir_ / "folder-link/./today", dir_ / "captures/today"},
  };
  for (const auto& c : cases) {
    auto resolved = resolveUserPath(c.given);
    ASSERT_TRUE(resolved) << c.given << ": " << resolved.error().describe();
    EXPECT_EQ(resolved->path, c.resolved.lexically_normal()) << c.given;
    EXPECT_EQ(resolved->name, c.resolved.filename()) << c.given;
  }
  // Two links that name each other fail with ELOOP, and a path continuing beneath a regular file
  // fails with ENOTDIR.
  auto loop = resolveUserPath(dir_ / "loop-a");
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().errnoValue, ELOOP);
  auto throughFile = resolveUserPath(dir_ / "latest" / "x");
  ASSERT_FALSE(throughFile);
  EXPECT_EQ(throughFile.error().errnoValue, ENOTDIR);
}

// /proc/self/fd/N names an open file, not a path: the kernel follows it.
TEST_F(FileAccessTest, ProcessFileLinksAreLeftToTheKernel) {
  // Opening through /proc/self/fd reaches the same 3-byte file, and reached still ends in the
  // descriptor number, so that link is not replaced by the file's own name.
  const auto capture = write("capture", "abc", 0644);
  UniqueFd held(::open(capture.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held);
  const fs::path viaProc = "/proc/self/fd/" + std::to_string(held.get());
  struct stat info {};
  fs::path reached;
  auto fd = openUserRegularFile(viaProc, &info, &reached);
  ASSERT_TRUE(fd) << fd.error().describe();
  EXPECT_EQ(info.st_size, 3);
  EXPECT_EQ(reached.filename(), std::to_string(held.get()));
}

// The kernel's protected_symlinks rule, whatever the system's own setting: in a sticky,
// world-writable folder a link is followed only when the caller or the folder's owner owns it.
// Needs root to give links and folders another owner.
TEST_F(FileAccessTest, LinksPlantedInSharedFoldersAreNotFollowed) {
  // Links owned by kOther inside the sticky, world-writable shared folder are refused with EACCES;
  // links owned by the caller, by the folder's owner, or in a folder that is not sticky are
  // followed.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link another owner";
  // kOther only has to differ from root's uid 0, which this case runs as.
  constexpr uid_t kOther = 65534;
  const auto victim = write("victim", "secret", 0600);
  const auto shared = dir_ / "shared";
  const auto othersShared = dir_ / "others-shared";
  const auto open = dir_ / "open";
  for (const auto& folder : {shared, othersShared, open}) fs::create_directories(folder);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(othersShared.c_str(), 01777), 0);
  ASSERT_EQ(::chown(othersShared.c_str(), kOther, kOther), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);  // world-writable but not sticky
  fs::create_directories(dir_ / "sub");
  write("sub/file", "inner", 0644);

  const auto plant = [&](const fs::path& link, const fs::path& target, uid_t owner) {
    fs::create_symlink(target, link);
    ASSERT_EQ(::lchown(link.c_str(), owner, owner), 0) << link;
  };
  plant(shared / "foreign", victim, kOther);
  plant(shared / "own", victim, 0);
  plant(othersShared / "folder-owners", victim, kOther);
  plant(open / "foreign", victim, kOther);
  // to-foreign lies in the private folder and belongs to root, yet it leads to the foreign link
  // inside shared, so the second hop is refused.
  plant(dir_ / "to-foreign", shared / "foreign", 0);  // each hop is checked where it lies
  // A foreign link to a folder blocks every path beneath it, and a dangling foreign link is
  // refused instead of naming a file to create.
  plant(shared / "foreign-folder", dir_ / "sub", kOther);
  plant(shared / "dangling", dir_ / "created-by-link", kOther);

  const struct {
    fs::path path;
    bool followed;
  } cases[] = {
      {shared / "foreign", false},
      {shared / "own", true},
      {othersShared / "folder-owners", true},
      {open / "foreign", true},
      {dir_ / "to-foreign", false},
      {shared / "foreign-folder" / "file", false},
      {shared / "dangling", false},
  };
  // resolveUserPath and openUserRegularFile must agree: a followed path reads the six bytes of
  // victim, and a refused one reports EACCES from both.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto resolved = resolveUserPath(c.path);
    auto opened = openUserRegularFile(c.path);
    if (c.followed) {
      EXPECT_TRUE(resolved);
      ASSERT_TRUE(opened) << opened.error().describe();
      EXPECT_EQ(readAll(opened->get(), 100)->size(), 6u);
    } else {
      ASSERT_FALSE(resolved);
      EXPECT_EQ(resolved.error().errnoValue, EACCES);
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().errnoValue, EACCES);
    }
  }
}

}  // namespace
