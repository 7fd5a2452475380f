/*
 * Defines the "workspace" command group with one leaf, "list", which sends a parameterless request
 * under the default timeout.
 */
#include "netloom-cli/Commands/NetloomCLICommandGroups.hpp"
#include "netloom-cli/Transport/NetloomCLICommandLine.hpp"
#include "netloom-cli/Transport/NetloomCLIRequestCommand.hpp"

namespace netloom::cli {

namespace {

// Takes no options, so the tree decodes nothing for this leaf beyond the shared target and global
// options.
struct WorkspaceListCommand : NetloomCLIRequestCommand {
  NetloomCLICommandResult run(NetloomCLIStreams& streams) override {
    return runWithoutParamsWithTimeout(streams, NetloomCLICommand::workspaceList, netloomCLIDefaultTimeout);
  }
};

}  // namespace

void addWorkspaceCommand(NetloomCLICommandTree& tree) {
  auto group = tree.addGroup("workspace", "Discover open workspaces.");
  group.add<WorkspaceListCommand>("list", "List workspace, tab, and pane IDs.");
}

}  // namespace netloom::cli
