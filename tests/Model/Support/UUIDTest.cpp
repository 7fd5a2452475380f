/*
 * Checks that UUID text parsing accepts only the hyphenated hexadecimal form and prints it in
 * uppercase, and that random values carry version 4, survive a round trip through their text and
 * differ from each other.
 */
#include "Vantler/Model/Support/UUID.hpp"

#include <gtest/gtest.h>

namespace vantler {
namespace {

TEST(Foundation, UUIDTextForm) {
  const auto u = UUID::fromString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  EXPECT_FALSE(UUID::fromString("E621E1F8C36C495A93FC0C247A3E6E5F").has_value());
  EXPECT_FALSE(UUID::fromString("G621E1F8-C36C-495A-93FC-0C247A3E6E5F").has_value());
  const auto r = UUID::random();
  EXPECT_EQ(r.bytes[6] >> 4, 4);
  EXPECT_EQ(UUID::fromString(r.uuidString()), r);
  EXPECT_NE(UUID::random(), r);
}

}  // namespace
}  // namespace vantler
