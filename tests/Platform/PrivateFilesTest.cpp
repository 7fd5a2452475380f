/*
 * Checks the private-file helpers against a fresh temporary directory per test. Writes are atomic
 * and end as owner-only files, with a size limit and a choice between keeping and replacing an
 * existing target. Directory creation makes directories private and refuses symlinks, plain files
 * and directories owned by others. The last test covers the XDG rules for data and runtime
 * directories. entryCount lets a test prove that no temporary file was left beside the target, and
 * the XDG test changes process environment variables and puts them back at its end.
 */
#include "Platform/Directories.hpp"
#include "Platform/PrivateFiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace netloom::platform;

namespace {

class PrivateFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = "/tmp/nlp-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Masking with 07777 keeps setuid, setgid and sticky bits in the comparison; lstat makes a
  // symlink report its own mode rather than its target's.
  static mode_t modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Counts only the direct entries of dir_, not entries in subdirectories.
  std::size_t entryCount() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {})); }

  fs::path dir_;
};

TEST_F(PrivateFilesTest, WritesAPrivateFileWhateverTheUmask) {
  // With umask 0 nothing is masked away, so the expected 0600 has to come from the writer itself;
  // the old mask is restored before any assertion can end the test.
  const mode_t old = ::umask(0);
  auto written = writePrivateFileAtomically(dir_ / "a.json", "hello");
  ::umask(old);
  ASSERT_TRUE(written);
  EXPECT_EQ(read(dir_ / "a.json"), "hello");
  EXPECT_EQ(modeOf(dir_ / "a.json"), 0600u);
  EXPECT_EQ(entryCount(), 1u);
}

TEST_F(PrivateFilesTest, KeepsOrReplacesAnExistingTargetAsAsked) {
  ASSERT_TRUE(writePrivateFileAtomically(dir_ / "a", "one"));
  auto kept = writePrivateFileAtomically(dir_ / "a", "two");
  // Keeping an existing target is the default, so the second write fails and the file still holds
  // "one".
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().failure, PrivateWriteFailure::targetExists);
  EXPECT_EQ(read(dir_ / "a"), "one");
  // SIZE_MAX leaves the size unlimited, and ExistingTarget::replace lets this write overwrite the
  // file.
  ASSERT_TRUE(writePrivateFileAtomically(dir_ / "a", "three", SIZE_MAX, ExistingTarget::replace));
  EXPECT_EQ(read(dir_ / "a"), "three");
  EXPECT_EQ(entryCount(), 1u);  // no temporary file left behind
}

TEST_F(PrivateFilesTest, RefusesDataPastTheLimitBeforeCreatingAnything) {
  // The limit is inclusive: four bytes under a limit of 4 succeed and five fail, and the only
  // entry left afterwards is "exact".
  EXPECT_TRUE(writePrivateFileAtomically(dir_ / "exact", "1234", 4));
  auto tooLarge = writePrivateFileAtomically(dir_ / "over", "12345", 4);
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().failure, PrivateWriteFailure::tooLarge);
  EXPECT_EQ(entryCount(), 1u);
}

TEST_F(PrivateFilesTest, FailsCleanlyInAMissingDirectory) {
  // The missing parent is not created, so the write fails when it tries to create the file.
  auto written = writePrivateFileAtomically(dir_ / "missing" / "a", "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().failure, PrivateWriteFailure::createFailed);
}

TEST_F(PrivateFilesTest, MakesDirectoriesPrivateAndRefusesLinksAndStrangers) {
  const auto nested = dir_ / "a" / "b";
  ASSERT_TRUE(ensurePrivateDirectory(nested));
  EXPECT_EQ(modeOf(nested), 0700u);
  ::chmod(nested.c_str(), 0755);
  // The mode was loosened to 0755 just before, so this call shows that an existing directory is
  // tightened back to 0700, not only a new one.
  ASSERT_TRUE(ensurePrivateDirectory(nested));
  EXPECT_EQ(modeOf(nested), 0700u);

  fs::create_directory_symlink(nested, dir_ / "link");
  auto linked = ensurePrivateDirectory(dir_ / "link");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().failure, PrivateDirectoryFailure::unsafe);

  std::ofstream(dir_ / "file") << "x";
  EXPECT_EQ(ensurePrivateDirectory(dir_ / "file").error().failure, PrivateDirectoryFailure::unsafe);

  fs::create_directory(dir_ / "theirs");
  // The link and plain-file checks come first so that they still run without root; only the
  // foreign-owner check needs chown.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another owner needs root";
  ASSERT_EQ(::chown((dir_ / "theirs").c_str(), 65534, 65534), 0);
  EXPECT_EQ(ensurePrivateDirectory(dir_ / "theirs").error().failure, PrivateDirectoryFailure::unsafe);
}

TEST_F(PrivateFilesTest, FollowsTheXDGVariables) {
  const auto saved = [](const char* name) { const char* v = std::getenv(name); return v ? std::optional<std::string>(v) : std::nullopt; };
  const auto home = saved("HOME"), data = saved("XDG_DATA_HOME"), dirs = saved("XDG_DATA_DIRS"), run = saved("XDG_RUNTIME_DIR");
  ::setenv("HOME", dir_.c_str(), 1);
  ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
  // A relative XDG_DATA_HOME is ignored and the result falls back to HOME/.local/share.
  EXPECT_EQ(applicationSupportDirectory(), dir_ / ".local" / "share");
  ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
  EXPECT_EQ(applicationSupportDirectory(), dir_ / "data");
  ::setenv("XDG_DATA_DIRS", "/one:relative::/two", 1);
  // Relative and empty entries of XDG_DATA_DIRS are dropped, and XDG_DATA_HOME comes first, ahead
  // of the absolute entries in their given order.
  EXPECT_EQ(dataDirectories(), (std::vector<fs::path>{dir_ / "data", "/one", "/two"}));

  // The second argument copies dir_'s attributes onto the new directory; the chmod then forces it
  // to owner-only before it is used as XDG_RUNTIME_DIR.
  fs::create_directory(dir_ / "run", dir_);
  ::chmod((dir_ / "run").c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
  auto runtime = runtimeDirectory();
  ASSERT_TRUE(runtime);
  EXPECT_EQ(*runtime, dir_ / "run" / "netloom");
  EXPECT_EQ(modeOf(*runtime), 0700u);

  // Each variable gets its saved value back, or is unset if it was absent before the test.
  const auto restore = [](const char* name, const std::optional<std::string>& value) {
    if (value) ::setenv(name, value->c_str(), 1); else ::unsetenv(name);
  };
  restore("HOME", home);
  restore("XDG_DATA_HOME", data);
  restore("XDG_DATA_DIRS", dirs);
  restore("XDG_RUNTIME_DIR", run);
}

}  // namespace
