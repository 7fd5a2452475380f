/*
 * Dates compare and hash by value, so positive and negative zero count as one; now() must read
 * seconds since 1970 above 1.7e9.
 */
#include "Vantler/Model/Support/Date.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace vantler {
namespace {

TEST(Foundation, DateEquality) {
  EXPECT_EQ(Date{0.0}, Date{-0.0});
  EXPECT_EQ(std::hash<Date>{}(Date{0.0}), std::hash<Date>{}(Date{-0.0}));
  EXPECT_GT(Date::now().secondsSince1970, 1.7e9);
}

}  // namespace
}  // namespace vantler
