#include "Vantler/Model/Support/SharedText.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vantler {
namespace {

std::optional<std::string> passThrough(const std::optional<std::string>& text) { return text; }

// Reads and compares like std::optional<std::string>, the type it stands in for.
TEST(SharedText, BehavesLikeAnOptionalString) {
  struct Case {
    SharedText shared;
    std::optional<std::string> plain;
  };
  const Case cases[] = {
      {SharedText(), std::nullopt},
      {std::nullopt, std::nullopt},
      {std::optional<std::string>(), std::nullopt},
      {std::optional<std::string_view>(), std::nullopt},
      {"", ""},
      {"en0", "en0"},
      {std::string("lo"), "lo"},
      {std::string_view("wlan0"), "wlan0"},
      {std::optional<std::string>("eth1"), "eth1"},
      {std::optional<std::string_view>("eth2"), "eth2"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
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
    EXPECT_EQ(s.optional(), c.plain) << label;
    EXPECT_EQ(passThrough(s), c.plain) << label;
    const std::optional<std::string> converted = s;
    EXPECT_EQ(converted, c.plain) << label;
    EXPECT_EQ(s == "en0", c.plain == "en0") << label;
    EXPECT_EQ(s == std::string("lo"), c.plain == std::string("lo")) << label;
    EXPECT_EQ(s != "en0", c.plain != "en0") << label;
    std::ostringstream shown;
    shown << s;
    EXPECT_EQ(shown.str(), c.plain.value_or("nullopt")) << label;
    if (c.plain) {
      EXPECT_EQ(*s, *c.plain);
      EXPECT_EQ(s->size(), c.plain->size());
      EXPECT_EQ(s.value(), *c.plain);
      EXPECT_EQ(std::string(s.c_str(), s->size() + 1), *c.plain + '\0');
    } else {
      EXPECT_THROW((void)s.value(), std::bad_optional_access);
    }
    for (const auto& other : cases) {
      EXPECT_EQ(s == other.shared, c.plain == other.plain)
          << label << " vs " << other.plain.value_or("<none>");
    }
  }
}

TEST(SharedText, CopiesShareTheTextAndAssignmentReplacesIt) {
  SharedText a = "veth0";
  const SharedText b = a;
  EXPECT_EQ(a.c_str(), b.c_str());
  EXPECT_TRUE(a.sharesStorageWith(b));
  EXPECT_FALSE(a.sharesStorageWith(SharedText("veth0")));
  a = std::string("other");
  EXPECT_EQ(b, "veth0");
  EXPECT_EQ(a, "other");
  a = std::nullopt;
  EXPECT_FALSE(a);
  a = b ? b : SharedText("x");
  EXPECT_EQ(a.c_str(), b.c_str());
  SharedText moved = std::move(a);
  EXPECT_FALSE(a.has_value());  // a moved-from text holds none
  EXPECT_EQ(moved.c_str(), b.c_str());
  moved.reset();
  EXPECT_FALSE(moved.has_value());
  EXPECT_EQ(b, "veth0");
  EXPECT_TRUE(SharedText().sharesStorageWith(SharedText(std::nullopt)));
}

// Copies made and dropped on many threads at once leave the text whole, and the last one frees
// it (the ThreadSanitizer build sees any race).
TEST(SharedText, CopiesCrossThreads) {
  const SharedText text = "shared between threads";
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([text] {
      std::vector<SharedText> copies(1000, text);
      for (const auto& copy : copies) ASSERT_EQ(copy.c_str(), text.c_str());
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(text, "shared between threads");
}

TEST(SharedTextCache, GivesOneCopyForEqualTexts) {
  SharedTextCache cache(16);
  const SharedText first = cache.text(std::string_view("TCP"));
  const std::string equal = "TCP";
  const SharedText again = cache.text(std::string_view(equal));
  EXPECT_TRUE(first.sharesStorageWith(again));
  EXPECT_EQ(again, "TCP");
  EXPECT_FALSE(cache.text(std::string_view("UDP")).sharesStorageWith(first));
  EXPECT_FALSE(cache.text(std::nullopt).has_value());
  EXPECT_EQ(cache.text(std::optional<std::string_view>("")), "");
}

// A text that lands in a taken slot replaces it: the table stays at its size whatever it is
// fed, and the replaced text lives on in the copies already given out.
TEST(SharedTextCache, AnOccupiedSlotGoesToTheNewestText) {
  SharedTextCache cache(1);  // one slot: every text contends for it
  const SharedText a = cache.text(std::string_view("a"));
  EXPECT_TRUE(cache.text(std::string_view("a")).sharesStorageWith(a));
  const SharedText b = cache.text(std::string_view("b"));
  EXPECT_TRUE(cache.text(std::string_view("b")).sharesStorageWith(b));
  const SharedText aAgain = cache.text(std::string_view("a"));
  EXPECT_FALSE(aAgain.sharesStorageWith(a));
  EXPECT_EQ(aAgain, a);
  EXPECT_EQ(a, "a");
  EXPECT_EQ(b, "b");

  // Many distinct texts through a small table: each comes back as itself.
  SharedTextCache small(4);
  for (int i = 0; i < 1000; ++i) {
    const std::string text = "host-" + std::to_string(i);
    EXPECT_EQ(small.text(std::string_view(text)), text);
  }
}

}  // namespace
}  // namespace vantler
