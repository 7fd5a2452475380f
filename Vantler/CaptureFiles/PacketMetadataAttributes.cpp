/*
 * Stores per-record text styles and comments in two extended attributes of an open file, and reads
 * them back. Each blob starts with an eight-byte magic and a 64-bit record count. Entries follow
 * only for records that carry something, keyed by record index. Parsing requires the magic and a
 * count equal to the caller's record count. Any bad entry discards the whole blob, so an attribute
 * written for a different number of records yields nothing.
 */
#include "Vantler/CaptureFiles/PacketMetadataAttributes.hpp"

#include <sys/xattr.h>

#include <algorithm>
#include <limits>

namespace vantler {
namespace {

constexpr std::uint8_t stylesMagic[8] = {'N', 'L', 'O', 'M', 'S', 'T', 'Y', '1'};
constexpr std::uint8_t commentsMagic[8] = {'N', 'L', 'O', 'M', 'C', 'M', 'T', '1'};
// 8 bytes of magic plus the 8-byte record count.
constexpr std::size_t blobHeaderLength = 16;
// The top bit of a style code marks strikethrough; the low seven bits hold the colour's position
// plus one, with 0 meaning no colour.
constexpr std::uint8_t strikethroughBit = 0x80;
constexpr auto kHighlightColors = allCases<PacketHighlightColor>();

std::vector<std::uint8_t> blobHeader(const std::uint8_t (&magic)[8], std::uint64_t count) {
  std::vector<std::uint8_t> blob(std::begin(magic), std::end(magic));
  appendLittleEndian<std::uint64_t>(blob, count);
  return blob;
}

bool headerMatches(CaptureBytes blob, const std::uint8_t (&magic)[8], std::uint64_t count) {
  return blob.size() >= blobHeaderLength && bytesEqual(blob, 0, magic) && loadUInt64(blob, 8, true) == count;
}

std::uint8_t styleCode(const PacketTextStyle& style) {
  std::uint8_t code = 0;
  // The third colour (position 2) struck through gives 3 | 0x80 = 0x83.
  if (style.highlightColor) code = static_cast<std::uint8_t>(static_cast<int>(*style.highlightColor) + 1);
  if (style.isStrikethrough) code |= strikethroughBit;
  return code;
}

// Code 0 is a plain style, which is never written, so it reads as invalid; a colour past the last
// known colour is invalid too.
std::optional<PacketTextStyle> styleFromCode(std::uint8_t code) {
  const int colour = code & 0x7F;
  const bool strike = (code & strikethroughBit) != 0;
  if (colour == 0) {
    if (!strike) return std::nullopt;
    return PacketTextStyle{std::nullopt, true};
  }
  if (colour > static_cast<int>(kHighlightColors.size())) return std::nullopt;
  return PacketTextStyle{kHighlightColors[colour - 1], strike};
}

bool setAttribute(int fd, const char* name, const std::vector<std::uint8_t>& blob) {
  return ::fsetxattr(fd, name, blob.data(), blob.size(), 0) == 0;
}

// The attribute's bytes when it is there at its announced size and holds at least a header.
std::optional<std::vector<std::uint8_t>> getAttribute(int fd, const char* name) {
  const ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
  // With a null buffer fgetxattr returns the attribute's size. A negative result (missing or
  // unreadable) or anything shorter than a header fails here.
  if (size < static_cast<ssize_t>(blobHeaderLength)) return std::nullopt;
  std::vector<std::uint8_t> blob(static_cast<std::size_t>(size));
  // The second read must return the same size, else the attribute changed between the two calls.
  if (::fgetxattr(fd, name, blob.data(), blob.size()) != size) return std::nullopt;
  return blob;
}

}  // namespace

std::vector<std::uint8_t> textStylesBlob(std::span<const NativePacketRecord> records) {
  auto blob = blobHeader(stylesMagic, records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Plain records are left out, so each entry is 9 bytes: an 8-byte index and one style code.
    if (records[i].textStyle.isPlain()) continue;
    appendLittleEndian<std::uint64_t>(blob, i);
    blob.push_back(styleCode(records[i].textStyle));
  }
  return blob;
}

std::optional<std::vector<std::uint8_t>> commentsBlob(std::span<const NativePacketRecord> records) {
  auto blob = blobHeader(commentsMagic, records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& comment = records[i].packetComment;
    if (!comment || comment->empty()) continue;
    // The length field is 32 bits; a longer comment fails the whole blob, and
    // writeCommentsAttribute then writes nothing.
    if (comment->size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    appendLittleEndian<std::uint64_t>(blob, i);
    appendLittleEndian<std::uint32_t>(blob, static_cast<std::uint32_t>(comment->size()));
    appendBytes(blob, textBytes(*comment));
  }
  return blob;
}

TextStylesByIndex parseTextStylesBlob(CaptureBytes blob, std::uint64_t recordCount) {
  if (!headerMatches(blob, stylesMagic, recordCount)) return {};
  // A remainder means a cut-short entry. Without one, the check guarantees 9 bytes at every
  // position the loop reads.
  if ((blob.size() - blobHeaderLength) % 9 != 0) return {};
  TextStylesByIndex styles;
  for (std::size_t at = blobHeaderLength; at < blob.size(); at += 9) {
    const std::uint64_t index = *loadUInt64(blob, at, true);
    const auto style = styleFromCode(blob[at + 8]);
    // One out-of-range index or invalid code drops every style rather than keeping some.
    if (index >= recordCount || !style) return {};
    styles[index] = *style;
  }
  return styles;
}

CommentsByIndex parseCommentsBlob(CaptureBytes blob, std::uint64_t recordCount) {
  if (!headerMatches(blob, commentsMagic, recordCount)) return {};
  CommentsByIndex comments;
  std::size_t at = blobHeaderLength;
  while (at < blob.size()) {
    // Each entry needs 12 bytes (8-byte index, 4-byte length) before its text; index 5 with a
    // two-byte comment takes 14 bytes.
    if (!hasBytes(blob, at, 12)) return {};
    const std::uint64_t index = *loadUInt64(blob, at, true);
    const std::uint32_t length = *loadUInt32(blob, at + 8, true);
    if (index >= recordCount || !hasBytes(blob, at + 12, length)) return {};
    auto text = utf8Text(blob.subspan(at + 12, length));
    // Text that utf8Text cannot read rejects the whole blob.
    if (!text) return {};
    comments[index] = std::move(*text);
    at += 12 + static_cast<std::size_t>(length);
  }
  return comments;
}

bool writeTextStylesAttribute(std::span<const NativePacketRecord> records, int fd) {
  return setAttribute(fd, packetTextStylesXattr, textStylesBlob(records));
}

bool writeCommentsAttribute(std::span<const NativePacketRecord> records, int fd) {
  const auto blob = commentsBlob(records);
  return blob && setAttribute(fd, packetCommentsXattr, *blob);
}

// A missing or malformed attribute gives an empty map, so the records keep plain styles.
TextStylesByIndex readTextStylesAttribute(int fd, std::uint64_t recordCount) {
  const auto blob = getAttribute(fd, packetTextStylesXattr);
  return blob ? parseTextStylesBlob(*blob, recordCount) : TextStylesByIndex{};
}

CommentsByIndex readCommentsAttribute(int fd, std::uint64_t recordCount) {
  const auto blob = getAttribute(fd, packetCommentsXattr);
  return blob ? parseCommentsBlob(*blob, recordCount) : CommentsByIndex{};
}

}  // namespace vantler
