/*
 * Registers the interfaces group with one list subcommand, which sends the interfacesList request
 * with no parameters and passes true as the last argument of runWithoutParams.
 */
#include "netloom-cli/Commands/NetloomCLICommandGroups.hpp"
#include "netloom-cli/Transport/NetloomCLICommandLine.hpp"
#include "netloom-cli/Transport/NetloomCLIRequestCommand.hpp"

namespace netloom::cli {

namespace {

struct InterfacesListCommand : NetloomCLIRequestCommand {
  NetloomCLICommandResult run(NetloomCLIStreams& streams) override {
    return runWithoutParams(streams, NetloomCLICommand::interfacesList, true);
  }
};

}  // namespace

void addInterfacesCommand(NetloomCLICommandTree& tree) {
  auto group = tree.addGroup("interfaces", "Inspect capture interfaces.");
  group.add<InterfacesListCommand>("list", "List capture interfaces.");
}

}  // namespace netloom::cli
