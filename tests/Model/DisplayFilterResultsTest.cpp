/*
 * Tests the display-filter result types. Source ranges clamp negative values to zero. A validation
 * is applicable only when its status is valid, and warnings do not block it. The unavailable
 * factory trims the expression and carries a single error diagnostic. Raw-name lookup is exact,
 * and equality compares every field, including list order.
 */
#include "Vantler/Model/DisplayFilterResults.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vantler {
namespace {

using Severity = DisplayFilterDiagnosticSeverity;
using Status = DisplayFilterValidationStatus;

TEST(DisplayFilterSourceRange, ClampsNegatives) {
  struct Case {
    std::int64_t start, length, expectedStart, expectedLength;
  };
  // {-5,3} becomes {0,3}, a length of -1 becomes 0, and the int64 minimum start clamps to 0
  // without overflow. A zero length stays zero.
  for (const Case& c : {Case{-5, 3, 0, 3}, Case{4, -1, 4, 0},
                        Case{std::numeric_limits<std::int64_t>::min(), 2, 0, 2},
                        Case{7, 0, 7, 0}}) {
    const DisplayFilterSourceRange range{c.start, c.length};
    EXPECT_EQ(range.utf8StartOffset, c.expectedStart);
    EXPECT_EQ(range.utf8Length, c.expectedLength);
  }
}

TEST(DisplayFilterValidation, Applicability) {
  const DisplayFilterDiagnostic warning{Severity::warning, "Deprecated.", std::nullopt};
  EXPECT_TRUE((DisplayFilterValidation{"tcp", Status::valid, {warning}}).isApplicable());
  EXPECT_FALSE((DisplayFilterValidation{"tcp", Status::invalid, {}}).isApplicable());
  EXPECT_FALSE((DisplayFilterValidation{"tcp", Status::unavailable, {}}).isApplicable());
}

TEST(DisplayFilterValidation, UnavailableForm) {
  // The leading newline and space and the trailing space plus U+2029 are all stripped, so Unicode
  // paragraph separators count as whitespace along with ASCII.
  const auto v = DisplayFilterValidation::unavailable("\n tcp.port == 80 \u2029", "No engine.");
  EXPECT_EQ(v.normalizedExpression, "tcp.port == 80");
  EXPECT_EQ(v.status, Status::unavailable);
  ASSERT_EQ(v.diagnostics.size(), 1u);
  EXPECT_EQ(v.diagnostics[0], (DisplayFilterDiagnostic{Severity::error, "No engine.", std::nullopt}));
}

TEST(DisplayFilterResults, RawValues) {
  // "Error" fails because lookup matches the lowercase raw name exactly, and the empty string
  // matches no case.
  EXPECT_FALSE(fromRaw<Severity>("Error").has_value());
  EXPECT_EQ(fromRaw<Severity>("error"), Severity::error);
  EXPECT_FALSE(fromRaw<Status>("").has_value());
  EXPECT_EQ(fromRaw<Status>("unavailable"), Status::unavailable);
}

TEST(DisplayFilterResults, Equality) {
  const DisplayFilterDiagnostic noRange{Severity::error, "x", std::nullopt};
  const DisplayFilterDiagnostic zeroRange{Severity::error, "x", DisplayFilterSourceRange{0, 0}};
  // An absent range differs from an empty range at offset 0, so equality checks whether the
  // optional is present and not only the values.
  EXPECT_NE(noRange, zeroRange);
  EXPECT_EQ(noRange, (DisplayFilterDiagnostic{Severity::error, "x", std::nullopt}));
  const DisplayFilterValidation ab{"e", Status::invalid, {noRange, zeroRange}};
  const DisplayFilterValidation ba{"e", Status::invalid, {zeroRange, noRange}};
  // Diagnostics are compared in order, so the same two elements swapped are unequal.
  EXPECT_NE(ab, ba);
  EXPECT_EQ(ab, (DisplayFilterValidation{"e", Status::invalid, {noRange, zeroRange}}));
  const DisplayFilterMatchBatch batch{3, {1, 2}, {2}};
  // The second field's IDs are compared in order, and the first field also takes part in equality.
  EXPECT_NE(batch, (DisplayFilterMatchBatch{3, {2, 1}, {2}}));
  EXPECT_NE(batch, (DisplayFilterMatchBatch{4, {1, 2}, {2}}));
  EXPECT_EQ(batch, (DisplayFilterMatchBatch{3, {1, 2}, {2}}));
}

}  // namespace
}  // namespace vantler
