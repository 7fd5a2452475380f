/*
 * Tests WiresharkCriticalExceptionLogger: the path of the log it appends to under a base
 * directory, the exact text and order of entries, the file's permission bits, and how bundle
 * values choose the app name and build version. It also checks that the logger fails without
 * writing when the directory path is blocked by a file or the log path is a symbolic link. Each
 * test starts from an emptied directory and builds the logger with a fixed OS version,
 * architecture and clock, so entries compare as exact strings.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "Vantler/Dissection/WiresharkCriticalExceptionLogger.hpp"
#include "tests/Dissection/DissectionTestSupport.hpp"

namespace netloom::test {
namespace {

using vantler::BundleInfo;
using vantler::WiresharkCriticalExceptionLogger;
using vantler::WiresharkCriticalExceptionReport;

// Removes leftovers from earlier runs so appends start from a missing file.
std::filesystem::path freshBase(const std::string& name) {
  const std::filesystem::path base = configurationDirectory() + "/logger-" + name;
  std::filesystem::remove_all(base);
  return base;
}

// The clock is fixed at 1700000000.75 seconds; the entry's Timestamp line shows whole seconds
// only.
WiresharkCriticalExceptionLogger makeLogger(const std::filesystem::path& base,
                                            BundleInfo info = {}) {
  return WiresharkCriticalExceptionLogger(base, std::move(info), "6.1.0", "aarch64",
                                          [] { return vantler::Date{1700000000.75}; });
}

std::string readText(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The fields appear in the entry as Operation, Exception, Exception Group 1, Exception Code 5,
// Packet Identifier 42 and Reason.
const WiresharkCriticalExceptionReport kReport{"running Wireshark", "TypeError", 1, 5, 42, "why"};

TEST(CriticalExceptionLog, EntriesAppendInOrder) {
  const auto base = freshBase("append");
  auto logger = makeLogger(base);
  const auto file = logger.appendCriticalExceptionReport(kReport);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  EXPECT_EQ(*file, base / "Netloom" / "Logs" / "wireshark-critical-exceptions.log");
  const std::string entry =
      "---\nTimestamp: 2023-11-14T22:13:20Z\nApp Name: Netloom\nApp Version: Unknown\n"
      "Build Version: Unknown\nBundle Identifier: Unknown\nLinux: 6.1.0\nArchitecture: aarch64\n"
      "Operation: running Wireshark\nException: TypeError\nException Group: 1\n"
      "Exception Code: 5\nPacket Identifier: 42\nReason: why\n";
  EXPECT_EQ(readText(*file), entry);
  struct stat st {};
  ASSERT_EQ(stat(file->c_str(), &st), 0);
  // The log is created readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = kReport;
  // Without a packet identifier, the entry prints "unavailable".
  second.packetIdentifier.reset();
  ASSERT_TRUE(logger.appendCriticalExceptionReport(second).has_value());
  std::string expected = entry + entry;
  // 21 is the length of "Packet Identifier: 42"; rfind makes only the second entry change.
  expected.replace(expected.rfind("Packet Identifier: 42"), 21, "Packet Identifier: unavailable");
  EXPECT_EQ(readText(*file), expected);
}

TEST(CriticalExceptionLog, BundleValuesCountOnlyAsNonBlankText) {
  struct Case {
    BundleInfo info;
    const char* appName;
    const char* buildVersion;
  };
  // A blank display name is skipped and " Sample\n" trims to Sample; with no values the name is
  // Netloom; the executable name is used; a numeric version counts as absent, while the text "77"
  // is used.
  const Case cases[] = {
      {{{"CFBundleDisplayName", std::string("   ")}, {"CFBundleName", std::string(" Sample\n")}},
       "App Name: Sample",
       "Build Version: Unknown"},
      {{}, "App Name: Netloom", "Build Version: Unknown"},
      {{{"CFBundleExecutable", std::string("exe")}, {"CFBundleVersion", std::int64_t{12}}},
       "App Name: exe",
       "Build Version: Unknown"},
      {{{"CFBundleVersion", std::string("77")}}, "App Name: Netloom", "Build Version: 77"},
  };
  for (const Case& c : cases) {
    // Only formats the entry, so the "/unused" base is never touched.
    const std::string entry = makeLogger("/unused", c.info).criticalExceptionLogEntry(kReport);
    EXPECT_NE(entry.find(std::string("\n") + c.appName + "\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find(std::string("\n") + c.buildVersion + "\n"), std::string::npos) << entry;
  }
}

TEST(CriticalExceptionLog, UnwritableDirectoryFailsWithoutAFile) {
  const auto base = freshBase("blocked");
  std::filesystem::create_directories(base);
  // A regular file at the Netloom path makes directory creation fail, so no Logs directory
  // appears.
  std::ofstream(base / "Netloom") << "a file where the directory should be";
  auto logger = makeLogger(base);
  EXPECT_FALSE(logger.appendCriticalExceptionReport(kReport).has_value());
  EXPECT_FALSE(std::filesystem::exists(base / "Netloom" / "Logs"));
}

// The log is never written through a link that someone planted in its place.
TEST(CriticalExceptionLog, DoesNotFollowALinkAtTheLogPath) {
  const auto base = freshBase("link");
  std::filesystem::create_directories(base / "Netloom" / "Logs");
  const auto target = base / "elsewhere.txt";
  std::ofstream(target) << "untouched";
  std::filesystem::create_symlink(target,
                                  base / "Netloom" / "Logs" / "wireshark-critical-exceptions.log");
  auto logger = makeLogger(base);
  EXPECT_FALSE(logger.appendCriticalExceptionReport(kReport).has_value());
  // Append fails and the link target keeps its contents.
  EXPECT_EQ(readText(target), "untouched");
}

}  // namespace
}  // namespace netloom::test
