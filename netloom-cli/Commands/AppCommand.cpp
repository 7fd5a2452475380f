#include "netloom-cli/Commands/NetloomCLICommandGroups.hpp"
#include "netloom-cli/Transport/NetloomCLICommandLine.hpp"
#include "netloom-cli/Transport/NetloomCLIRequestCommand.hpp"

namespace netloom::cli {

namespace {

// Never launches the application: while it is not running the status is answered locally.
struct AppStatusCommand : NetloomCLIRequestCommand {
  NetloomCLICommandResult run(NetloomCLIStreams& streams) override {
    return runWithoutParams(streams, NetloomCLICommand::appStatus, false);
  }
};

}  // namespace

void addAppCommand(NetloomCLICommandTree& tree) {
  auto group = tree.addGroup("app", "Inspect Netloom.");
  group.add<AppStatusCommand>("status", "Show Netloom status.");
}

}  // namespace netloom::cli
