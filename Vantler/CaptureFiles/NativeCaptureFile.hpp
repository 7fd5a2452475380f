#pragma once

// One whole capture file in memory: every packet record, the document metadata, what was
// skipped and why reading stopped early, and the decryption secrets it carried.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Vantler/Model/CaptureEnums.hpp"
#include "Vantler/Model/FileURL.hpp"
#include "Vantler/Model/NativeDescriptors.hpp"
#include "Vantler/Model/NativePacketRecord.hpp"

namespace vantler {

struct NativeDecryptionSecret {
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
  bool operator==(const NativeDecryptionSecret&) const = default;
};

// Why a load kept only the records it had read when memory ran out.
inline constexpr std::string_view outOfMemoryLoadReason = "Stopped because Netloom ran out of memory.";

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
