#pragma once

// --workspace-id, --tab-id, --pane-id and --scope: where in the application a request acts.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "netloom-cli/Transport/NetloomCLIValidation.hpp"
#include "netloom-cli/Transport/NetloomCLIValue.hpp"

namespace netloom::cli {

class NetloomCLIOptions;

struct NetloomCLITargetOptions {
  std::optional<std::string> workspaceID;
  std::optional<std::string> tabID;
  std::optional<std::string> paneID;
  std::optional<std::string> scope;

  static constexpr std::array<std::string_view, 2> scopeValues{"all", "displayed"};

  void declare(NetloomCLIOptions& options);
  NetloomCLIValidation validate() const;
  // One string entry per option given, as typed.
  NetloomCLIParams requestParams() const;
};

bool staticStringListContains(std::string_view value, std::span<const std::string_view> list);

}  // namespace netloom::cli
