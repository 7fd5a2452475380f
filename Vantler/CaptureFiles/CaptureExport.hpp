#pragma once

// The one way capture files are written: records with the caller's style and comment
// overrides go to a private temporary file beside the destination, which then replaces the
// destination in one step. A failed export leaves the destination as it was.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <map>
#include <vector>

#include "Vantler/CaptureFiles/NativeCaptureFile.hpp"
#include "Vantler/Model/NativeBridgeError.hpp"

namespace vantler {

using TextStylesByPacketID = std::map<std::uint64_t, PacketTextStyle>;
using CommentsByPacketID = std::map<std::uint64_t, std::string>;

// A copy of the record with the overrides for its identifier, without remote-capture metadata.
NativePacketRecord exportRecord(const NativePacketRecord& record, const TextStylesByPacketID& styles,
                                const CommentsByPacketID& comments);

std::expected<void, NativeBridgeError> exportCaptureFile(std::span<const NativePacketRecord> records,
                                                         const FileURL& destination, CaptureFileFormat format,
                                                         const TextStylesByPacketID& textStyles,
                                                         const CommentsByPacketID& comments,
                                                         std::span<const NativeDecryptionSecret> secrets);

}  // namespace vantler
