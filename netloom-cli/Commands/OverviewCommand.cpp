/*
 * Registers the overview group with a single get subcommand. That subcommand sends the overview
 * request with no parameters and a timeout of 120 rather than the default timeout.
 */
#include "netloom-cli/Commands/NetloomCLICommandGroups.hpp"
#include "netloom-cli/Transport/NetloomCLICommandLine.hpp"
#include "netloom-cli/Transport/NetloomCLIRequestCommand.hpp"

namespace netloom::cli {

namespace {

struct OverviewGetCommand : NetloomCLIRequestCommand {
  NetloomCLICommandResult run(NetloomCLIStreams& streams) override {
    return runWithoutParamsWithTimeout(streams, NetloomCLICommand::overviewGet, 120);
  }
};

}  // namespace

void addOverviewCommand(NetloomCLICommandTree& tree) {
  auto group = tree.addGroup("overview", "Read capture dashboard statistics.");
  group.add<OverviewGetCommand>("get", "Read totals, protocols, top apps and destinations, and timeline data.");
}

}  // namespace netloom::cli
