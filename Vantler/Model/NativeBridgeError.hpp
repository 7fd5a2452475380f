#pragma once

// Failures below the public interface travel as native bridge errors (domain, code, message) and
// become NetloomCoreError values at the public operation, with that operation's default code.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "Vantler/Model/NetloomCoreError.hpp"

namespace vantler {

inline constexpr std::string_view kNativeBridgeErrorDomain = "com.quillnet.netloom.NativeBridge";

// The kinds of bridge error the framework raises; an error's code is 1000 + its kind.
struct NativeBridgeErrorKind {
  static constexpr std::uint8_t interfaceEnumerationFailed = 0;
  static constexpr std::uint8_t unusableSource = 3;  // a device or byte stream, or attached early
  static constexpr std::uint8_t captureFailed = 6;
  static constexpr std::uint8_t notAvailable = 7;  // a file or packet cannot be read
  static constexpr std::uint8_t writeFailed = 8;
  static constexpr std::uint8_t filterRejected = 10;
  static constexpr std::uint8_t cancelled = 11;
  static constexpr std::uint8_t unavailable =
      12;  // libwireshark unavailable, busy, lost, or a limit
  static constexpr std::uint8_t criticalException = 13;
};

// A platform error: a domain, a numeric code and a localized description.
struct NativeBridgeError {
  std::string domain;
  std::int64_t code = 0;
  std::string localizedDescription;

  // The error's own textual form, used when the localized description is empty.
  std::string description() const;
  friend bool operator==(const NativeBridgeError&, const NativeBridgeError&) = default;
};

// Any error that may reach a public operation.
using FrameworkError = std::variant<NetloomCoreError, NativeBridgeError>;

// Code 1000 + kind in the bridge domain; the message is kept unchanged.
NativeBridgeError makeNativeBridgeError(std::uint8_t kind, std::string message);

// A NetloomCoreError passes unchanged. A bridge-domain error with a known code maps to its code;
// every other error (another domain included, whatever its number) takes `defaultCode`.
NetloomCoreError coreErrorFromBridgeError(const FrameworkError& error,
                                          NetloomCoreError::Code defaultCode);
NetloomCoreError coreErrorFromBridgeError(const NativeBridgeError& error,
                                          NetloomCoreError::Code defaultCode);

inline bool isNativeBridgeError(const NativeBridgeError& error, std::uint8_t kind) {
  return error.domain == kNativeBridgeErrorDomain && error.code == 1000 + kind;
}

}  // namespace vantler
