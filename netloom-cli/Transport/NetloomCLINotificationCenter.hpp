#pragma once

// Notifications between netloom-cli and the application over the platform's per-user sockets.

#include "netloom-cli/Transport/NetloomCLIClient.hpp"

namespace netloom::cli {

class NetloomCLINotificationCenter : public NetloomCLINotificationCentering {
 public:
  void post(std::string_view name) override;
  std::unique_ptr<NetloomCLINotificationObserving> observe(std::string_view name,
                                                           std::function<void()> handler) override;
};

}  // namespace netloom::cli
