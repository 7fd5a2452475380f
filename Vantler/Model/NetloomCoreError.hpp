/*
 * Describes a framework failure as one code from a fixed enum plus a one-sentence message. The
 * type also carries equality, hashing, JSON coding, a name for each code, and stream output
 * through description(). fields() gives code then message to the memberwise macros.
 */
#pragma once

// The error of every public framework operation: a code from a closed set and one sentence.

#include <cstdint>
#include <string>

#include "Vantler/Model/Support/EnumNames.hpp"
#include "Vantler/Model/Support/JsonCoding.hpp"
#include "Vantler/Model/Support/ValueSupport.hpp"

namespace vantler {

struct NetloomCoreError {
  enum class Code : std::uint8_t {
    integrationMisconfigured,
    interfaceDiscoveryFailed,
    capturePermissionDenied,
    invalidCaptureFilter,
    invalidCaptureOptions,
    malformedCapture,
    unsupportedInterface,
    liveSessionStartFailed,
    liveSessionControlFailed,
    offlineFileOpenFailed,
    offlineFileSaveFailed,
    writerFailure,
    operationCancelled,
    unavailableFeature,
  };

  Code code;
  std::string message;

  // "<code raw value>: <message>"
  std::string description() const;

  auto fields() const { return std::tie(code, message); }
  VANTLER_MEMBERWISE_EQUALITY(NetloomCoreError)
};

// The names follow the enum's declaration order, one per code, so a new code needs its name added
// at the same position.
VANTLER_ENUM_NAMES(NetloomCoreError::Code, "integrationMisconfigured", "interfaceDiscoveryFailed",
                   "capturePermissionDenied", "invalidCaptureFilter", "invalidCaptureOptions",
                   "malformedCapture", "unsupportedInterface", "liveSessionStartFailed",
                   "liveSessionControlFailed", "offlineFileOpenFailed", "offlineFileSaveFailed",
                   "writerFailure", "operationCancelled", "unavailableFeature");

VANTLER_JSON_CODING(NetloomCoreError);

// Writes exactly the text of description(), so streamed output and description() always agree.
inline std::ostream& operator<<(std::ostream& os, const NetloomCoreError& error) {
  return os << error.description();
}

}  // namespace vantler

VANTLER_MEMBERWISE_HASH(vantler::NetloomCoreError);
