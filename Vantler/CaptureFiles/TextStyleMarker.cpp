/*
 * Stores a packet's highlight colour and strikethrough in its comment as a final marker line, and
 * reads them back. Encoding puts one extra backslash in front of every user line that looks like a
 * marker, then appends the marker. Decoding, only for sections marked as ours, takes the style
 * from the last line and removes one backslash from marker-like lines, so user text survives the
 * round trip. Lines split only at a line feed not preceded by a carriage return.
 */
#include "Vantler/CaptureFiles/TextStyleMarker.hpp"

#include <vector>

namespace vantler {
namespace {

// Splits at line feeds, keeping empty lines. A CR LF pair is one character, not a line end.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' || (i > 0 && text[i - 1] == '\r')) continue;
    lines.push_back(text.substr(start, i - start));
    start = i + 1;
  }
  // The text after the last line feed is always kept, so "" gives one empty line and "a\n" gives
  // "a" and "".
  lines.push_back(text.substr(start));
  return lines;
}

template <typename Lines>
std::string joinLines(const Lines& lines) {
  std::string out;
  bool first = true;
  for (const auto& line : lines) {
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return out;
}

bool isMarkerLike(std::string_view line) {
  // Leading backslashes are skipped, so an already escaped line still counts and gains one more
  // backslash; decode removes exactly one, undoing it.
  const auto start = line.find_first_not_of('\\');
  return start != std::string_view::npos && line.substr(start).starts_with(textStyleMarkerPrefix);
}

std::string markerLine(const PacketTextStyle& style) {
  std::string line(textStyleMarkerPrefix);
  // Colour raw value or none, then :1] or :0] for strikethrough.
  line += style.highlightColor ? std::string(rawValue(*style.highlightColor)) : std::string("none");
  line += style.isStrikethrough ? ":1]" : ":0]";
  return line;
}

}  // namespace

std::string escapeCommentMarkerLines(std::string_view comment) {
  std::vector<std::string> lines;
  for (auto line : splitLines(comment)) {
    lines.push_back(isMarkerLike(line) ? "\\" + std::string(line) : std::string(line));
  }
  return joinLines(lines);
}

std::optional<std::string> encodeCommentWithTextStyle(const std::optional<std::string>& comment,
                                                      const PacketTextStyle& style) {
  std::optional<std::string> escaped;
  if (comment) escaped = escapeCommentMarkerLines(*comment);
  // A plain style adds no marker, and an empty or missing comment then gives nothing.
  if (style.isPlain()) {
    if (escaped && !escaped->empty()) return escaped;
    return std::nullopt;
  }
  // The marker always goes last, on its own line, where decode looks for it.
  if (!escaped || escaped->empty()) return markerLine(style);
  return *escaped + '\n' + markerLine(style);
}

std::optional<PacketTextStyle> parseTextStyleMarker(std::string_view line) {
  if (!line.starts_with(textStyleMarkerPrefix) || !line.ends_with(']')) return std::nullopt;
  // Stops the length subtraction below from wrapping when the line is no longer than the prefix.
  if (line.size() < textStyleMarkerPrefix.size() + 1) return std::nullopt;
  const auto inner = line.substr(textStyleMarkerPrefix.size(),
                                 line.size() - textStyleMarkerPrefix.size() - 1);
  const auto colon = inner.find(':');
  // There must be exactly one colon; the strike flag must be 0 or 1, and the colour must be none
  // or a known raw value.
  if (colon == std::string_view::npos || inner.find(':', colon + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  const auto colourText = inner.substr(0, colon);
  const auto strike = inner.substr(colon + 1);
  if (strike != "0" && strike != "1") return std::nullopt;
  std::optional<PacketHighlightColor> colour;
  if (colourText != "none") {
    colour = fromRaw<PacketHighlightColor>(colourText);
    if (!colour) return std::nullopt;
  }
  return PacketTextStyle{colour, strike == "1"};
}

DecodedComment decodeCommentTextStyle(const std::optional<std::string>& comment, bool sectionIsOurs) {
  if (!comment) return {PacketTextStyle::plain(), std::nullopt};
  // Comments from other sections are taken as written, with no marker parsing or unescaping.
  if (!sectionIsOurs) {
    if (comment->empty()) return {PacketTextStyle::plain(), std::nullopt};
    return {PacketTextStyle::plain(), comment};
  }
  auto lines = splitLines(*comment);
  PacketTextStyle style = PacketTextStyle::plain();
  // Only the last line is checked for a marker.
  if (auto parsed = parseTextStyleMarker(lines.back())) {
    style = *parsed;
    lines.pop_back();
  }
  for (auto& line : lines) {
    if (!line.empty() && line.front() == '\\' && isMarkerLike(line)) line.remove_prefix(1);
  }
  auto visible = joinLines(lines);
  // A comment that was only a marker decodes to its style and no text.
  if (visible.empty()) return {style, std::nullopt};
  return {style, std::move(visible)};
}

}  // namespace vantler
