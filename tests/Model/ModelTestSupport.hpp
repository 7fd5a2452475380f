/*
 * Shared assertion helpers for model tests, built on encodeJSON, decodeJSON, allCases, rawValue
 * and fromRaw. One checks a round trip and requires a stable re-encoding. One checks each case of
 * a named enumeration. One checks that a table of malformed JSON fails with the expected error
 * kinds.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Vantler/Model/Support/EnumNames.hpp"
#include "Vantler/Model/Support/JsonCoding.hpp"

namespace vantler::testing {

// Encodes, decodes and compares; the second encoding must equal the first.
template <class T>
void expectRoundTrip(const T& value) {
  const std::string text = encodeJSON(value);
  const auto decoded = decodeJSON<T>(text);
  // ASSERT returns from this helper only, before the empty result is dereferenced; the calling
  // test carries on.
  ASSERT_TRUE(decoded.has_value()) << text << " -> " << decoded.error().description();
  EXPECT_TRUE(*decoded == value) << text;
  EXPECT_EQ(encodeJSON(*decoded), text);
}

template <NamedEnum E>
void expectEveryCaseRoundTrips() {
  for (const E value : allCases<E>()) {
    // An enumeration case encodes as its raw name wrapped in double quotes.
    EXPECT_EQ(encodeJSON(value), "\"" + std::string(rawValue(value)) + "\"");
    expectRoundTrip(value);
    EXPECT_EQ(fromRaw<E>(rawValue(value)), value);
  }
}

struct DecodeFailureCase {
  std::string json;
  DecodeError::Kind kind;
};

template <class T>
void expectDecodeFailures(const std::vector<DecodeFailureCase>& cases) {
  for (const auto& c : cases) {
    const auto decoded = decodeJSON<T>(c.json);
    // The first case that unexpectedly decodes ends the helper, so later cases in the table go
    // unchecked.
    ASSERT_FALSE(decoded.has_value()) << c.json;
    EXPECT_EQ(decoded.error().kind, c.kind) << c.json << ": " << decoded.error().description();
  }
}

}  // namespace vantler::testing
