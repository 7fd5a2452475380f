#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "Vantler/Dissection/TLSKeyLog.hpp"
#include "tests/Dissection/DissectionTestSupport.hpp"

namespace netloom::test {
namespace {

// The user names the key log: a link to it is how they reach it, and it decrypts as the file
// itself does.
TEST(Secrets, KeyLogReachedThroughALinkDecrypts) {
  const std::string link = configurationDirectory() + "/latest-keylog.txt";
  std::filesystem::remove(link);
  std::filesystem::create_symlink(fixturePath("tls-keylog.txt"), link);
  NetloomWiresharkSetTLSKeyLogFile(link.c_str());
  auto session = makeSession();
  const auto outcome = runTwoPasses(session.get(), readFixture("tls.pcap"));
  NetloomWiresharkSetTLSKeyLogFile(nullptr);
  std::filesystem::remove(link);
  const auto decrypted = std::count_if(outcome.summaries.begin(), outcome.summaries.end(),
                                       [](const auto& row) { return row.protocol == "HTTP"; });
  EXPECT_EQ(decrypted, 2);
}

// A key log link that another user planted in a shared, sticky folder is not followed: the
// summary is refused as an unreadable file is, and nothing decrypts. The caller's own link works.
TEST(Secrets, KeyLogLinkPlantedInASharedFolderIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link another owner";
  const std::filesystem::path shared = configurationDirectory() + "/shared-keylogs";
  std::filesystem::remove_all(shared);
  std::filesystem::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const auto decrypted = [](const std::filesystem::path& keyLog) {
    vantler::TLSKeyLog::setKeyLogFile(*vantler::FileURL::fromPath(keyLog));
    auto session = makeSession();
    const auto outcome = runTwoPasses(session.get(), readFixture("tls.pcap"));
    vantler::TLSKeyLog::setKeyLogFile(std::nullopt);
    return std::count_if(outcome.summaries.begin(), outcome.summaries.end(),
                         [](const auto& row) { return row.protocol == "HTTP"; });
  };
  const struct {
    const char* name;
    uid_t owner;
    bool followed;
  } cases[] = {{"planted.txt", 65534, false}, {"own.txt", 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto link = shared / c.name;
    std::filesystem::create_symlink(fixturePath("tls-keylog.txt"), link);
    ASSERT_EQ(::lchown(link.c_str(), c.owner, c.owner), 0);
    const auto summary = vantler::TLSKeyLog::summarize(*vantler::FileURL::fromPath(link));
    EXPECT_EQ(summary.has_value(), c.followed);
    if (!summary) {
      EXPECT_EQ(summary.error().code, EACCES);
    }
    EXPECT_EQ(decrypted(link), c.followed ? 2 : 0);
  }
  std::filesystem::remove_all(shared);
}

}  // namespace
}  // namespace netloom::test
