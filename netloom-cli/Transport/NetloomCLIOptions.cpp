/*
 * Declares, checks and converts the target options and the global output options for the command
 * line. Each validate returns the first failing rule as a validation error, and resolvedTimeout
 * turns the optional --timeout into seconds within fixed bounds.
 */
#include "netloom-cli/Transport/NetloomCLICommandLine.hpp"
#include "netloom-cli/Transport/NetloomCLIGlobalOptions.hpp"
#include "netloom-cli/Transport/NetloomCLITargetOptions.hpp"

#include "Platform/Uuid.hpp"

namespace netloom::cli {

// A linear scan with exact, case-sensitive comparison, so "All" does not match "all".
bool staticStringListContains(std::string_view value, std::span<const std::string_view> list) {
  for (const auto& element : list) {
    if (element == value) return true;
  }
  return false;
}

void NetloomCLITargetOptions::declare(NetloomCLIOptions& options) {
  options.option("--workspace-id", "Workspace UUID from workspace list.", workspaceID);
  options.option("--tab-id", "Tab UUID from tabs list.", tabID);
  options.option("--pane-id", "Pane UUID from tabs list.", paneID);
  options.option("--scope", "Packet scope: all or displayed.", scope);
}

// The IDs are checked before the scope, so text that is both a bad ID and a bad scope reports only
// the ID.
NetloomCLIValidation NetloomCLITargetOptions::validate() const {
  for (const auto* id : {&workspaceID, &tabID, &paneID}) {
    if (*id && !netloom::platform::isCanonicalUuidText(**id)) {
      return validationFailure("Target IDs must be UUIDs.");
    }
  }
  if (scope && !staticStringListContains(*scope, scopeValues)) {
    return validationFailure("--scope must be all or displayed.");
  }
  return {};
}

// Keys are the snake_case names the application reads, and an entry is added only when its option
// was given.
NetloomCLIParams NetloomCLITargetOptions::requestParams() const {
  NetloomCLIParams params;
  if (workspaceID) params["workspace_id"] = NetloomCLIValue::string(*workspaceID);
  if (tabID) params["tab_id"] = NetloomCLIValue::string(*tabID);
  if (paneID) params["pane_id"] = NetloomCLIValue::string(*paneID);
  if (scope) params["scope"] = NetloomCLIValue::string(*scope);
  return params;
}

void NetloomCLIGlobalOptions::declare(NetloomCLIOptions& options) {
  // Without --output the format is the one named "json" in netloomCLIOutputFormatNames.
  options.enumOption("--output", "Output format.", output, netloomCLIOutputFormatNames, "json");
  options.flag("--pretty", "Pretty-print JSON output.", pretty);
  options.integerOption("--timeout", "Maximum seconds to wait for Netloom.", timeout);
}

NetloomCLIValidation NetloomCLIGlobalOptions::validate() const {
  // Pretty printing only applies to JSON, so combining it with text output is rejected rather than
  // ignored.
  if (pretty && output == NetloomCLIOutputFormat::text) {
    return validationFailure("--pretty can only be used with --output json.");
  }
  return {};
}

// An explicit --timeout overrides the caller's default, and both are held to the same inclusive
// range. Example: with no option and a default of 30 the result is 30.0, while --timeout 0 fails.
std::expected<double, NetloomCLIValidationError> NetloomCLIGlobalOptions::resolvedTimeout(
    std::int64_t defaultTimeout) const {
  const std::int64_t seconds = timeout.value_or(defaultTimeout);
  if (seconds < shortestTimeout || seconds > longestTimeout) {
    return validationFailure("--timeout must be between 1 and 3600 seconds.");
  }
  return static_cast<double>(seconds);
}

}  // namespace netloom::cli
