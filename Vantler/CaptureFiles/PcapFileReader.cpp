/*
 * Parses a classic pcap file held in memory into NativeCaptureFile records numbered from 1, then
 * lays over them the styles and comments stored as extended attributes on attributeFd. A counting
 * pass sizes the record list once, capped by loadedRecordBudget. The main loop stops at the first
 * cut record, at the budget, or when memory runs out after at least one record, and leaves a
 * partial-load reason. applyStoredExportMetadata matches stored entries to records by their
 * zero-based position in the list.
 */
#include "Vantler/CaptureFiles/PcapFileReader.hpp"

#include <new>

#include "Platform/LargePages.hpp"
#include "Vantler/CaptureFiles/PacketMetadataAttributes.hpp"

namespace vantler {
namespace {

struct PcapMagic {
  std::uint8_t bytes[4];
  bool littleEndian;
  bool nanoseconds;
};

// First four bytes on disk: D4 C3 B2 A1 is little-endian with microseconds, 4D 3C B2 A1 is
// little-endian with nanoseconds, and the reversed sequences are the big-endian forms.
constexpr PcapMagic pcapMagics[] = {
    {{0xD4, 0xC3, 0xB2, 0xA1}, true, false},
    {{0xA1, 0xB2, 0xC3, 0xD4}, false, false},
    {{0x4D, 0x3C, 0xB2, 0xA1}, true, true},
    {{0xA1, 0xB2, 0x3C, 0x4D}, false, true},
};

// Whole records from `offset` on: the list is made once at its final size.
std::size_t countRecords(CaptureBytes data, std::size_t offset, bool littleEndian) {
  std::size_t count = 0;
  // Stops at the first cut header or body, where the main loop also stops, so the count matches
  // what can be read.
  while (hasBytes(data, offset, pcapRecordHeaderLength)) {
    const std::uint32_t captured = *loadUInt32(data, offset + 8, littleEndian);
    if (!hasBytes(data, offset + pcapRecordHeaderLength, captured)) break;
    offset += pcapRecordHeaderLength + captured;
    ++count;
  }
  return count;
}

}  // namespace

std::expected<NativeCaptureFile, NativeBridgeError> PcapReader::read() const {
  if (data.size() < pcapHeaderLength) {
    return std::unexpected(makeNativeBridgeError(
        NativeBridgeErrorKind::notAvailable, "The capture file is shorter than a PCAP header."));
  }
  const PcapMagic* magic = nullptr;
  for (const auto& candidate : pcapMagics) {
    if (bytesEqual(data, 0, candidate.bytes)) {
      magic = &candidate;
      break;
    }
  }
  if (!magic)
    return std::unexpected(makeNativeBridgeError(NativeBridgeErrorKind::notAvailable,
                                                 "The capture file is not PCAP or PCAPNG."));
  const bool le = magic->littleEndian;
  const auto linkType = static_cast<std::int32_t>(*loadUInt32(data, 20, le) & pcapLinkTypeMask);
  // Divisor for the fraction field: 1e6 for microsecond magics, 1e9 for nanosecond ones.
  const double unit = magic->nanoseconds ? 1e9 : 1e6;

  NativeCaptureFile file;
  file.url = url;
  file.format = CaptureFileFormat::pcap;
  std::size_t offset = pcapHeaderLength;
  std::uint64_t number = 1;
  const std::size_t budget = loadedRecordBudget(data.size());
  try {
    // If reserve throws, the two calls after it are skipped and push_back grows the list as
    // records are read.
    file.records.reserve(std::min(countRecords(data, offset, le), budget));
    netloom::platform::adviseLargePages(file.records.data(),
                                        file.records.capacity() * sizeof(NativePacketRecord));
    netloom::platform::populateSideBySide(file.records.data(),
                                          file.records.capacity() * sizeof(NativePacketRecord));
  } catch (const std::bad_alloc&) {
    // More than fit at once: as many as fit are read below.
  }
  while (offset < data.size()) {
    // At least one byte but fewer than 16 remain; this counts as one skipped packet.
    if (!hasBytes(data, offset, pcapRecordHeaderLength)) {
      file.partialLoadReason = "Stopped at an incomplete packet header.";
      file.skippedPacketCount = 1;
      break;
    }
    const std::uint32_t seconds = *loadUInt32(data, offset, le);
    const std::uint32_t fraction = *loadUInt32(data, offset + 4, le);
    const std::uint32_t captured = *loadUInt32(data, offset + 8, le);
    const std::uint32_t original = *loadUInt32(data, offset + 12, le);
    if (!hasBytes(data, offset + pcapRecordHeaderLength, captured)) {
      file.partialLoadReason = "Stopped at a truncated packet record.";
      file.skippedPacketCount = 1;
      break;
    }
    // Checked after the truncation tests, so a cut record at the budget boundary reports
    // truncation; stopping at the budget counts nothing as skipped.
    if (file.records.size() == budget) {
      file.partialLoadReason = std::string(memoryBudgetLoadReason);
      break;
    }
    const auto bytes = data.subspan(offset + pcapRecordHeaderLength, captured);
    NativePacketRecord record;
    record.identifier = number;
    record.packetNumber = number;
    // E.g. seconds 10 and fraction 250000 in a microsecond file give 10.25.
    record.timestamp = Date{static_cast<double>(seconds) + static_cast<double>(fraction) / unit};
    record.originalLength = original;
    record.linkLayerType = linkType;
    // A double's 53-bit mantissa cannot hold nanoseconds since 1970, so the exact count is kept
    // alongside it; e.g. 10 s and 5 ns give 10000000005.
    if (magic->nanoseconds) {
      record.pcapNGTimestampResolution = 9;
      record.pcapNGTimestampRawValue = static_cast<std::uint64_t>(seconds) * 1'000'000'000ULL + fraction;
    }
    record.textStyle = PacketTextStyle::plain();
    record.isClassicPCAP = true;
    try {
      // packetBytes slices the file through `owner` or copies, depending on whether `owner` is
      // set; a copy can throw bad_alloc.
      record.rawBytes = packetBytes(owner, bytes);
      file.records.push_back(std::move(record));
    } catch (const std::bad_alloc&) {
      // With no record read there is no partial file to return, so the exception goes to the
      // caller.
      if (file.records.empty()) throw;
      file.partialLoadReason = std::string(outOfMemoryLoadReason);
      break;
    }
    // number advances only for stored records, so identifiers stay contiguous.
    ++number;
    offset += pcapRecordHeaderLength + captured;
  }
  // Applied to partial reads as well as complete ones.
  file.records = applyStoredExportMetadata(std::move(file.records), attributeFd);
  file.metadata = std::make_shared<const VNTLNativeCaptureDocumentMetadataDescriptor>(
      VNTLNativeCaptureDocumentMetadataDescriptor{"pcap", std::nullopt, std::nullopt,
                                                              std::nullopt, std::nullopt});
  return file;
}

std::vector<NativePacketRecord> applyStoredExportMetadata(std::vector<NativePacketRecord> records,
                                                          int attributeFd) {
  // A negative descriptor means no attributes to read.
  if (attributeFd < 0) return records;
  const auto styles = readTextStylesAttribute(attributeFd, records.size());
  const auto comments = readCommentsAttribute(attributeFd, records.size());
  // With neither attribute present, records keep what the reader gave them.
  if (styles.empty() && comments.empty()) return records;
  // i is the zero-based position, so packet number 1 has key 0; records missing from a non-empty
  // map are reset to plain with no comment.
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto style = styles.find(i);
    records[i].textStyle = style != styles.end() ? style->second : PacketTextStyle::plain();
    const auto comment = comments.find(i);
    records[i].packetComment =
        comment != comments.end() ? std::optional<std::string>(comment->second) : std::nullopt;
  }
  return records;
}

}  // namespace vantler
