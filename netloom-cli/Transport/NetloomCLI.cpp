/*
 * Builds the root command tree from the program name, abstract and version, then registers every
 * command group. It passes the arguments to the tree, which parses them, runs one command and
 * returns its exit status.
 */
#include "netloom-cli/Transport/NetloomCLI.hpp"

#include "netloom-cli/Commands/NetloomCLICommandGroups.hpp"
#include "netloom-cli/Transport/NetloomCLIClient.hpp"
#include "netloom-cli/Transport/NetloomCLICommandLine.hpp"

namespace netloom::cli {

// With the fallback values "1.12.0" and "36", this gives "1.12.0 (36)".
std::string netloomCLIVersion() { return bundleShortVersion() + " (" + bundleVersion() + ")"; }

int runNetloomCLI(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  NetloomCLICommandTree tree{std::string(netloomCLIName), std::string(netloomCLIAbstract), netloomCLIVersion()};
  // The groups in the order the root lists them.
  addAppCommand(tree);
  addInterfacesCommand(tree);
  addDevicesCommand(tree);
  addWorkspaceCommand(tree);
  addTabsCommand(tree);
  addPaneCommand(tree);
  addSplitCommand(tree);
  addSourcesCommand(tree);
  addOverviewCommand(tree);
  addStatisticsCommand(tree);
  addDiffCommand(tree);
  addCaptureCommand(tree);
  addPacketsCommand(tree);
  addStreamCommand(tree);
  addFileCommand(tree);
  addSettingsCommand(tree);
  // Returns 0 on success, 2 for a usage or validation error, or the status a command asks for
  // through an exit request.
  return tree.run(arguments, out, err);
}

}  // namespace netloom::cli
