#pragma once

// Writes records and decryption secrets as a pcapng file of one section: secrets blocks, one
// interface block per distinct interface, one enhanced packet block per record, comments with
// the text-style marker. Whatever does not fit is refused, never cut.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Vantler/CaptureFiles/CaptureBytes.hpp"
#include "Vantler/CaptureFiles/CaptureFileOutput.hpp"
#include "Vantler/CaptureFiles/NativeCaptureFile.hpp"

namespace vantler {

struct PcapNGWriter {
  struct InterfaceKey {
    std::uint32_t sectionNumber = 0;
    std::uint32_t interfaceID = 0;
    std::int32_t linkLayerType = 1;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::uint8_t timestampResolution = 6;
    std::int64_t timestampOffsetSeconds = 0;
    bool operator==(const InterfaceKey&) const = default;
  };

  std::span<const NativePacketRecord> records;
  std::span<const NativeDecryptionSecret> decryptionSecrets;

  CaptureWriteResult write(CaptureFileOutput& out) const;
};

PcapNGWriter::InterfaceKey interfaceKeyOf(const NativePacketRecord& record);
std::vector<PcapNGWriter::InterfaceKey> collectInterfaceKeys(const PcapNGWriter::InterfaceKey& defaultKey,
                                                             std::span<const NativePacketRecord> records);

// Appends code, length, value and zero fill; refuses values of 65536 bytes or more.
CaptureWriteResult appendPcapNGOption(std::uint16_t code, CaptureBytes value, std::vector<std::uint8_t>& body);

}  // namespace vantler
