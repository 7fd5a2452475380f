/*
 * Checks AscendingKeyIndex against a plain list of expected key/value pairs built alongside it.
 * Insert must report true only the first time a key appears and keep that first value, absent keys
 * must not be found, forEach must visit each stored pair once, and clear must empty it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "Vantler/Dissection/AscendingKeyIndex.hpp"

namespace {

using vantler::wireshark::AscendingKeyIndex;

// Turns the pointer from find, null for a missing key, into an optional that compares directly.
std::optional<std::uint32_t> lookup(const AscendingKeyIndex<std::uint32_t>& index,
                                    std::uint64_t key) {
  const auto* value = index.find(key);
  return value ? std::optional(*value) : std::nullopt;
}

// Identifiers in capture order, a reload's gaps, and the rare one that comes late: every key
// finds its first value, absent keys find nothing, and a walk visits each key once.
TEST(AscendingKeyIndex, FindsEveryKeyWhateverTheOrder) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> keys;
  };
  const std::vector<Case> cases = {
      {"rising", {1, 2, 3, 4, 5}},
      {"rising with gaps", {3, 10, 11, 400, 1ull << 40}},
      {"late keys", {5, 6, 9, 2, 7, 12, 1, 8}},
      {"falling", {9, 7, 5, 3, 1}},
      {"repeats keep the first value", {4, 5, 4, 6, 5, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AscendingKeyIndex<std::uint32_t> index;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> expected;
    std::uint32_t value = 1;
    for (const auto key : c.keys) {
      // fresh is decided before the insert, so the list mirrors first-value-wins: in 4, 5, 4 the
      // second 4 returns false and key 4 keeps value 1.
      const bool fresh = std::none_of(expected.begin(), expected.end(),
                                      [key](const auto& entry) { return entry.first == key; });
      EXPECT_EQ(index.insert(key, value), fresh) << key;
      if (fresh) expected.emplace_back(key, value);
      ++value;
    }
    EXPECT_EQ(index.size(), expected.size());
    for (const auto& [key, first] : expected) EXPECT_EQ(lookup(index, key), first) << key;
    // A probe is skipped when the case happens to hold that key.
    for (const std::uint64_t absent : {0ull, 13ull, 399ull, 401ull, ~0ull}) {
      if (std::none_of(expected.begin(), expected.end(),
                       [absent](const auto& entry) { return entry.first == absent; })) {
        EXPECT_FALSE(index.contains(absent)) << absent;
      }
    }

    std::vector<std::pair<std::uint64_t, std::uint32_t>> walked;
    index.forEach([&](std::uint64_t key, std::uint32_t v) { walked.emplace_back(key, v); });
    // Sorting both sides removes any dependence on the order forEach visits keys.
    std::sort(walked.begin(), walked.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(walked, expected);

    index.clear();
    EXPECT_EQ(index.size(), 0u);
    for (const auto& [key, first] : expected) EXPECT_FALSE(index.contains(key)) << key;
  }
}

}  // namespace
