/*
 * Tests the message model: which Storage alternative each JSON value decodes to, equality that
 * includes the alternative, whole-second UTC dates, the two-way table of command names, and how
 * requests and responses encode and decode. The cases show the Storage order: string, integer,
 * double, boolean, array, object, null. Requests need all six keys and drop fractions of a second;
 * responses treat data and error as optional and check each field's type. responseWith copies one
 * valid response and removes or replaces one key at a time.
 */
#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "netloom-cli/Transport/NetloomCLIMessages.hpp"

using namespace netloom::cli;

namespace {

using Storage = NetloomCLIValue::Storage;

struct ValueCase {
  const char* json;
  // For example 1 for an integer and 2 for a double, as the cases below use them.
  std::size_t alternative;  // index into Storage
};

// Whole numbers within int64 are integers and anything beyond is a double; any fraction or
// exponent, even "1.0", also gives a double.
TEST(NetloomCLIValueTest, ReadsEachJSONValueAsTheFirstAlternativeThatFits) {
  const ValueCase cases[] = {
      {"null", 6},
      {"true", 3},
      {"false", 3},
      {"1", 1},
      {"-9223372036854775808", 1},
      {"9223372036854775807", 1},
      {"9223372036854775808", 2},   // past int64: a double
      {"18446744073709551615", 2},  // 2^64-1
      {"1e300", 2},
      {"1.5", 2},
      {"1.0", 2},
      {"\"1\"", 0},
      {"[1, \"a\", null]", 4},
      {"{\"a\": {\"b\": []}}", 5},
  };
  for (const auto& c : cases) {
    auto value = decodeNetloomCLIValue(c.json);
    ASSERT_TRUE(value) << c.json;
    EXPECT_EQ(value->storage().index(), c.alternative) << c.json;
  }
}

// Equality compares the alternative as well as the payload, so integer 1, number 1.0 and boolean
// true all differ.
TEST(NetloomCLIValueTest, KeepsPayloadsAndComparesByAlternative) {
  EXPECT_EQ(*decodeNetloomCLIValue("18446744073709551615"), NetloomCLIValue::number(18446744073709551615.0));
  EXPECT_EQ(*decodeNetloomCLIValue("-7"), NetloomCLIValue::integer(-7));
  EXPECT_EQ(*decodeNetloomCLIValue("\"1\""), NetloomCLIValue::string("1"));
  EXPECT_NE(NetloomCLIValue::integer(1), NetloomCLIValue::number(1.0));
  EXPECT_NE(NetloomCLIValue::integer(1), NetloomCLIValue::boolean(true));
  EXPECT_EQ(*decodeNetloomCLIValue("[1,[2]]"),
            NetloomCLIValue::array({NetloomCLIValue::integer(1),
                                    NetloomCLIValue::array({NetloomCLIValue::integer(2)})}));
  EXPECT_EQ(*decodeNetloomCLIValue("{\"n\":null}"), NetloomCLIValue::object({{"n", NetloomCLIValue::null()}}));
}

TEST(NetloomCLIValueTest, RefusesWhatIsNotJSONOrTooDeep) {
  // Refuses empty text, a cut-off literal, a number beyond double range, a cut-off array, a
  // missing colon, a lone surrogate escape and an invalid UTF-8 byte.
  for (const char* text : {"", "nul", "1e400", "[1,", "{\"a\" 1}", "\"\\ud800\"", "\xff"}) {
    EXPECT_FALSE(decodeNetloomCLIValue(text)) << text;
  }
  // 512 levels of nesting are accepted and 513 are refused.
  EXPECT_TRUE(decodeNetloomCLIValue(std::string(512, '[') + std::string(512, ']')));
  EXPECT_FALSE(decodeNetloomCLIValue(std::string(513, '[') + std::string(513, ']')));
  // Brackets inside strings do not count.
  EXPECT_TRUE(decodeNetloomCLIValue("\"" + std::string(2000, '[') + "\""));
}

TEST(NetloomCLIValueTest, WritesAndReadsBackEveryAlternative) {
  // The quote, newline and non-ASCII letter must survive escaping, and number(2.0) must come back
  // as a double, not an integer.
  const NetloomCLIValue value = NetloomCLIValue::object({
      {"s", NetloomCLIValue::string("x\"\n\u00e9")},
      {"i", NetloomCLIValue::integer(-42)},
      {"d", NetloomCLIValue::number(2.0)},
      {"b", NetloomCLIValue::boolean(false)},
      {"a", NetloomCLIValue::array({NetloomCLIValue::null()})},
  });
  auto back = decodeNetloomCLIValue(encodeNetloomCLIValue(value));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, value);
}

struct DateCase {
  double seconds;
  const char* text;
};

TEST(NetloomCLIDateTest, WritesWholeSecondsInUTC) {
  // Fractions are rounded down, not toward zero: 0.999 gives the epoch second and -0.5 gives the
  // second before it, and parsing yields floor(seconds).
  const DateCase cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {0.999, "1970-01-01T00:00:00Z"},
      {-0.5, "1969-12-31T23:59:59Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {1700000000.75, "2023-11-14T22:13:20Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatNetloomCLIDate({c.seconds}), c.text) << c.seconds;
    EXPECT_EQ(parseNetloomCLIDate(c.text)->secondsSince1970, std::floor(c.seconds)) << c.text;
  }
}

TEST(NetloomCLIDateTest, ReadsOnlyTheExactWholeSecondPattern) {
  // Fractions, offsets, a space separator, a lowercase z, a missing Z, February 29 in a common
  // year, out-of-range month, hour, minute or second, a sign and empty text are all refused.
  for (const char* text : {"2023-11-14T22:13:20.5Z", "2023-11-14T22:13:20+00:00", "2023-11-14 22:13:20Z",
                           "2023-11-14T22:13:20z", "2023-11-14T22:13:20", "2023-02-29T00:00:00Z",
                           "2023-13-01T00:00:00Z", "2023-00-01T00:00:00Z", "2023-01-01T24:00:00Z",
                           "2023-01-01T00:60:00Z", "2023-01-01T00:00:60Z", "+023-01-01T00:00:00Z", ""}) {
    EXPECT_FALSE(parseNetloomCLIDate(text)) << text;
  }
  // February 29 is accepted in a leap year.
  EXPECT_TRUE(parseNetloomCLIDate("2024-02-29T12:00:00Z"));
}

// 44 distinct names, each mapping both ways; lookup is exact, so case, trailing space, the hyphen
// form and a bare group all fail.
TEST(NetloomCLICommandTest, NamesAreUniqueAndReadBackExactly) {
  std::set<std::string_view> names;
  for (const auto& [command, name] : netloomCLICommandNames) {
    EXPECT_TRUE(names.insert(name).second) << name;
    EXPECT_EQ(netloomCLICommandFromName(name), command);
    EXPECT_EQ(netloomCLICommandName(command), name);
  }
  EXPECT_EQ(names.size(), 44u);
  EXPECT_EQ(netloomCLICommandName(NetloomCLICommand::fileExportSession), "file.export_session");
  for (const char* other : {"", "App.status", "app.status ", "file.export-session", "app"}) {
    EXPECT_FALSE(netloomCLICommandFromName(other)) << other;
  }
}

// Fractions of .9 seconds are dropped when encoding, so the decoded request matches the truncated
// times.
TEST(NetloomCLIRequestTest, RoundTripsWithoutFractionsOfASecond) {
  NetloomCLIRequest request{1, "0f8fad5b-d9cb-469f-a165-70867728950e", NetloomCLICommand::captureStart,
                            {{"interface_id", NetloomCLIValue::string("en0")}, {"n", NetloomCLIValue::null()}},
                            {1700000000.9}, {1700000030.9}};
  const std::string text = encodeNetloomCLIRequest(request);
  auto back = decodeNetloomCLIRequest(text);
  ASSERT_TRUE(back) << text;
  request.createdAt = {1700000000};
  request.expiresAt = {1700000030};
  EXPECT_EQ(*back, request);
  EXPECT_NE(text.find("\"created_at\":\"2023-11-14T22:13:20Z\""), std::string::npos) << text;
}

// Empty params are written as {}, and removing any one of the six keys makes decoding fail.
TEST(NetloomCLIRequestTest, WritesEmptyParamsAsAnObjectAndRequiresEveryKey) {
  NetloomCLIRequest request{1, "0f8fad5b-d9cb-469f-a165-70867728950e", NetloomCLICommand::appStatus, {}, {0}, {30}};
  const std::string text = encodeNetloomCLIRequest(request);
  EXPECT_NE(text.find("\"params\":{}"), std::string::npos) << text;
  for (const char* key : {"schema_version", "request_id", "command", "params", "created_at", "expires_at"}) {
    auto json = nlohmann::json::parse(text);
    json.erase(key);
    EXPECT_FALSE(decodeNetloomCLIRequest(json.dump())) << key;
  }
}

constexpr const char* validResponse =
    R"({"schema_version":1,"request_id":"r","ok":true,"command":"app.status","data":{"a":1}})";

// A discarded JSON value means "remove the key"; any other value replaces it.
nlohmann::json responseWith(const char* key, nlohmann::json value) {
  auto json = nlohmann::json::parse(validResponse);
  if (value.is_discarded()) {
    json.erase(key);
  } else {
    json[key] = std::move(value);
  }
  return json;
}

// Missing or null data and error are read as absent; error needs both code and message, data must
// be an object, ok a boolean, schema_version an integer, command an exact known name and
// request_id a string, while unknown keys are ignored.
TEST(NetloomCLIResponseTest, ReadsOptionalDataAndErrorAsAbsentWhenMissingOrNull) {
  struct Case {
    const char* key;
    nlohmann::json value;
    bool readable;
  };
  const nlohmann::json missing(nlohmann::json::value_t::discarded);
  const Case cases[] = {
      {"data", nullptr, true},
      {"data", missing, true},
      {"error", nullptr, true},
      {"error", {{"code", "busy"}, {"message", "Busy."}}, true},
      {"error", {{"code", "busy"}}, false},
      {"error", "busy", false},
      {"data", nlohmann::json::array(), false},
      {"ok", 1, false},
      {"ok", missing, false},
      {"schema_version", 1.5, false},
      {"schema_version", true, false},
      {"schema_version", 2, true},  // the store, not the record, insists on 1
      {"command", "App.status", false},
      {"command", "", false},
      {"command", "file.export-session", false},
      {"request_id", 7, false},
      {"unknown", 1, true},
  };
  for (const auto& c : cases) {
    auto response = decodeNetloomCLIResponse(responseWith(c.key, c.value).dump());
    EXPECT_EQ(response.has_value(), c.readable) << c.key << " " << c.value.dump();
  }
  auto nullData = decodeNetloomCLIResponse(responseWith("data", nullptr).dump());
  EXPECT_FALSE(nullData->data);
  // ok false with no error is still a readable response.
  auto okFalse = decodeNetloomCLIResponse(R"({"schema_version":1,"request_id":"r","ok":false,"command":"capture.stop"})");
  ASSERT_TRUE(okFalse);
  EXPECT_FALSE(okFalse->ok);
  EXPECT_FALSE(okFalse->error);
}

// Absent optionals are left out entirely and keys come out in alphabetical order; once both are
// set, the response round-trips.
TEST(NetloomCLIResponseTest, WritesOnlyThePresentKeys) {
  NetloomCLIResponse response{1, "r", true, NetloomCLICommand::captureStop, std::nullopt, std::nullopt};
  EXPECT_EQ(encodeNetloomCLIResponse(response),
            R"({"command":"capture.stop","ok":true,"request_id":"r","schema_version":1})");
  response.error = NetloomCLIErrorPayload{"busy", "Busy."};
  response.data = NetloomCLIParams{{"x", NetloomCLIValue::integer(1)}};
  auto back = decodeNetloomCLIResponse(encodeNetloomCLIResponse(response));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, response);
}

}  // namespace
