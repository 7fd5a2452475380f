#pragma once

// The capture model's small text-backed enumerations. For CaptureLinkType,
// CaptureInterfaceAvailability, NetworkAddressFamily and LiveCaptureSessionPhase the order is
// shared with the native integer enumerations: do not reorder.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "Vantler/Model/Support/EnumNames.hpp"
#include "Vantler/Model/Support/JsonCoding.hpp"

namespace vantler {

enum class CaptureFileFormat : std::uint8_t { pcap, pcapng };
enum class CaptureSource : std::uint8_t { live, offline };
enum class CaptureLinkType : std::uint8_t { ethernet, loopback, raw, unknown };
enum class CaptureInterfaceAvailability : std::uint8_t { available, hidden, unavailable, unsupported };
enum class NetworkAddressFamily : std::uint8_t { ipv4, ipv6, linkLayer, unknown };
enum class LiveCaptureSessionPhase : std::uint8_t {
  ready, starting, running, paused, stopping, stopped, failed
};
enum class OfflineCaptureDocumentPhase : std::uint8_t {
  opening, loaded, saving, saved, reopening, failed
};

VANTLER_ENUM_NAMES(CaptureFileFormat, "pcap", "pcapng");
VANTLER_ENUM_NAMES(CaptureSource, "live", "offline");
VANTLER_ENUM_NAMES(CaptureLinkType, "ethernet", "loopback", "raw", "unknown");
VANTLER_ENUM_NAMES(CaptureInterfaceAvailability, "available", "hidden", "unavailable",
                   "unsupported");
VANTLER_ENUM_NAMES(NetworkAddressFamily, "ipv4", "ipv6", "linkLayer", "unknown");
VANTLER_ENUM_NAMES(LiveCaptureSessionPhase, "ready", "starting", "running", "paused", "stopping",
                   "stopped", "failed");
VANTLER_ENUM_NAMES(OfflineCaptureDocumentPhase, "opening", "loaded", "saving", "saved",
                   "reopening", "failed");

inline constexpr CaptureFileFormat kDefaultExportFormat = CaptureFileFormat::pcapng;

// Lenient parser for a format name from a user or a calling program: absent gives pcapng; the
// lower-cased text "pcap" gives pcap; anything else gives pcapng. Nothing is trimmed.
CaptureFileFormat captureFileFormatFromExportRawValue(std::optional<std::string_view> text);

}  // namespace vantler
