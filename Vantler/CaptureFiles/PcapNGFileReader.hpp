#pragma once

// Reads the bytes of a pcapng file: one or more sections of either byte order, interfaces,
// simple and enhanced packet blocks, decryption secrets. After a valid first section header,
// damage never fails the load; it becomes a skipped count and a partial-load reason.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Vantler/CaptureFiles/CaptureBytes.hpp"
#include "Vantler/CaptureFiles/NativeCaptureFile.hpp"
#include "Vantler/Model/NativeBridgeError.hpp"
#include "Vantler/Model/Support/SharedText.hpp"

namespace vantler {

inline constexpr std::uint32_t pcapNGSectionHeaderType = 0x0A0D0D0A;
inline constexpr std::uint32_t pcapNGInterfaceBlockType = 1;
inline constexpr std::uint32_t pcapNGSimplePacketBlockType = 3;
inline constexpr std::uint32_t pcapNGEnhancedPacketBlockType = 6;
inline constexpr std::uint32_t pcapNGDecryptionSecretsBlockType = 10;
// Decryption secrets kept per file, in total.
inline constexpr std::uint64_t pcapNGSecretsCap = 16 * 1024 * 1024;

struct PcapNGOption {
  std::uint16_t code = 0;
  CaptureBytes value;
};

// The option list between two offsets, in file order. A value that would run past `to` ends
// the list; the options before it are kept.
std::vector<PcapNGOption> readPcapNGOptions(CaptureBytes data, std::size_t from, std::size_t to,
                                            bool littleEndian);

// An option value of exactly eight bytes.
std::optional<std::uint64_t> readPcapNGUInt64(CaptureBytes value, bool littleEndian);

struct PcapNGReader {
  struct Interface {
    std::uint32_t id = 0;
    std::uint32_t section = 0;
    std::int32_t linkType = 1;
    // Shared by every packet of the interface.
    SharedText name;
    SharedText description;
    std::uint8_t timestampResolution = 6;
    std::int64_t timestampOffsetSeconds = 0;
  };

  struct SectionHeader {
    std::uint32_t totalLength = 0;
    bool littleEndian = true;
    std::optional<std::string> userApplication;
  };

  FileURL url;
  CaptureBytes data;
  // Keeps `data` alive: records then hold slices of it instead of copies. Null: copies.
  std::shared_ptr<const void> owner = nullptr;

  // Memory that runs out after some records ends the read with them and outOfMemoryLoadReason;
  // before any record, std::bad_alloc reaches the caller (the loader turns it into its error).
  std::expected<NativeCaptureFile, NativeBridgeError> read() const;
  std::expected<SectionHeader, NativeBridgeError> readSectionHeader(std::size_t offset) const;
};

// Seconds since 1970 of a raw pcapng timestamp; the unit and the offset come from the file,
// so nothing here may overflow.
double pcapNGTimestampSeconds(std::uint64_t raw, std::uint8_t resolution, std::int64_t offsetSeconds);

}  // namespace vantler
