#pragma once

// The framework's internal record of one captured or loaded packet, and the rule that turns its
// time into whole seconds, nanoseconds and precision digits.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Vantler/Model/NativeRemoteCaptureMetadata.hpp"
#include "Vantler/Model/PacketTextStyle.hpp"
#include "Vantler/Model/Support/Date.hpp"
#include "Vantler/Model/Support/SharedBytes.hpp"
#include "Vantler/Model/Support/SharedText.hpp"

namespace vantler {

struct NativePacketRecord {
  std::uint64_t identifier = 0;
  std::uint64_t packetNumber = 0;
  Date timestamp{};
  SharedBytes rawBytes{};  // the captured length is its size
  std::int64_t originalLength = 0;
  // The small fields together: a loaded file holds one record per packet, even an empty one.
  std::int32_t linkLayerType = 0;
  // if_tsresol: bit 7 clear 10^-n s, set 2^-n s, n the low seven bits.
  std::optional<std::uint8_t> pcapNGTimestampResolution{};
  PacketTextStyle textStyle{};
  bool isClassicPCAP = false;
  SharedText interfaceIdentifier{};
  SharedText interfaceName{};
  SharedText packetComment{};
  std::uint32_t interfaceID = 0;
  std::uint32_t sectionNumber = 0;
  std::int64_t pcapNGTimestampOffsetSeconds = 0;
  std::optional<std::uint64_t> pcapNGTimestampRawValue{};
  SharedText interfaceDescription{};
  std::optional<std::uint32_t> packetFlags{};
  std::shared_ptr<const NativeRemoteCaptureMetadata> remoteCapture{};
};

struct PacketTimestampComponents {
  std::int64_t seconds = 0;
  std::int32_t nanoseconds = 0;      // 0 ... 999,999,999
  std::int32_t precisionDigits = 0;  // 0 ... 9

  friend bool operator==(const PacketTimestampComponents&,
                         const PacketTimestampComponents&) = default;
};

// Absent when the resolution names a unit that cannot be represented (10^20 or 2^64 and finer).
std::optional<PacketTimestampComponents> pcapNGTimestampComponents(std::uint64_t raw,
                                                                   std::uint8_t resolution,
                                                                   std::int64_t offsetSeconds);

// Microsecond precision; never fails (non-finite or huge dates saturate).
PacketTimestampComponents splitDateSecondsMicroseconds(Date date);

// Exact from the raw pcapng timestamp when there is one, else from the date.
PacketTimestampComponents recordTimestampComponents(const NativePacketRecord& record);

}  // namespace vantler
