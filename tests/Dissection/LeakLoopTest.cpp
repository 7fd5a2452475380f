#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/Dissection/DissectionTestSupport.hpp"

namespace netloom::test {
namespace {

// Not run by default: run it under a leak checker with NETLOOM_LEAK_ROUNDS=1 and =N and compare
// the lost bytes; what a packet leaks grows with N (see the closing note for the figures).
TEST(LeakLoop, DISABLED_TwoPassesOverEveryFixture) {
  const char* rounds = std::getenv("NETLOOM_LEAK_ROUNDS");
  const int count = rounds ? std::atoi(rounds) : 1;
  const std::string keyLog = fixturePath("tls-keylog.txt");
  for (int round = 0; round < count; ++round) {
    for (const char* name : {"http.pcap", "tls.pcap", "dns-udp.pcap", "truncated.pcap"}) {
      NetloomWiresharkSetTLSKeyLogFile(round % 2 ? keyLog.c_str() : nullptr);
      auto session = makeSession(round % 3 == 0);
      const auto outcome = runTwoPasses(session.get(), readFixture(name));
      ASSERT_FALSE(outcome.summaries.empty());
      EXPECT_TRUE(outcome.summaries[0].ok);
    }
  }
  NetloomWiresharkSetTLSKeyLogFile(nullptr);
}

}  // namespace
}  // namespace netloom::test
