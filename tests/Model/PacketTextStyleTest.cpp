/*
 * Covers how each style mutation changes a style, which styles count as plain, how mutations
 * compare and hash, the persisted order of highlight colours, and the JSON form with its decode
 * failures. A style is built as a pair: a highlight colour or none, and a strikethrough flag.
 */
#include "Vantler/Model/PacketTextStyle.hpp"

#include <gtest/gtest.h>

#include "ModelTestSupport.hpp"

namespace vantler {
namespace {

using Kind = DecodeError::Kind;
using Mutation = PacketTextStyleMutation;
using Color = PacketHighlightColor;

TEST(PacketTextStyle, Mutations) {
  // Both fields differ from plain, so each mutation's effect on each field shows.
  const PacketTextStyle redStruck{Color::red, true};
  EXPECT_EQ(Mutation::setHighlightColor(Color::blue).applying(redStruck),
            (PacketTextStyle{Color::blue, true}));
  const auto toggle = Mutation::toggleStrikethrough();
  // Applying the toggle twice returns the start, so toggling flips the flag rather than setting
  // it.
  EXPECT_EQ(toggle.applying(toggle.applying(redStruck)), redStruck);
  EXPECT_EQ(toggle.applying(redStruck), (PacketTextStyle{Color::red, false}));
  EXPECT_EQ(Mutation::reset().applying(redStruck), PacketTextStyle::plain());
  EXPECT_TRUE(Mutation::reset().applying(redStruck).isPlain());
  EXPECT_EQ(Mutation::replace(PacketTextStyle::plain()).applying(redStruck),
            PacketTextStyle::plain());
  EXPECT_TRUE((PacketTextStyle{Color::red, false}).withHighlightColor(std::nullopt).isPlain());
  // Strikethrough alone keeps a style from being plain.
  EXPECT_FALSE((PacketTextStyle{std::nullopt, true}).isPlain());
  EXPECT_EQ(Mutation::setHighlightColor(Color::red), Mutation::setHighlightColor(Color::red));
  EXPECT_NE(Mutation::setHighlightColor(Color::red), Mutation::setHighlightColor(Color::gray));
  // Reset and replace-with-plain give the same style but compare unequal, so mutation equality
  // also depends on which kind of mutation it is.
  EXPECT_NE(Mutation::reset(), Mutation::replace(PacketTextStyle::plain()));
  EXPECT_EQ(std::hash<Mutation>{}(Mutation::replace(redStruck)),
            std::hash<Mutation>{}(Mutation::replace(redStruck)));
}

// Colour raw values are persisted, so the case count, both ends and teal's position are pinned;
// adding or reordering a case fails here.
TEST(PacketTextStyle, ColourOrderIsPersisted) {
  const auto colors = allCases<Color>();
  ASSERT_EQ(colors.size(), 11u);
  EXPECT_EQ(colors.front(), Color::red);
  EXPECT_EQ(colors.back(), Color::gray);
  EXPECT_EQ(static_cast<int>(Color::gray) + 1, 11);
  EXPECT_EQ(static_cast<int>(Color::teal) + 1, 5);
  testing::expectEveryCaseRoundTrips<Color>();
}

TEST(PacketTextStyle, JSON) {
  // Plain encodes with no highlightColor key at all, yet decoding also accepts an explicit null.
  EXPECT_EQ(encodeJSON(PacketTextStyle::plain()), R"({"isStrikethrough":false})");
  EXPECT_EQ(decodeJSON<PacketTextStyle>(R"({"highlightColor": "teal", "isStrikethrough": true})"),
            (PacketTextStyle{Color::teal, true}));
  EXPECT_EQ(decodeJSON<PacketTextStyle>(R"({"highlightColor":null,"isStrikethrough":false})"),
            PacketTextStyle::plain());
  for (const auto color : allCases<Color>()) {
    testing::expectRoundTrip(PacketTextStyle{color, true});
  }
  // Colour names match case-sensitively and unknown names are corrupt data; a missing
  // isStrikethrough is a missing key, not false.
  testing::expectDecodeFailures<PacketTextStyle>({
      {R"({"highlightColor":"magenta","isStrikethrough":true})", Kind::dataCorrupted},
      {R"({"highlightColor":"Teal","isStrikethrough":true})", Kind::dataCorrupted},
      {R"({"highlightColor":"teal"})", Kind::keyNotFound},
  });
}

TEST(PacketExportMetadata, EmptyIsShared) {
  EXPECT_EQ(&PacketExportMetadata::empty(), &PacketExportMetadata::empty());
  EXPECT_TRUE(PacketExportMetadata::empty().textStylesByPacketID.empty());
  EXPECT_TRUE(PacketExportMetadata::empty().commentsByPacketID.empty());
}

}  // namespace
}  // namespace vantler
