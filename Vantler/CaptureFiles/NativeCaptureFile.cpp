/*
 * Builds the one-line load summary from the record count, the file's name, the skipped-record
 * count and any reason the load stopped early.
 */
#include "Vantler/CaptureFiles/NativeCaptureFile.hpp"

#include <fmt/format.h>

namespace vantler {

std::string NativeCaptureFile::loadSummaryText(std::string_view verb) const {
  std::string line = fmt::format("{} {} packets from {}.", verb, records.size(), url.path.filename().string());
  if (skippedPacketCount > 0) {
    line += fmt::format(" Skipped {} malformed packet record{}.", skippedPacketCount,
                        skippedPacketCount == 1 ? "" : "s");
  }
  if (partialLoadReason) line += " " + *partialLoadReason;
  return line;
}

}  // namespace vantler
