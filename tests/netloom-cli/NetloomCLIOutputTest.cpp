/*
 * Checks how CLI responses are rendered and the text helpers behind them: text fields sorted by
 * key, doubles in shortest round-trip form, compact and pretty JSON against text output, escaping
 * of control characters, Unicode trimming and UTF-8 checks. printResponse writes to any output
 * stream, so the print helper collects it into a string that can be compared exactly, trailing
 * newline included.
 */
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "netloom-cli/Transport/NetloomCLIOutput.hpp"
#include "netloom-cli/Transport/NetloomCLIText.hpp"

using namespace netloom::cli;

namespace {

std::string print(const NetloomCLIResponse& response, NetloomCLIOutputFormat format, bool pretty) {
  std::ostringstream stream;
  printResponse(response, format, pretty, stream);
  return stream.str();
}

TEST(NetloomCLIOutputTest, RendersTextFieldsInKeyOrder) {
  NetloomCLIValue::Object nested;
  nested["z"] = NetloomCLIValue::integer(1);
  nested["y"] = NetloomCLIValue::array(NetloomCLIValue::Array());
  const NetloomCLIParams fields{
      {"b", NetloomCLIValue::integer(1)},
      {"a", NetloomCLIValue::string("x\ny")},
      {"d", NetloomCLIValue::number(2)},
      {"e", NetloomCLIValue::number(1.5)},
      {"f", NetloomCLIValue::boolean(false)},
      {"g", NetloomCLIValue::null()},
      {"h", NetloomCLIValue::object(nested)},
      {"i", NetloomCLIValue::integer(-3)},
  };
  // Fields come out sorted by key whatever their listed order. A newline inside a string stays
  // raw, and an integral number gains ".0" while an integer does not. A nested object is printed
  // as pretty JSON with its own keys sorted, so y comes before z.
  EXPECT_EQ(renderTextFields(fields),
            "a: x\ny\nb: 1\nd: 2.0\ne: 1.5\nf: false\ng: null\nh: {\n  \"y\": [],\n  \"z\": 1\n}\ni: -3");
  EXPECT_EQ(renderTextFields({}), "");
}

TEST(NetloomCLIOutputTest, RendersDoublesShortestWithAFractionWhenIntegral) {
  EXPECT_EQ(renderDouble(2), "2.0");
  EXPECT_EQ(renderDouble(-0.1), "-0.1");
  // 0.1 + 0.2 needs all 17 significant digits to round-trip, so the shortest form is still this
  // long.
  EXPECT_EQ(renderDouble(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(renderDouble(1e300), "1e+300");
  // These values are checked by round trip instead of exact text: strtod of the rendering must
  // give back the identical double, down to the smallest subnormal and up to the largest finite
  // value.
  for (double value : {1e-7, 123456.789, 5e-324, 1.7976931348623157e308}) {
    EXPECT_EQ(std::strtod(renderDouble(value).c_str(), nullptr), value);
  }
}

TEST(NetloomCLIOutputTest, PrintsEachShapeOfResponse) {
  NetloomCLIResponse response{1, "r", true, NetloomCLICommand::appStatus,
                              NetloomCLIParams{{"k", NetloomCLIValue::integer(1)}}, std::nullopt};
  // Compact JSON sorts the top-level keys alphabetically, with data nested in the same sorted
  // form.
  EXPECT_EQ(print(response, NetloomCLIOutputFormat::json, false),
            R"({"command":"app.status","data":{"k":1},"ok":true,"request_id":"r","schema_version":1})"
            "\n");
  EXPECT_EQ(print(response, NetloomCLIOutputFormat::json, true),
            "{\n  \"command\": \"app.status\",\n  \"data\": {\n    \"k\": 1\n  },\n  \"ok\": true,\n"
            "  \"request_id\": \"r\",\n  \"schema_version\": 1\n}\n");
  EXPECT_EQ(print(response, NetloomCLIOutputFormat::text, false), "k: 1\n");
  // With no data, text output is a bare newline. Once ok is false, a generic sentence stands in
  // until an error payload supplies its own message.
  response.data.reset();
  EXPECT_EQ(print(response, NetloomCLIOutputFormat::text, false), "\n");
  response.ok = false;
  EXPECT_EQ(print(response, NetloomCLIOutputFormat::text, false), "Netloom command failed.\n");
  response.error = NetloomCLIErrorPayload{"code", "Message."};
  EXPECT_EQ(print(response, NetloomCLIOutputFormat::text, false), "Message.\n");
}

TEST(NetloomCLIOutputTest, KeepsControlCharactersAwayFromTheTerminal) {
  NetloomCLIResponse response{1, "r", true, NetloomCLICommand::appStatus,
                              NetloomCLIParams{{"info", NetloomCLIValue::string("a\x1b[2Jb\tc\nd\r\x7f\u009b")}},
                              std::nullopt};
  EXPECT_EQ(print(response, NetloomCLIOutputFormat::text, false), "info: a\\u001b[2Jb\tc\nd\\u000d\\u007f\\u009b\n");
  const std::string json = print(response, NetloomCLIOutputFormat::json, false);
  // JSON output must carry ESC only in its escaped form.
  EXPECT_EQ(json.find('\x1b'), std::string::npos);
  EXPECT_NE(json.find("\\u001b"), std::string::npos);
}

TEST(NetloomCLITextTest, TrimsUnicodeWhiteSpaceAndChecksUTF8) {
  // Trimming uses Unicode white space such as no-break space, paragraph separator, NEL and
  // ideographic space, but does not treat zero width space as white space.
  EXPECT_EQ(trimmingWhitespaceAndNewlines(" \t\n\u00a0x y\u2029\r "), "x y");
  EXPECT_EQ(trimmingWhitespaceAndNewlines("\u200b"), "\u200b");  // zero width space is not white space
  EXPECT_EQ(trimmingWhitespaceAndNewlines("\u0085\u1680\u3000"), "");
  for (const char* valid : {"", "abc", "\u00e9", "\U0001F600", "\xef\xbf\xbf"}) EXPECT_TRUE(isValidUTF8(valid)) << valid;
  // Each of these byte strings is malformed UTF-8 and must be rejected. The valid list covers the
  // empty string and sequences up to four bytes long.
  for (const char* invalid : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "a\x80"}) {
    EXPECT_FALSE(isValidUTF8(invalid));
  }
}

}  // namespace
