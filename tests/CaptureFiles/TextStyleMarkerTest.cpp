/*
 * Checks how a packet comment and its text style are stored as one string: a style adds a final
 * line of the form [Netloom:text-style:v2:<colour>:<strike>], and any comment line that only looks
 * like one gets an extra leading backslash. Decoding reverses both steps only when the comment is
 * flagged as ours and the marker is exactly the last line; otherwise the stored text comes back
 * unchanged with the plain style. A round-trip test crosses every style with comments built to
 * confuse the marker.
 */
#include <gtest/gtest.h>

#include "Vantler/CaptureFiles/TextStyleMarker.hpp"

using namespace vantler;

namespace {

// The colour field reads none when there is no colour, and the strike field is 0 or 1.
const PacketTextStyle plain = PacketTextStyle::plain();
const PacketTextStyle red{PacketHighlightColor::red, false};
const PacketTextStyle struckOnly{std::nullopt, true};
const PacketTextStyle grayStruck{PacketHighlightColor::gray, true};

struct EncodeCase {
  const char* name;
  std::optional<std::string> comment;
  PacketTextStyle style;
  std::optional<std::string> stored;
};

// A line is escaped when it is the v2 prefix after zero or more backslashes; one backslash is
// added, so two become three, while a v1 prefix is left alone. A plain style with an empty comment
// stores nothing.
TEST(TextStyleMarker, EncodesCommentAndStyle) {
  const EncodeCase cases[] = {
      {"plain keeps the comment", "hello", plain, "hello"},
      {"plain without comment writes nothing", std::nullopt, plain, std::nullopt},
      {"plain with empty comment writes nothing", "", plain, std::nullopt},
      {"style appends the marker", "hello", red, "hello\n[Netloom:text-style:v2:red:0]"},
      {"style without comment is the marker alone", std::nullopt, struckOnly, "[Netloom:text-style:v2:none:1]"},
      {"style with empty comment is the marker alone", "", grayStruck, "[Netloom:text-style:v2:gray:1]"},
      {"look-alike line is escaped", "[Netloom:text-style:v2:blue:1]", plain, "\\[Netloom:text-style:v2:blue:1]"},
      {"escaped line gets one more", "\\\\[Netloom:text-style:v2:x", plain, "\\\\\\[Netloom:text-style:v2:x"},
      {"only look-alike lines change", "a\n[Netloom:text-style:v2:\n\nb\n", red,
       "a\n\\[Netloom:text-style:v2:\n\nb\n\n[Netloom:text-style:v2:red:0]"},
      {"other prefixes stay", "[Netloom:text-style:v1:red:0]", plain, "[Netloom:text-style:v1:red:0]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeCommentWithTextStyle(c.comment, c.style), c.stored) << c.name;
  }
}

struct DecodeCase {
  const char* name;
  std::optional<std::string> stored;
  bool ours;
  PacketTextStyle style;
  std::optional<std::string> comment;
};

// A marker counts only as the last line, split on a bare line feed, with a known colour name in
// exact case or none, and a strike of 0 or 1; anything else leaves the text whole and plain. The
// line feed before the marker is removed with it, so "\n\n" plus a marker decodes to "\n".
TEST(TextStyleMarker, DecodesOnlyOurSections) {
  const DecodeCase cases[] = {
      {"no comment", std::nullopt, true, plain, std::nullopt},
      {"empty comment", "", true, plain, std::nullopt},
      {"empty comment, other writer", "", false, plain, std::nullopt},
      {"marker and text", "hello\n[Netloom:text-style:v2:red:0]", true, red, "hello"},
      {"other writer keeps it verbatim", "hello\n[Netloom:text-style:v2:red:0]", false, plain,
       "hello\n[Netloom:text-style:v2:red:0]"},
      {"other writer keeps escapes", "\\[Netloom:text-style:v2:red:0]", false, plain, "\\[Netloom:text-style:v2:red:0]"},
      {"marker alone", "[Netloom:text-style:v2:none:1]", true, struckOnly, std::nullopt},
      {"escaped look-alike, plain", "\\[Netloom:text-style:v2:blue:1]", true, plain, "[Netloom:text-style:v2:blue:1]"},
      {"three backslashes read as two", "\\\\\\[Netloom:text-style:v2:q", true, plain, "\\\\[Netloom:text-style:v2:q"},
      {"bad strike field", "x\n[Netloom:text-style:v2:red:2]", true, plain, "x\n[Netloom:text-style:v2:red:2]"},
      {"unknown colour", "[Netloom:text-style:v2:crimson:0]", true, plain, "[Netloom:text-style:v2:crimson:0]"},
      {"three fields", "[Netloom:text-style:v2:red:0:x]", true, plain, "[Netloom:text-style:v2:red:0:x]"},
      {"colour case matters", "[Netloom:text-style:v2:Red:0]", true, plain, "[Netloom:text-style:v2:Red:0]"},
      {"trailing line feed hides the marker", "[Netloom:text-style:v2:red:0]\n", true, plain,
       "[Netloom:text-style:v2:red:0]\n"},
      {"marker not last stays text", "[Netloom:text-style:v2:red:0]\nafter", true, plain,
       "[Netloom:text-style:v2:red:0]\nafter"},
      {"CR LF joins lines", "hello\r\n[Netloom:text-style:v2:red:0]", true, plain,
       "hello\r\n[Netloom:text-style:v2:red:0]"},
      {"empty marker body", "[Netloom:text-style:v2:]", true, plain, "[Netloom:text-style:v2:]"},
      {"marker after empty lines", "\n\n[Netloom:text-style:v2:teal:1]", true,
       PacketTextStyle{PacketHighlightColor::teal, true}, "\n"},
  };
  for (const auto& c : cases) {
    const auto decoded = decodeCommentTextStyle(c.stored, c.ours);
    EXPECT_EQ(decoded.style, c.style) << c.name;
    EXPECT_EQ(decoded.comment, c.comment) << c.name;
  }
}

TEST(TextStyleMarker, EveryStyleAndTrickyCommentRoundTrips) {
  const std::optional<std::string> comments[] = {
      std::nullopt, "", "hello", "a\nb", "\n", "[Netloom:text-style:v2:red:0]", "\\[Netloom:text-style:v2:red:1]",
      "x\n\\\\[Netloom:text-style:v2:none:0]\n", "crlf\r\n[Netloom:text-style:v2:red:0]"};
  std::vector<PacketTextStyle> styles = {plain, struckOnly};
  for (auto colour : allCases<PacketHighlightColor>()) {
    styles.push_back({colour, false});
    styles.push_back({colour, true});
  }
  for (const auto& style : styles) {
    for (const auto& comment : comments) {
      const auto decoded = decodeCommentTextStyle(encodeCommentWithTextStyle(comment, style), true);
      EXPECT_EQ(decoded.style, style);
      // An empty comment decodes to nullopt, so both nullopt and "" expect nullopt.
      const auto expected = comment && !comment->empty() ? comment : std::nullopt;
      EXPECT_EQ(decoded.comment, expected) << (comment ? *comment : "<none>");
    }
  }
}

// rawValue gives the colour name as it is written in the marker; whitespace on either side of the
// line makes parsing fail.
TEST(TextStyleMarker, ParsesEveryColourName) {
  for (auto colour : allCases<PacketHighlightColor>()) {
    const std::string line = "[Netloom:text-style:v2:" + std::string(rawValue(colour)) + ":1]";
    EXPECT_EQ(parseTextStyleMarker(line), (PacketTextStyle{colour, true}));
  }
  EXPECT_EQ(parseTextStyleMarker("[Netloom:text-style:v2:none:0]"), plain);
  EXPECT_FALSE(parseTextStyleMarker(" [Netloom:text-style:v2:red:0]"));
  EXPECT_FALSE(parseTextStyleMarker("[Netloom:text-style:v2:red:0] "));
}

}  // namespace
