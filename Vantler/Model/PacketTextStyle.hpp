/*
 * Models a packet's marking as a value, an optional highlight colour plus a strike-through flag,
 * changed only by producing new values. An edit is a variant of four kinds, and applying turns an
 * edit and a style into the resulting style. Export metadata carries styles and comments keyed by
 * packet ID, with one shared empty instance.
 */
#pragma once

// A user's marking of a packet (highlight colour, strike-through), its edits, and the per-packet
// overrides handed to an export.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "Vantler/Model/Support/EnumNames.hpp"
#include "Vantler/Model/Support/JsonCoding.hpp"
#include "Vantler/Model/Support/ValueSupport.hpp"

namespace vantler {

// The order is persisted (extended attributes store the 1-based position): do not reorder.
enum class PacketHighlightColor : std::uint8_t {
  red, orange, yellow, green, teal, blue, indigo, purple, pink, brown, gray
};
// The names are given in enumerator order.
VANTLER_ENUM_NAMES(PacketHighlightColor, "red", "orange", "yellow", "green", "teal", "blue",
                   "indigo", "purple", "pink", "brown", "gray");

struct PacketTextStyle {
  std::optional<PacketHighlightColor> highlightColor;
  bool isStrikethrough = false;

  static const PacketTextStyle& plain();

  // True exactly for a style equal to plain().
  bool isPlain() const { return !highlightColor && !isStrikethrough; }
  // Passing std::nullopt removes the colour and keeps the strike-through.
  PacketTextStyle withHighlightColor(std::optional<PacketHighlightColor> color) const {
    return PacketTextStyle{color, isStrikethrough};
  }
  PacketTextStyle togglingStrikethrough() const {
    return PacketTextStyle{highlightColor, !isStrikethrough};
  }

  auto fields() const { return std::tie(highlightColor, isStrikethrough); }
  VANTLER_MEMBERWISE_EQUALITY(PacketTextStyle)
};

struct PacketTextStyleMutation {
  struct SetHighlightColor {
    PacketHighlightColor color;
    friend bool operator==(const SetHighlightColor&, const SetHighlightColor&) = default;
  };
  struct ToggleStrikethrough {
    friend bool operator==(const ToggleStrikethrough&, const ToggleStrikethrough&) = default;
  };
  struct Reset {
    friend bool operator==(const Reset&, const Reset&) = default;
  };
  struct Replace {
    PacketTextStyle style;
    friend bool operator==(const Replace&, const Replace&) = default;
  };

  // Equality and the std::hash specialisation compare both the alternative and its payload.
  std::variant<SetHighlightColor, ToggleStrikethrough, Reset, Replace> action;

  static PacketTextStyleMutation setHighlightColor(PacketHighlightColor color) {
    return {SetHighlightColor{color}};
  }
  static PacketTextStyleMutation toggleStrikethrough() { return {ToggleStrikethrough{}}; }
  static PacketTextStyleMutation reset() { return {Reset{}}; }
  static PacketTextStyleMutation replace(PacketTextStyle style) { return {Replace{style}}; }

  PacketTextStyle applying(const PacketTextStyle& style) const;

  friend bool operator==(const PacketTextStyleMutation&, const PacketTextStyleMutation&) = default;
};

// Both maps are std::map, so they are ordered by packet ID; a packet may appear in either, both or
// neither.
struct PacketExportMetadata {
  std::map<std::uint64_t, PacketTextStyle> textStylesByPacketID;
  std::map<std::uint64_t, std::string> commentsByPacketID;

  static const PacketExportMetadata& empty();
};

VANTLER_JSON_CODING(PacketTextStyle);

}  // namespace vantler

VANTLER_MEMBERWISE_HASH(vantler::PacketTextStyle);

template <>
struct std::hash<vantler::PacketTextStyleMutation> {
  std::size_t operator()(const vantler::PacketTextStyleMutation& m) const noexcept;
};
