#pragma once

// One function per command group, each defined in the group's own file; the root command calls
// them in the order it lists the groups.

namespace netloom::cli {

class NetloomCLICommandTree;

void addAppCommand(NetloomCLICommandTree& tree);
void addInterfacesCommand(NetloomCLICommandTree& tree);
void addPaneCommand(NetloomCLICommandTree& tree);
void addSplitCommand(NetloomCLICommandTree& tree);
void addSourcesCommand(NetloomCLICommandTree& tree);
void addOverviewCommand(NetloomCLICommandTree& tree);
void addStatisticsCommand(NetloomCLICommandTree& tree);
void addCaptureCommand(NetloomCLICommandTree& tree);
void addPacketsCommand(NetloomCLICommandTree& tree);
void addStreamCommand(NetloomCLICommandTree& tree);

}  // namespace netloom::cli
