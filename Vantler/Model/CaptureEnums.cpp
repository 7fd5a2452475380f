/*
 * Parses an export-format name and defines the JSON text coding of each capture enumeration, so
 * every value is written and read as the name listed beside its enum.
 */
#include "Vantler/Model/CaptureEnums.hpp"

#include "Vantler/Model/Support/JsonSupport.hpp"
#include "Vantler/Model/Support/Text.hpp"

namespace vantler {

CaptureFileFormat captureFileFormatFromExportRawValue(std::optional<std::string_view> text) {
  if (!text) return CaptureFileFormat::pcapng;
  return lowercased(*text) == "pcap" ? CaptureFileFormat::pcap : CaptureFileFormat::pcapng;
}

VANTLER_JSON_TEXT(CaptureFileFormat);
VANTLER_JSON_TEXT(CaptureSource);
VANTLER_JSON_TEXT(CaptureLinkType);
VANTLER_JSON_TEXT(CaptureInterfaceAvailability);
VANTLER_JSON_TEXT(NetworkAddressFamily);
VANTLER_JSON_TEXT(LiveCaptureSessionPhase);
VANTLER_JSON_TEXT(OfflineCaptureDocumentPhase);

}  // namespace vantler
