#pragma once

// Per-packet process metadata headers (PKTAP) in front of a frame, and the shared metadata
// objects made from them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "Vantler/Model/NativeRemoteCaptureMetadata.hpp"
#include "Vantler/Model/PacketSummaryComponents.hpp"
#include "Vantler/Model/Support/ValueSupport.hpp"

namespace vantler {

// The only link-layer type that carries this header on Linux; 149 is a private-use type here.
inline constexpr std::int32_t kPktapLinkType = 258;

struct PKTAPHeader {
  std::int64_t length = 0;
  std::int32_t innerLinkType = 0;
  std::optional<std::string> deviceInterfaceName;
  std::uint32_t flags = 0;
  std::optional<std::int32_t> processID;
  std::optional<std::string> processName;

  auto fields() const {
    return std::tie(length, innerLinkType, deviceInterfaceName, flags, processID, processName);
  }
  VANTLER_MEMBERWISE_EQUALITY(PKTAPHeader)
};

struct LiveCaptureFrame {
  std::vector<std::uint8_t> bytes;
  std::int64_t originalLength = 0;
  std::int32_t linkLayerType = 0;
  std::optional<PKTAPHeader> header;

  auto fields() const { return std::tie(bytes, originalLength, linkLayerType, header); }
  VANTLER_MEMBERWISE_EQUALITY(LiveCaptureFrame)
};

// Little-endian 32-bit value at `offset`, nothing when fewer than four bytes remain.
std::optional<std::uint32_t> readHeaderUInt32(std::span<const std::uint8_t> header,
                                              std::size_t offset);

// Text up to the first zero byte within `maximumLength` bytes and within `header`; invalid
// UTF-8 becomes U+FFFD; nothing when empty.
std::optional<std::string> readHeaderCString(std::span<const std::uint8_t> header,
                                             std::size_t offset, std::size_t maximumLength);

// Nothing when the bytes do not start with a usable header.
std::optional<PKTAPHeader> parsePKTAPHeader(std::span<const std::uint8_t> bytes);

// Unwraps the header of PKTAP frames; other frames come back as given.
LiveCaptureFrame makeLiveCaptureFrame(std::vector<std::uint8_t> bytes, std::int64_t originalLength,
                                      std::int32_t linkType);

// One shared metadata object per distinct process and direction. Used from one thread.
class NativeRemoteCaptureMetadataCache {
 public:
  struct Key {
    std::optional<std::int32_t> processID;
    std::optional<std::string> processName;
    std::optional<PacketDirection> direction;
    auto fields() const { return std::tie(processID, processName, direction); }
    VANTLER_MEMBERWISE_EQUALITY(Key)
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept;
  };

  static constexpr std::size_t kCapacity = 1024;

  std::shared_ptr<const NativeRemoteCaptureMetadata> remoteMetadataForHeader(
      const PKTAPHeader& header);

  std::unordered_map<Key, std::shared_ptr<const NativeRemoteCaptureMetadata>, KeyHash> objects;
};

}  // namespace vantler

VANTLER_MEMBERWISE_HASH(vantler::PKTAPHeader);
VANTLER_MEMBERWISE_HASH(vantler::LiveCaptureFrame);
