/*
 * SharedBytes copies share one buffer. Building from a pointer and size copies the bytes in, a
 * slice views part of a shared vector and keeps it alive, and an empty value holds no owner.
 */
#include "Vantler/Model/Support/SharedBytes.hpp"

#include <gtest/gtest.h>

namespace vantler {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(SharedBytes, CopiesShareOneBufferThatOutlivesItsSource) {
  SharedBytes copy;
  {
    Bytes source{1, 2, 3};
    const SharedBytes made(source.data(), source.size());
    // Overwriting the source after construction leaves the copy reading 1, 2, 3, so construction
    // took its own bytes.
    source.assign(3, 0);
    copy = made;
    EXPECT_EQ(copy.data(), made.data());
  }
  EXPECT_EQ(copy.toVector(), (Bytes{1, 2, 3}));
  EXPECT_EQ(copy[2], 3);
  EXPECT_EQ(copy.span().size(), 3u);
}

TEST(SharedBytes, SliceKeepsItsOwnerAliveAndSeesOnlyItsRange) {
  auto owner = std::make_shared<const Bytes>(Bytes{9, 8, 7, 6, 5});
  std::weak_ptr<const Bytes> watch = owner;
  SharedBytes slice = SharedBytes::slice(owner, std::span(*owner).subspan(1, 3));
  owner.reset();
  // The slice alone now keeps the five-byte vector alive.
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(slice.toVector(), (Bytes{8, 7, 6}));
  EXPECT_EQ(Bytes(slice.begin(), slice.end()), (Bytes{8, 7, 6}));
  slice = SharedBytes();
  EXPECT_TRUE(watch.expired());
}

TEST(SharedBytes, EmptyBuffersAndSlicesHoldNothing) {
  auto owner = std::make_shared<const Bytes>(Bytes{1, 2});
  std::weak_ptr<const Bytes> watch = owner;
  // Default, empty vector, null pointer with zero size, a slice taken at the vector's end, and a
  // null owner with an empty span.
  const SharedBytes empties[] = {SharedBytes(), SharedBytes(Bytes{}), SharedBytes(nullptr, 0),
                                 SharedBytes::slice(owner, std::span(*owner).subspan(2)),
                                 SharedBytes::slice(nullptr, {})};
  owner.reset();
  // An empty slice does not pin the buffer it came from.
  EXPECT_TRUE(watch.expired());
  for (const auto& bytes : empties) {
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(bytes.size(), 0u);
    EXPECT_EQ(bytes.begin(), bytes.end());
    EXPECT_TRUE(bytes.toVector().empty());
  }
}

}  // namespace
}  // namespace vantler
