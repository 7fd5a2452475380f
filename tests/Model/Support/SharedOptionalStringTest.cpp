/*
 * SharedOptionalString must answer like std::optional<std::string>: each case is built both ways,
 * and every query, comparison and conversion must match. Copies share one text, and assigning
 * replaces the text only in the copy assigned to.
 */
#include "Vantler/Model/Support/SharedOptionalString.hpp"

#include <gtest/gtest.h>

namespace vantler {
namespace {

// Binding to a const optional-string reference forces the implicit conversion.
std::optional<std::string> passThrough(const std::optional<std::string>& text) { return text; }
// Gives the address of the text inside whatever optional the argument binds to, or null when it is
// empty.
const char* textPointer(const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }

// Reads and compares like std::optional<std::string>, the type it stands in for.
TEST(SharedOptionalString, BehavesLikeAnOptionalString) {
  struct Case {
    SharedOptionalString shared;
    std::optional<std::string> plain;
  };
  // An empty string is a value, not none, so "" and std::nullopt must stay apart in every
  // comparison.
  const Case cases[] = {
      {SharedOptionalString(), std::nullopt},
      {std::nullopt, std::nullopt},
      {std::optional<std::string>(), std::nullopt},
      {"", ""},
      {"en0", "en0"},
      {std::string("lo"), "lo"},
      {std::optional<std::string>("eth1"), "eth1"},
  };
  for (const auto& c : cases) {
    const auto& s = c.shared;
    const std::string label = c.plain.value_or("<none>");
    EXPECT_EQ(s.has_value(), c.plain.has_value()) << label;
    EXPECT_EQ(static_cast<bool>(s), static_cast<bool>(c.plain)) << label;
    EXPECT_TRUE(s == c.plain) << label;
    EXPECT_TRUE(c.plain == s) << label;
    EXPECT_EQ(s == std::nullopt, !c.plain) << label;
    EXPECT_EQ(s != std::nullopt, c.plain.has_value()) << label;
    EXPECT_EQ(s.value_or("fallback"), c.plain.value_or("fallback")) << label;
    EXPECT_EQ(passThrough(s), c.plain) << label;
    const std::optional<std::string> converted = s;
    EXPECT_EQ(converted, c.plain) << label;
    EXPECT_EQ(s == "en0", c.plain == "en0") << label;
    EXPECT_EQ(s == std::string("lo"), c.plain == std::string("lo")) << label;
    EXPECT_EQ(s != "en0", c.plain != "en0") << label;
    if (c.plain) {
      EXPECT_EQ(*s, *c.plain);
      EXPECT_EQ(s->size(), c.plain->size());
      EXPECT_EQ(s.value(), c.plain.value());
    } else {
      EXPECT_THROW((void)s.value(), std::bad_optional_access);
    }
    // Every pair compares as their plain optionals do, which covers none against empty text and
    // differing texts.
    for (const auto& other : cases) {
      EXPECT_EQ(s == other.shared, c.plain == other.plain) << label << " vs " << other.plain.value_or("<none>");
    }
  }
}

TEST(SharedOptionalString, CopiesShareTheTextAndAssignmentReplacesIt) {
  SharedOptionalString a = "veth0";
  const SharedOptionalString b = a;
  EXPECT_EQ(&*a, &*b);
  // Only a gets the new text; b keeps its own.
  a = std::string("other");
  EXPECT_EQ(b, "veth0");
  EXPECT_EQ(a, "other");
  a = std::nullopt;
  EXPECT_FALSE(a);
  // Assigning from b makes a share b's text again, as the equal addresses show.
  a = b ? b : SharedOptionalString("x");
  EXPECT_EQ(&*a, &*b);
  a.reset();
  EXPECT_FALSE(a.has_value());
  EXPECT_EQ(b, "veth0");
  // Passed as an optional string, it is the shared text itself, not a copy that dies at once.
  EXPECT_EQ(textPointer(b), b->c_str());
  EXPECT_EQ(textPointer(a), nullptr);
}

}  // namespace
}  // namespace vantler
