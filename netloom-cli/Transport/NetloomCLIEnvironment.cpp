/*
 * Holds one process-wide request runner behind a mutex and builds the default client when none was
 * set. A runner set before the first runner() call is used instead of the default.
 */
#include "netloom-cli/Transport/NetloomCLIEnvironment.hpp"

#include "netloom-cli/Transport/NetloomCLINotificationCenter.hpp"
#include "netloom-cli/Transport/NetloomCLIWorkspaceLauncher.hpp"

namespace netloom::cli {

NetloomCLIEnvironment& NetloomCLIEnvironment::shared() {
  static NetloomCLIEnvironment environment;
  return environment;
}

NetloomCLIRequestRunning& NetloomCLIEnvironment::runner() {
  std::lock_guard lock(mutex_);
  // Made on first use, under the lock, so concurrent first calls build one client.
  if (!runner_) runner_ = makeDefaultClient();
  return *runner_;
}

// Replaces any runner, including a default one already made.
void NetloomCLIEnvironment::setRunner(std::shared_ptr<NetloomCLIRequestRunning> runner) {
  std::lock_guard lock(mutex_);
  runner_ = std::move(runner);
}

std::shared_ptr<NetloomCLIClient> makeDefaultClient() {
  // A single notification center, made on the first call, is shared by every client this function
  // builds.
  static const auto notifications = std::make_shared<NetloomCLINotificationCenter>();
  return std::make_shared<NetloomCLIClient>(NetloomCLIFileStore(), notifications,
                                            std::make_shared<NetloomCLIWorkspaceLauncher>());
}

}  // namespace netloom::cli
