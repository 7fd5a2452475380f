/*
 * Derives a file's format name and whether its load was incomplete (a skipped packet or a partial
 * reason).
 */
#include "Vantler/Engine/NativeOfflineDocumentState.hpp"

namespace vantler {

std::string formatText(const NativeCaptureFile& file) {
  return file.format == CaptureFileFormat::pcapng ? "pcapng" : "pcap";
}

bool fileIsPartial(const NativeCaptureFile& file) {
  return file.skippedPacketCount >= 1 || file.partialLoadReason.has_value();
}

}  // namespace vantler
