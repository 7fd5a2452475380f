#pragma once

// One whole capture file in memory: every packet record, the document metadata, what was
// skipped and why reading stopped early, and the decryption secrets it carried.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Vantler/Model/CaptureEnums.hpp"
#include "Vantler/Model/NativeDescriptors.hpp"
#include "Vantler/Model/NativePacketRecord.hpp"
#include "Vantler/Model/Support/FileURL.hpp"

namespace vantler {

struct NativeDecryptionSecret {
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
  bool operator==(const NativeDecryptionSecret&) const = default;
};

// Why a load kept only the records it had read when memory ran out.
inline constexpr std::string_view outOfMemoryLoadReason = "Stopped because Netloom ran out of memory.";

// A loaded record costs memory apart from its bytes (which stay in the file's buffer): the record,
// its row in the document, libwireshark's frame state. Measured through the core: 1,000,000
// records of 40-byte frames peaked at 1.19 GB for a 72 MB file, 500,000 empty records at 601 MB,
// about 1 KB a record either way.
inline constexpr std::size_t loadedRecordMemoryEstimate = 1024;
// A load may take this many times its file's size, and at least loadMemoryFloor: a file whose
// records average fewer than 32 bytes (1024 / 32) stops early (a pcap header followed by 320 MB
// of zeros, 20 million empty records, stops after 10 million), while real captures never reach
// it: a header-only capture with a 40-byte snapshot length has 56 bytes a record, and even a
// 16-byte frame makes a 32-byte pcap record.
inline constexpr std::size_t loadMemoryPerFileByte = 32;
inline constexpr std::size_t loadMemoryFloor = 64 * 1024 * 1024;
inline constexpr std::string_view memoryBudgetLoadReason =
    "Stopped because the file holds more packets than Netloom keeps for a file of its size.";

// How many records a file of `fileSize` bytes may load.
constexpr std::size_t loadedRecordBudget(std::size_t fileSize) {
  return std::max(fileSize, loadMemoryFloor / loadMemoryPerFileByte) /
         (loadedRecordMemoryEstimate / loadMemoryPerFileByte);
}

struct NativeCaptureFile {
  FileURL url;
  CaptureFileFormat format = CaptureFileFormat::pcap;
  std::vector<NativePacketRecord> records;
  std::shared_ptr<const VNTLNativeCaptureDocumentMetadataDescriptor> metadata;
  std::int64_t skippedPacketCount = 0;
  std::optional<std::string> partialLoadReason;
  std::vector<NativeDecryptionSecret> decryptionSecrets;

  // "Loaded 41 packets from trace.pcapng. Skipped 1 malformed packet record. ..."
  std::string loadSummaryText(std::string_view verb) const;
};

}  // namespace vantler
