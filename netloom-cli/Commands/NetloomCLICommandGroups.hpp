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
void addDevicesCommand(NetloomCLICommandTree& tree);
void addWorkspaceCommand(NetloomCLICommandTree& tree);
void addTabsCommand(NetloomCLICommandTree& tree);
void addDiffCommand(NetloomCLICommandTree& tree);
void addPacketsCommand(NetloomCLICommandTree& tree);
void addStreamCommand(NetloomCLICommandTree& tree);
void addFileCommand(NetloomCLICommandTree& tree);
void addSettingsCommand(NetloomCLICommandTree& tree);

}  // namespace netloom::cli
