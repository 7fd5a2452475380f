#pragma once

// The settings of one live capture, their validation, and the answer to a capture-filter check.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "Vantler/Model/CaptureEnums.hpp"
#include "Vantler/Model/CaptureInterface.hpp"
#include "Vantler/Model/NetloomCoreError.hpp"
#include "Vantler/Model/Support/EnumNames.hpp"
#include "Vantler/Model/Support/FileURL.hpp"
#include "Vantler/Model/Support/JsonCoding.hpp"
#include "Vantler/Model/Support/ValueSupport.hpp"

namespace vantler {

struct CaptureFilterValidation {
  enum class Disposition : std::uint8_t { valid, invalid, unavailable };

  Disposition disposition;
  std::optional<std::string> normalizedExpression;
  std::optional<std::string> message;

  auto fields() const { return std::tie(disposition, normalizedExpression, message); }
  VANTLER_MEMBERWISE_EQUALITY(CaptureFilterValidation)
};
VANTLER_ENUM_NAMES(CaptureFilterValidation::Disposition, "valid", "invalid", "unavailable");

// JSON: {"manual":{}}, {"packetCount":{"_0":n}} or {"durationMilliseconds":{"_0":n}}.
struct CaptureStopCondition {
  struct Manual {
    friend bool operator==(const Manual&, const Manual&) = default;
  };
  struct PacketCount {
    std::uint64_t count;
    friend bool operator==(const PacketCount&, const PacketCount&) = default;
  };
  struct DurationMilliseconds {
    std::uint64_t milliseconds;
    friend bool operator==(const DurationMilliseconds&, const DurationMilliseconds&) = default;
  };

  std::variant<Manual, PacketCount, DurationMilliseconds> condition;

  static CaptureStopCondition manual() { return {Manual{}}; }
  static CaptureStopCondition packetCount(std::uint64_t count) { return {PacketCount{count}}; }
  static CaptureStopCondition durationMilliseconds(std::uint64_t milliseconds) {
    return {DurationMilliseconds{milliseconds}};
  }

  friend bool operator==(const CaptureStopCondition&, const CaptureStopCondition&) = default;
};

struct CaptureFileWriting {
  enum class Mode : std::uint8_t { disabled, single, rotating, ring };

  Mode mode;
  std::optional<FileURL> directoryURL;
  std::optional<std::string> fileNameStem;
  std::optional<CaptureFileFormat> format;
  std::optional<std::uint64_t> maxFileSizeBytes;
  std::optional<std::int64_t> ringFileCount;

  // Mode disabled, every optional field absent.
  static const CaptureFileWriting& disabled();

  auto fields() const {
    return std::tie(mode, directoryURL, fileNameStem, format, maxFileSizeBytes, ringFileCount);
  }
  VANTLER_MEMBERWISE_EQUALITY(CaptureFileWriting)
};
VANTLER_ENUM_NAMES(CaptureFileWriting::Mode, "disabled", "single", "rotating", "ring");

struct CaptureOptions {
  bool promiscuousMode;
  std::int64_t snapshotLength;
  std::int64_t kernelBufferSizeBytes;
  std::int64_t readTimeoutMilliseconds;
  std::optional<std::string> captureFilterExpression;
  CaptureStopCondition stopCondition;
  CaptureFileWriting fileWriting;

  // Promiscuous only for a non-loopback interface that supports it; 65535 bytes, 4 MiB, 250 ms;
  // no filter, manual stop, no file writing.
  static CaptureOptions defaults(const std::optional<CaptureInterfaceSummary>& interface);

  // The first failing rule as invalidCaptureOptions with its sentence; otherwise the options,
  // with promiscuous mode turned off where the interface cannot honour it.
  std::expected<CaptureOptions, NetloomCoreError> validated(
      const std::optional<CaptureInterfaceSummary>& interface) const;

  auto fields() const {
    return std::tie(promiscuousMode, snapshotLength, kernelBufferSizeBytes,
                    readTimeoutMilliseconds, captureFilterExpression, stopCondition, fileWriting);
  }
  VANTLER_MEMBERWISE_EQUALITY(CaptureOptions)
};

VANTLER_JSON_CODING(CaptureFilterValidation);
VANTLER_JSON_CODING(CaptureStopCondition);
VANTLER_JSON_CODING(CaptureFileWriting);
VANTLER_JSON_CODING(CaptureOptions);

}  // namespace vantler

// The case's position, then its payload.
template <>
struct std::hash<vantler::CaptureStopCondition> {
  std::size_t operator()(const vantler::CaptureStopCondition& c) const noexcept;
};

VANTLER_MEMBERWISE_HASH(vantler::CaptureFilterValidation);
VANTLER_MEMBERWISE_HASH(vantler::CaptureFileWriting);
VANTLER_MEMBERWISE_HASH(vantler::CaptureOptions);
