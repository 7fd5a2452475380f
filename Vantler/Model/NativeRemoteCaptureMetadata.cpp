/*
 * Builds the shared, immutable per-process metadata for a packet from a process header's pid, name
 * and flags, and derives the packet direction from two flag bits.
 */
#include "Vantler/Model/NativeRemoteCaptureMetadata.hpp"

#include <string>

namespace vantler {

std::optional<PacketDirection> packetDirectionFromHeaderFlags(std::uint32_t flags) {
  if (flags & 0x1) return PacketDirection::inbound;
  if (flags & 0x2) return PacketDirection::outbound;
  return std::nullopt;
}

std::shared_ptr<const NativeRemoteCaptureMetadata> NativeRemoteCaptureMetadata::fromProcessHeader(
    std::optional<std::int32_t> pid, std::optional<std::string_view> processName,
    std::uint32_t flags) {
  std::optional<PacketClient> client;
  if (processName) {
    // The process name fills both name fields of PacketClient; the remaining three fields are left
    // empty.
    client = PacketClient{pid.value_or(0),  std::string(*processName), std::string(*processName),
                          std::nullopt, std::nullopt,              std::nullopt};
  }
  // Each call makes a new shared object, so copies of a record share one instance only when they
  // copy this pointer.
  return std::make_shared<const NativeRemoteCaptureMetadata>(
      NativeRemoteCaptureMetadata{std::move(client), packetDirectionFromHeaderFlags(flags)});
}

}  // namespace vantler
