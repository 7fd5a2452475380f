#pragma once

// Whether the application runs and starting it in the background with "--netloom-cli-launch".

#include "netloom-cli/Transport/NetloomCLIClient.hpp"

namespace netloom::cli {

inline constexpr std::string_view netloomCLILaunchArgument = "--netloom-cli-launch";

class NetloomCLIWorkspaceLauncher : public NetloomCLIAppLaunching {
 public:
  bool isAppRunning() override;
  std::expected<void, NetloomCLIClientError> launch(
      std::function<void(std::optional<std::string> error)> completion) override;
};

}  // namespace netloom::cli
