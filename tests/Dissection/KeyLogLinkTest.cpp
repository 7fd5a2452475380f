#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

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

}  // namespace
}  // namespace netloom::test
