#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "tests/Dissection/DissectionTestSupport.hpp"

namespace netloom::test {
namespace {

long residentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The memory of a large session goes back to the system soon after the session ends, rather
// than staying with the allocator for the life of the process.
TEST(SessionMemory, EndingASessionGivesItsMemoryBack) {
  std::vector<FixturePacket> seed;
  for (const char* name : {"http.pcap", "tls.pcap", "dns-udp.pcap"}) {
    const auto part = readFixture(name);
    seed.insert(seed.end(), part.begin(), part.end());
  }
  ASSERT_FALSE(seed.empty());
  constexpr std::uint64_t packetCount = 60'000;
  // The runtime starts with the first session and stays: measure from after it, and from a
  // trimmed heap, so that a trim still due from an earlier test changes nothing here.
  makeSession().reset();
  malloc_trim(0);
  const long before = residentKiB();
  long peak = 0;
  {
    auto session = makeSession();
    std::vector<std::uint8_t> bytes;
    for (std::uint64_t id = 1; id <= packetCount; ++id) {
      const FixturePacket& packet = seed[(id - 1) % seed.size()];
      // Every copy of the fixtures gets its own loopback addresses: new conversations.
      bytes = packet.rawBytes.toVector();
      const auto copy = static_cast<std::uint32_t>((id - 1) / seed.size());
      if (bytes.size() >= 34) {
        const std::uint8_t address[4] = {127, static_cast<std::uint8_t>(copy >> 8),
                                         static_cast<std::uint8_t>(copy), 1};
        std::memcpy(&bytes[26], address, 4);
        std::memcpy(&bytes[30], address, 4);
      }
      auto context = contextFor(packet, id);
      context.bytes = bytes.data();
      ASSERT_TRUE(NetloomWiresharkSessionObservePacket(session.get(), &context)) << id;
      NetloomWiresharkStreamIndexResultDestroy(
          NetloomWiresharkSessionCopyPendingStreamIndexUpdates(session.get()));
    }
    peak = residentKiB();
  }
  ASSERT_GT(peak - before, 20'000) << "the session should have grown by tens of megabytes";
  // The memory goes back a moment later, on the trimming thread.
  long after = residentKiB();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (after - before >= (peak - before) / 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    after = residentKiB();
  }
  EXPECT_LT(after - before, (peak - before) / 2)
      << "before " << before << " KiB, peak " << peak << " KiB, after " << after << " KiB";
}

}  // namespace
}  // namespace netloom::test
