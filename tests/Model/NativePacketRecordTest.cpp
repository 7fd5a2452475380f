/*
 * Tests how packet timestamps split into whole seconds, a nanosecond fraction and precision
 * digits. The sources are a pcapng raw value with a resolution byte and offset, and a floating
 * Date at microsecond precision. For a record, the raw path is preferred when its resolution is
 * usable. A size bound keeps the record small.
 */
#include "Vantler/Model/NativePacketRecord.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vantler {
namespace {

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();

// A loaded file holds one record per packet: a file of empty 16-byte packet records costs this
// per 16 bytes read, so the record stays small.
TEST(NativePacketRecord, StaysSmallForFilesOfEmptyPackets) {
  EXPECT_LE(sizeof(NativePacketRecord), 192u);
  EXPECT_LE(sizeof(SharedBytes), 24u);
}

TEST(PacketTimestamp, PcapNGComponents) {
  struct Case {
    std::uint64_t raw;
    std::uint8_t resolution;
    std::int64_t offset;
    std::optional<PacketTimestampComponents> expected;
  };
  // With the high bit clear, the resolution is a power of ten; with it set, a power of two. Binary
  // example: (3<<20)|(1<<19) at 2^-20 gives 3 s and 0.5 s, shown as 500000000 ns with 7 digits. 5
  // at 2^-30 is about 4.66 ns and truncates to 4. At 10^-12 the fraction truncates to nanoseconds,
  // and digits cap at 9. Decimal 20 and binary 64 are rejected. The offset adds to seconds
  // (25-10=15), and overflow saturates.
  const Case cases[] = {
      {1700000000123456ull, 6, 0, PacketTimestampComponents{1700000000, 123456000, 6}},
      {1700000000123456789ull, 9, 0, PacketTimestampComponents{1700000000, 123456789, 9}},
      {(3ull << 20) | (1ull << 19), 0x80 | 20, 0, PacketTimestampComponents{3, 500000000, 7}},
      {5, 0x80 | 30, 0, PacketTimestampComponents{0, 4, 9}},
      {7, 0x80, 0, PacketTimestampComponents{7, 0, 0}},
      {7, 0, 0, PacketTimestampComponents{7, 0, 0}},
      {1000000000123456789ull, 12, 0, PacketTimestampComponents{1000000, 123456, 9}},
      {1, 19, 0, PacketTimestampComponents{0, 0, 9}},
      {1, 20, 0, std::nullopt},
      {1, 0x80 | 64, 0, std::nullopt},
      {1, 0x7F, 0, std::nullopt},
      {1, 0xFF, 0, std::nullopt},
      {1, 0x80 | 63, 0, PacketTimestampComponents{0, 0, 9}},
      {25000000, 6, -10, PacketTimestampComponents{15, 0, 6}},
      {std::numeric_limits<std::uint64_t>::max(), 0, 5, PacketTimestampComponents{kMax, 0, 0}},
      {0, 0, std::numeric_limits<std::int64_t>::min(),
       PacketTimestampComponents{std::numeric_limits<std::int64_t>::min(), 0, 0}},
  };
  for (const auto& c : cases) {
    const auto got = pcapNGTimestampComponents(c.raw, c.resolution, c.offset);
    EXPECT_EQ(got, c.expected) << c.raw << " res " << int(c.resolution);
  }
}

TEST(PacketTimestamp, DateSplit) {
  struct Case {
    double t;
    PacketTimestampComponents expected;
  };
  const Case cases[] = {
      {1.9999996, {2, 0, 6}},
      {-0.5, {-1, 500000000, 6}},
      {1700000000.25, {1700000000, 250000000, 6}},
      {std::nan(""), {0, 0, 6}},
      {INFINITY, {kMax, 0, 6}},
      {-INFINITY, {std::numeric_limits<std::int64_t>::min(), 0, 6}},
      {9.3e18, {kMax, 0, 6}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splitDateSecondsMicroseconds(Date{c.t}), c.expected) << c.t;
  }
}

TEST(PacketTimestamp, RecordPrefersExactRawValue) {
  NativePacketRecord record{.timestamp = Date{1.5}};
  EXPECT_EQ(recordTimestampComponents(record), (PacketTimestampComponents{1, 500000000, 6}));
  // A raw value alone is not used; without a resolution the Date path still applies.
  record.pcapNGTimestampRawValue = 2000000001;
  EXPECT_EQ(recordTimestampComponents(record).precisionDigits, 6);  // no resolution: date path
  record.pcapNGTimestampResolution = 9;
  // At resolution 9, 2000000001 ns splits into 2 s and 1 ns.
  EXPECT_EQ(recordTimestampComponents(record), (PacketTimestampComponents{2, 1, 9}));
  record.pcapNGTimestampResolution = 20;
  // Resolution 20 is rejected by the raw path, so the result falls back to the Date.
  EXPECT_EQ(recordTimestampComponents(record), (PacketTimestampComponents{1, 500000000, 6}));
}

}  // namespace
}  // namespace vantler
