#pragma once

// A packet's text style travels in pcapng files as the last line of its comment, the marker
// "[Netloom:text-style:v2:<colour|none>:<0|1>]". User lines that look like a marker get one
// more leading backslash on writing and lose one on reading.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Vantler/Model/PacketTextStyle.hpp"

namespace vantler {

inline constexpr std::string_view textStyleMarkerPrefix = "[Netloom:text-style:v2:";

// What the pcapng writer stores as a packet's comment; nothing when no comment option is due.
std::optional<std::string> encodeCommentWithTextStyle(const std::optional<std::string>& comment,
                                                      const PacketTextStyle& style);

std::string escapeCommentMarkerLines(std::string_view comment);

struct DecodedComment {
  PacketTextStyle style;
  std::optional<std::string> comment;
};

// sectionIsOurs: the comment comes from a section that this system wrote.
DecodedComment decodeCommentTextStyle(const std::optional<std::string>& comment, bool sectionIsOurs);

std::optional<PacketTextStyle> parseTextStyleMarker(std::string_view line);

}  // namespace vantler
