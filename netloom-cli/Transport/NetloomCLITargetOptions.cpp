/*
 * Declares the four target options on the command line, checks them, and turns the given ones into
 * request parameters. The IDs must be canonical UUID text and the scope must be one of
 * scopeValues; options that were not given are neither checked nor sent.
 */
#include "netloom-cli/Transport/NetloomCLITargetOptions.hpp"

#include "netloom-cli/Transport/NetloomCLICommandLine.hpp"

#include "Platform/Uuid.hpp"

namespace netloom::cli {

// Exact byte comparison against each entry; an empty list always gives false.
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

// Stops at the first ID that fails and checks the scope only after all IDs pass.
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

// Values are copied without normalizing, so a UUID is sent exactly as typed once validate accepts
// it.
NetloomCLIParams NetloomCLITargetOptions::requestParams() const {
  NetloomCLIParams params;
  if (workspaceID) params["workspace_id"] = NetloomCLIValue::string(*workspaceID);
  if (tabID) params["tab_id"] = NetloomCLIValue::string(*tabID);
  if (paneID) params["pane_id"] = NetloomCLIValue::string(*paneID);
  if (scope) params["scope"] = NetloomCLIValue::string(*scope);
  return params;
}

}  // namespace netloom::cli
