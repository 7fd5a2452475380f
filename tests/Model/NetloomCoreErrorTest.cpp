/*
 * Tests the core error type. description joins the code's raw name and the message with ": ".
 * Equality and hashing treat canonically equivalent Unicode messages as equal. JSON uses the keys
 * code and message, and each of the 14 codes round-trips. Decoding reports distinct error kinds
 * and ignores unknown keys.
 */
#include "Vantler/Model/NetloomCoreError.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace vantler {
namespace {

using Code = NetloomCoreError::Code;

TEST(NetloomCoreError, DescriptionJoinsRawValueAndMessage) {
  EXPECT_EQ(NetloomCoreError(Code::invalidCaptureOptions, "Read timeout cannot be negative.")
                .description(),
            "invalidCaptureOptions: Read timeout cannot be negative.");
  // An empty message still keeps the separator and trailing space.
  EXPECT_EQ(NetloomCoreError(Code::writerFailure, "").description(), "writerFailure: ");
}

TEST(NetloomCoreError, EqualityUsesCanonicalEquivalence) {
  // U+00E9 and "e" plus combining U+0301 are canonically equivalent, so these compare equal.
  const NetloomCoreError precomposed{Code::malformedCapture, "caf\u00e9"};
  const NetloomCoreError combining{Code::malformedCapture, "cafe\u0301"};
  EXPECT_EQ(precomposed, combining);
  // The hashes must agree too, or hashed containers would hold the two as different keys.
  EXPECT_EQ(std::hash<NetloomCoreError>{}(precomposed), std::hash<NetloomCoreError>{}(combining));
  // The same message with a different code is unequal.
  EXPECT_NE(precomposed, (NetloomCoreError{Code::writerFailure, "caf\u00e9"}));
}

TEST(NetloomCoreError, ExactJSON) {
  EXPECT_EQ(encodeJSON(NetloomCoreError{Code::unavailableFeature,
                                        "This capture cannot be dissected again."}),
            R"({"code":"unavailableFeature","message":"This capture cannot be dissected again."})");
}

TEST(NetloomCoreError, EveryCodeRoundTrips) {
  for (const auto code : allCases<Code>()) {
    const NetloomCoreError error{code, "Something failed."};
    const auto decoded = decodeJSON<NetloomCoreError>(encodeJSON(error));
    ASSERT_TRUE(decoded.has_value()) << encodeJSON(error);
    EXPECT_EQ(*decoded, error);
    EXPECT_EQ(fromRaw<Code>(rawValue(code)), code);
  }
  // Pins the code count at 14, so adding or removing a code fails here.
  EXPECT_EQ(allCases<Code>().size(), 14u);
}

TEST(NetloomCoreError, DecodeFailures) {
  struct Case {
    const char* json;
    DecodeError::Kind kind;
  };
  // A wrong-case name is a string with an unknown value (dataCorrupted), and a number, a null or a
  // top-level array is typeMismatch. Truncated text is invalidJSON.
  const Case cases[] = {
      {R"({"code":"UnavailableFeature","message":"x"})", DecodeError::Kind::dataCorrupted},
      {R"({"code":"unavailableFeature"})", DecodeError::Kind::keyNotFound},
      {R"({"message":"x"})", DecodeError::Kind::keyNotFound},
      {R"({"code":3,"message":"x"})", DecodeError::Kind::typeMismatch},
      {R"({"code":"writerFailure","message":null})", DecodeError::Kind::typeMismatch},
      {R"(["writerFailure"])", DecodeError::Kind::typeMismatch},
      {R"({"code":"writerFailure",)", DecodeError::Kind::invalidJSON},
  };
  for (const auto& c : cases) {
    const auto decoded = decodeJSON<NetloomCoreError>(c.json);
    ASSERT_FALSE(decoded.has_value()) << c.json;
    EXPECT_EQ(decoded.error().kind, c.kind) << c.json << " " << decoded.error().description();
  }
  // The unknown key "x" is ignored instead of failing the decode.
  const auto extra = decodeJSON<NetloomCoreError>(R"({"code":"writerFailure","message":"m","x":1})");
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ(extra->code, Code::writerFailure);
}

TEST(NetloomCoreError, RawValueLookupIsExact) {
  EXPECT_FALSE(fromRaw<Code>("").has_value());
  EXPECT_FALSE(fromRaw<Code>("WriterFailure").has_value());
  EXPECT_EQ(fromRaw<Code>("writerFailure"), Code::writerFailure);
}

}  // namespace
}  // namespace vantler
