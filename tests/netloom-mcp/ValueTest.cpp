/*
 * Checks the conversion between nlohmann JSON and NetloomMCPValue. Decoding must keep the integer,
 * float, string, null, array and object kinds apart. The tests also cover equality, encoding and
 * decoding of requests and responses, and round trips through bridgeValue and mcpValue, where
 * binary data turns into base64 text.
 */
#include "netloom-mcp/NetloomMCPValue.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "Platform/Base64.hpp"

namespace netloom::mcp {
namespace {

using Json = nlohmann::json;
using Value = NetloomMCPValue;

TEST(ValueTest, ReadingKeepsEachKind) {
  // The int64 minimum still decodes as an integer, while the largest unsigned 64-bit value is
  // beyond int64 and is expected as a double.
  const std::vector<std::pair<const char*, Value>> cases = {
      {"true", Value(true)},
      {"1", Value(std::int64_t{1})},
      {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
      {"1.5", Value(1.5)},
      {"\"1\"", Value("1")},
      {"null", Value()},
      {"[]", Value(Value::Array{})},
      {"{}", Value(Value::Object{})},
      {"[1,\"a\",false,null,2.5]", Value(Value::Array{Value(1), Value("a"), Value(false), Value(), Value(2.5)})},
      {"18446744073709551615", Value(18446744073709551615.0)},
  };
  for (const auto& [text, expected] : cases) {
    auto read = decodeValue(Json::parse(text));
    ASSERT_TRUE(read.has_value()) << text;
    EXPECT_EQ(*read, expected) << text;
    // Comparing the variant index as well keeps an integer from passing for an equal double, or
    // the reverse.
    EXPECT_EQ(read->storage.index(), expected.storage.index()) << text;
  }
}

TEST(ValueTest, Equality) {
  // Integer 1 and double 1.0 differ by kind; 0.0 equals -0.0 and NaN equals nothing, as with
  // double comparison. Object key order does not matter, but array order does.
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_EQ(Value(0.0), Value(-0.0));
  EXPECT_NE(Value(std::nan("")), Value(std::nan("")));
  EXPECT_EQ(*decodeValue(Json::parse(R"({"a":1,"b":[true]})")),
            *decodeValue(Json::parse(R"({"b":[true],"a":1})")));
  EXPECT_NE(*decodeValue(Json::parse("[1,2]")), *decodeValue(Json::parse("[2,1]")));
}

TEST(ValueTest, RequestWritesParamsOnlyWhenPresent) {
  // A nullopt params omits the key, while an empty map writes params as {}; a request without a
  // command does not decode.
  EXPECT_EQ(encodeRequest({"list_tabs", std::nullopt}).dump(), R"({"command":"list_tabs"})");
  EXPECT_EQ(encodeRequest({"list_tabs", NetloomMCPValueMap{}}).dump(),
            R"({"command":"list_tabs","params":{}})");
  const NetloomMCPRequest request{"x", NetloomMCPValueMap{{"n", Value()}, {"d", Value(0.5)}}};
  EXPECT_EQ(decodeRequest(encodeRequest(request)), request);
  EXPECT_FALSE(decodeRequest(Json::parse(R"({"params":{}})")).has_value());
}

TEST(ValueTest, ResponseReading) {
  struct Case {
    const char* text;
    std::optional<NetloomMCPResponse> expected;
  };
  // Absent and null data or error both read as nullopt, and unknown keys are ignored. success must
  // be a JSON boolean; data, when present, must be an object, and error must be a string.
  const std::vector<Case> cases = {
      {R"({"success":true})", NetloomMCPResponse{true, std::nullopt, std::nullopt}},
      {R"({"success":true,"data":null,"error":null})", NetloomMCPResponse{true, std::nullopt, std::nullopt}},
      {R"({"success":false,"error":""})", NetloomMCPResponse{false, std::nullopt, ""}},
      {R"({"success":true,"data":{"a":[1]},"extra":5})",
       NetloomMCPResponse{true, NetloomMCPValueMap{{"a", Value(Value::Array{Value(1)})}}, std::nullopt}},
      {R"({"data":{}})", std::nullopt},
      {R"({"success":1})", std::nullopt},
      {R"({"success":"true"})", std::nullopt},
      {R"({"success":true,"data":[1]})", std::nullopt},
      {R"({"success":true,"data":5})", std::nullopt},
      {R"({"success":false,"error":7})", std::nullopt},
      {R"([true])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = decodeResponse(Json::parse(c.text));
    if (c.expected) {
      ASSERT_TRUE(read.has_value()) << c.text;
      EXPECT_EQ(*read, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(read.has_value()) << c.text;
    }
  }
}

TEST(ValueTest, ConversionsToAndFromTheProtocolValue) {
  // Binary bytes become base64 text, also inside objects, and no bytes give an empty string.
  EXPECT_EQ(bridgeValue(Json::binary({0x00, 0xFF, 0x10})), Value("AP8Q"));
  EXPECT_EQ(bridgeValue(Json::binary({})), Value(""));
  EXPECT_EQ(bridgeValue(Json{{"b", Json::binary({'h', 'i'})}}),
            Value(Value::Object{{"b", Value("aGk=")}}));
  EXPECT_EQ(platform::base64Encoded(std::vector<std::uint8_t>{'a', 'b', 'c', 'd'}), "YWJjZA==");
  const Json nested = Json::parse(R"({"a":[null,{"b":null}],"c":1,"d":1.25,"e":"s","f":false})");
  const Value value = bridgeValue(nested);
  // The round trip keeps integer 1 and float 1.25 apart, as the last two checks confirm for
  // mcpValue.
  EXPECT_EQ(mcpValue(value), nested);
  EXPECT_EQ(bridgeValue(mcpValue(value)), value);
  EXPECT_TRUE(Value().jsonObject().is_null());
  EXPECT_TRUE(mcpValue(Value(1)).is_number_integer());
  EXPECT_TRUE(mcpValue(Value(1.0)).is_number_float());
}

}  // namespace
}  // namespace netloom::mcp
