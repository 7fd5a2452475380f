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
    dir_ = fs::temp_directory_path() /
           ("netloom-fa-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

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
  auto tooBig = readPrivateFile(p, 4);
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().failure, FileAccessFailure::tooLarge);
}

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

}  // namespace
