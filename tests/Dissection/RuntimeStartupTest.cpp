#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/Dissection/DissectionTestSupport.hpp"

namespace netloom::test {
namespace {

// The runtime is built once per process by its first caller, so the start-up failure runs in a
// fresh child process of its own.
TEST(RuntimeStartupDeathTest, MissingConfigurationDirectoryIsPermanent) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        NetloomWiresharkSession* first = NetloomWiresharkSessionCreate(false, false, "");
        NetloomWiresharkSession* later =
            NetloomWiresharkSessionCreate(false, false, configurationDirectory().c_str());
        const bool ok =
            !NetloomWiresharkSessionIsAvailable(first) &&
            !NetloomWiresharkSessionIsAvailable(later) &&
            reasonOf(later) == "Wireshark personal configuration directory is unavailable." &&
            !NetloomWiresharkSessionObservePacket(later, nullptr);
        NetloomWiresharkSessionDestroy(first);
        NetloomWiresharkSessionDestroy(later);
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace netloom::test
