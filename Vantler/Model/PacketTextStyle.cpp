/*
 * Provides the shared plain style and the shared empty export metadata, each made once on first
 * use. It also applies a style edit by visiting its variant, gives the JSON coding of a style, and
 * hashes an edit by its kind and then its payload, if any.
 */
#include "Vantler/Model/PacketTextStyle.hpp"

#include "Vantler/Model/Support/JsonSupport.hpp"

namespace vantler {

// The object is allocated once and never freed, so the returned reference stays valid even during
// static destruction.
const PacketTextStyle& PacketTextStyle::plain() {
  static const auto* style = new PacketTextStyle{std::nullopt, false};
  return *style;
}

const PacketExportMetadata& PacketExportMetadata::empty() {
  static const auto* metadata = new PacketExportMetadata{};
  return *metadata;
}

// Each kind returns a new style: Reset ignores the input, and Replace ignores it for its own
// style.
PacketTextStyle PacketTextStyleMutation::applying(const PacketTextStyle& style) const {
  struct Apply {
    const PacketTextStyle& style;
    PacketTextStyle operator()(const SetHighlightColor& m) const {
      return style.withHighlightColor(m.color);
    }
    PacketTextStyle operator()(const ToggleStrikethrough&) const {
      return style.togglingStrikethrough();
    }
    PacketTextStyle operator()(const Reset&) const { return PacketTextStyle::plain(); }
    PacketTextStyle operator()(const Replace& m) const { return m.style; }
  };
  return std::visit(Apply{style}, action);
}

VANTLER_JSON_RECORD(PacketTextStyle,
                    field("highlightColor", &PacketTextStyle::highlightColor),
                    field("isStrikethrough", &PacketTextStyle::isStrikethrough));

VANTLER_JSON_TEXT(PacketHighlightColor);

}  // namespace vantler

// The alternative's index is hashed first, so payload-free edits such as Reset and
// ToggleStrikethrough still hash apart. Only the two kinds with data add more.
std::size_t std::hash<vantler::PacketTextStyleMutation>::operator()(
    const vantler::PacketTextStyleMutation& m) const noexcept {
  using M = vantler::PacketTextStyleMutation;
  vantler::Hasher h;
  h.combine(m.action.index());
  if (const auto* set = std::get_if<M::SetHighlightColor>(&m.action)) {
    h.combine(std::hash<vantler::PacketHighlightColor>{}(set->color));
  } else if (const auto* replace = std::get_if<M::Replace>(&m.action)) {
    h.combine(std::hash<vantler::PacketTextStyle>{}(replace->style));
  }
  return h.finalize();
}
