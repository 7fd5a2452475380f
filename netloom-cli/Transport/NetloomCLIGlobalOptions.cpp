/*
 * Declares and checks the output options shared by leaf commands and resolves the wait time.
 * declare binds the options to the fields, validate runs after parsing, and resolvedTimeout
 * applies the command's default and the allowed range.
 */
#include "netloom-cli/Transport/NetloomCLIGlobalOptions.hpp"

#include "netloom-cli/Transport/NetloomCLICommandLine.hpp"

namespace netloom::cli {

void NetloomCLIGlobalOptions::declare(NetloomCLIOptions& options) {
  // The shown default matches the field's initial json value, as no value is assigned unless the
  // option is given.
  options.enumOption("--output", "Output format.", output, netloomCLIOutputFormatNames, "json");
  options.flag("--pretty", "Pretty-print JSON output.", pretty);
  options.integerOption("--timeout", "Maximum seconds to wait for Netloom.", timeout);
}

NetloomCLIValidation NetloomCLIGlobalOptions::validate() const {
  // Pretty-printing applies only to JSON, so the combination with text output is refused.
  if (pretty && output == NetloomCLIOutputFormat::text) {
    return validationFailure("--pretty can only be used with --output json.");
  }
  return {};
}

std::expected<double, NetloomCLIValidationError> NetloomCLIGlobalOptions::resolvedTimeout(
    std::int64_t defaultTimeout) const {
  // With no --timeout and a default of 30 the result is 30.0; --timeout 0 or 3601 is refused, and
  // so would be a default outside 1 to 3600.
  const std::int64_t seconds = timeout.value_or(defaultTimeout);
  if (seconds < shortestTimeout || seconds > longestTimeout) {
    return validationFailure("--timeout must be between 1 and 3600 seconds.");
  }
  return static_cast<double>(seconds);
}

}  // namespace netloom::cli
