#pragma once

// How a command ends other than normally: a validation message (printed as "Error: ..." with
// exit status 2) or an exit request with a status, printed nothing more.

#include <expected>
#include <string>
#include <variant>

namespace netloom::cli {

struct NetloomCLIValidationError {
  std::string message;
};

struct NetloomCLIExitRequest {
  int status;
};

using NetloomCLIValidation = std::expected<void, NetloomCLIValidationError>;
using NetloomCLICommandResult =
    std::expected<void, std::variant<NetloomCLIValidationError, NetloomCLIExitRequest>>;

inline std::unexpected<NetloomCLIValidationError> validationFailure(std::string message) {
  return std::unexpected(NetloomCLIValidationError{std::move(message)});
}

}  // namespace netloom::cli
