#pragma once

// Classic pcap files have no comments or styles; an export stores them beside the file as two
// extended attributes keyed by record index, and the pcap reader reads them back.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "Vantler/CaptureFiles/CaptureBytes.hpp"
#include "Vantler/Model/NativePacketRecord.hpp"

namespace vantler {

inline constexpr const char* packetTextStylesAttributeName = "com.quillnet.Netloom.packet-text-styles";
inline constexpr const char* packetCommentsAttributeName = "com.quillnet.Netloom.packet-comments";
// Linux keeps attributes of ordinary users in the "user." namespace.
inline constexpr const char* packetTextStylesXattr = "user.com.quillnet.Netloom.packet-text-styles";
inline constexpr const char* packetCommentsXattr = "user.com.quillnet.Netloom.packet-comments";

using TextStylesByIndex = std::unordered_map<std::uint64_t, PacketTextStyle>;
using CommentsByIndex = std::unordered_map<std::uint64_t, std::string>;

std::vector<std::uint8_t> textStylesBlob(std::span<const NativePacketRecord> records);
// Nothing when a comment is too long for its 32-bit length field.
std::optional<std::vector<std::uint8_t>> commentsBlob(std::span<const NativePacketRecord> records);

// Empty on any inconsistency: the whole attribute is rejected, never a part of it.
TextStylesByIndex parseTextStylesBlob(CaptureBytes blob, std::uint64_t recordCount);
CommentsByIndex parseCommentsBlob(CaptureBytes blob, std::uint64_t recordCount);

// Set on an open file; true on success. They never fail otherwise.
bool writeTextStylesAttribute(std::span<const NativePacketRecord> records, int fd);
bool writeCommentsAttribute(std::span<const NativePacketRecord> records, int fd);

TextStylesByIndex readTextStylesAttribute(int fd, std::uint64_t recordCount);
CommentsByIndex readCommentsAttribute(int fd, std::uint64_t recordCount);

}  // namespace vantler
