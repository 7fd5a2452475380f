#pragma once

// Reads the bytes of a classic pcap file in any of its four magics (micro- or nanosecond,
// either byte order), then applies the styles and comments stored beside it as extended
// attributes.

#include <expected>
#include <vector>

#include "Vantler/CaptureFiles/CaptureBytes.hpp"
#include "Vantler/CaptureFiles/NativeCaptureFile.hpp"
#include "Vantler/Model/NativeBridgeError.hpp"

namespace vantler {

inline constexpr std::size_t pcapHeaderLength = 24;
inline constexpr std::size_t pcapRecordHeaderLength = 16;
// The top six bits of the header's link-type field carry FCS information.
inline constexpr std::uint32_t pcapLinkTypeMask = 0x03FFFFFF;

struct PcapReader {
  FileURL url;
  CaptureBytes data;
  // The open file whose extended attributes hold stored styles and comments; -1 for none.
  int attributeFd = -1;
  // Keeps `data` alive: records then hold slices of it instead of copies. Null: copies.
  std::shared_ptr<const void> owner = nullptr;

  // Memory that runs out after some records ends the read with them and outOfMemoryLoadReason;
  // before any record, std::bad_alloc reaches the caller (the loader turns it into its error).
  std::expected<NativeCaptureFile, NativeBridgeError> read() const;
};

// Replaces every record's style and comment by the stored ones when any are stored.
std::vector<NativePacketRecord> applyStoredExportMetadata(std::vector<NativePacketRecord> records,
                                                          int attributeFd);

}  // namespace vantler
