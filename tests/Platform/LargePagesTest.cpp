#include "Platform/LargePages.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <numeric>

namespace {

// The advice may only change how memory is backed: a block already filled reads back the same,
// whatever its size and alignment, and a block advised before it is filled takes its contents.
TEST(LargePages, AdviceLeavesContentsAsTheyAre) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  auto block = std::make_unique<std::uint8_t[]>(9 * kMiB);
  std::iota(block.get(), block.get() + 9 * kMiB, std::uint8_t{0});
  struct Case {
    std::size_t offset;
    std::size_t bytes;
  };
  for (const Case& c : {Case{0, 0}, Case{1, 100}, Case{3, 2 * kMiB}, Case{0, 9 * kMiB},
                        Case{4096 + 5, 6 * kMiB + 17}}) {
    netloom::platform::adviseLargePages(block.get() + c.offset, c.bytes);
    for (std::size_t i = 0; i < 9 * kMiB; i += 4093)
      ASSERT_EQ(block[i], static_cast<std::uint8_t>(i)) << c.offset << " " << c.bytes;
  }
  netloom::platform::adviseLargePages(nullptr, 4 * kMiB);

  auto fresh = std::make_unique_for_overwrite<std::uint8_t[]>(8 * kMiB);
  netloom::platform::adviseLargePages(fresh.get(), 8 * kMiB);
  for (std::size_t i = 0; i < 8 * kMiB; ++i) fresh[i] = static_cast<std::uint8_t>(i * 7);
  for (std::size_t i = 0; i < 8 * kMiB; i += 4099)
    ASSERT_EQ(fresh[i], static_cast<std::uint8_t>(i * 7));
}

// Faulting a block in side by side keeps what it holds: zero for fresh memory, the bytes of a
// filled one, up to its last byte whatever its size and alignment.
TEST(LargePages, PopulatingKeepsContents) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  constexpr std::size_t kSize = 40 * kMiB + 12'345;
  auto fresh = std::make_unique<std::uint8_t[]>(kSize);  // zero-filled
  netloom::platform::populateSideBySide(fresh.get() + 3, kSize - 3);
  for (std::size_t i = 0; i < kSize; i += 4093) ASSERT_EQ(fresh[i], 0) << i;
  ASSERT_EQ(fresh[kSize - 1], 0);

  std::iota(fresh.get(), fresh.get() + kSize, std::uint8_t{1});
  for (std::size_t from : {std::size_t{0}, kSize + 1}) {  // populated, and too small to bother
    netloom::platform::populateSideBySide(fresh.get(), kSize, from);
    for (std::size_t i = 0; i < kSize; i += 4093)
      ASSERT_EQ(fresh[i], static_cast<std::uint8_t>(i + 1)) << i;
    ASSERT_EQ(fresh[kSize - 1], static_cast<std::uint8_t>(kSize));
  }
  netloom::platform::populateSideBySide(nullptr, kSize, 0);
}

}  // namespace
