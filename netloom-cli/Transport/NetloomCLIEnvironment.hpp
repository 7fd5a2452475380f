#pragma once

// The process-wide request runner through which every command sends.

#include <memory>
#include <mutex>

#include "netloom-cli/Transport/NetloomCLIClient.hpp"

namespace netloom::cli {

class NetloomCLIEnvironment {
 public:
  static NetloomCLIEnvironment& shared();

  // The default client, made on first use unless a runner was set.
  NetloomCLIRequestRunning& runner();
  void setRunner(std::shared_ptr<NetloomCLIRequestRunning> runner);

 private:
  std::mutex mutex_;
  std::shared_ptr<NetloomCLIRequestRunning> runner_;
};

// The client over the default store, the platform notifications and the launcher; touches
// nothing on disk.
std::shared_ptr<NetloomCLIClient> makeDefaultClient();

}  // namespace netloom::cli
