#pragma once

// Per-process metadata of a packet captured through a per-process capture header; immutable and
// shared by reference between copies of a packet record and its descriptors.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "Vantler/Model/PacketSummaryComponents.hpp"

namespace vantler {

struct NativeRemoteCaptureMetadata {
  const std::optional<PacketClient> process;
  const std::optional<PacketDirection> direction;

  // From a per-process capture header: a client only when there is a process name (pid 0 when
  // the header has none); bit 0x1 of the flags is inbound (also with 0x2), 0x2 alone outbound.
  static std::shared_ptr<const NativeRemoteCaptureMetadata> fromProcessHeader(
      std::optional<std::int32_t> pid, std::optional<std::string_view> processName,
      std::uint32_t flags);
};

std::optional<PacketDirection> packetDirectionFromHeaderFlags(std::uint32_t flags);

}  // namespace vantler
