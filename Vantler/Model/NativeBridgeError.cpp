/*
 * Formats bridge errors as text, builds them from a kind, and converts them to NetloomCoreError
 * values. A bridge-domain code found in a fixed table picks the core code; anything else falls
 * back to the caller's default.
 */
#include "Vantler/Model/NativeBridgeError.hpp"

#include <optional>

namespace vantler {

std::string NativeBridgeError::description() const {
  // Example: domain D, code 1010 and an empty description give: Error Domain=D Code=1010 "(null)".
  return "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" +
         (localizedDescription.empty() ? std::string("(null)") : localizedDescription) + "\"";
}

NativeBridgeError makeNativeBridgeError(std::uint8_t kind, std::string message) {
  // Example: kind 10 gives code 1010, which mappedCode later turns into invalidCaptureFilter.
  return NativeBridgeError{std::string(kNativeBridgeErrorDomain), 1000 + kind, std::move(message)};
}

namespace {

// Codes missing from the table, such as 1000, 1002 or 1014, return empty so that the caller's
// default code applies.
std::optional<NetloomCoreError::Code> mappedCode(std::int64_t code) {
  using Code = NetloomCoreError::Code;
  switch (code) {
    case 1001: return Code::unsupportedInterface;
    case 1003: return Code::liveSessionStartFailed;
    case 1004:
    case 1005:
    case 1006: return Code::liveSessionControlFailed;
    case 1007: return Code::offlineFileOpenFailed;
    case 1008: return Code::offlineFileSaveFailed;
    case 1009: return Code::invalidCaptureOptions;
    case 1010: return Code::invalidCaptureFilter;
    case 1011: return Code::operationCancelled;
    case 1012:
    case 1013: return Code::unavailableFeature;
    default: return std::nullopt;
  }
}

}  // namespace

NetloomCoreError coreErrorFromBridgeError(const NativeBridgeError& error,
                                          NetloomCoreError::Code defaultCode) {
  // An empty localized description falls back to the full description text, so the resulting
  // message is never empty.
  std::string message =
      error.localizedDescription.empty() ? error.description() : error.localizedDescription;
  std::optional<NetloomCoreError::Code> code;
  if (error.domain == kNativeBridgeErrorDomain) code = mappedCode(error.code);
  return NetloomCoreError{code.value_or(defaultCode), std::move(message)};
}

NetloomCoreError coreErrorFromBridgeError(const FrameworkError& error,
                                          NetloomCoreError::Code defaultCode) {
  // A core error is returned as it is, keeping its own code over defaultCode.
  if (const auto* core = std::get_if<NetloomCoreError>(&error)) return *core;
  return coreErrorFromBridgeError(std::get<NativeBridgeError>(error), defaultCode);
}

}  // namespace vantler
