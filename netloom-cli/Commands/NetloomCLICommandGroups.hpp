#pragma once

// One function per command group, each defined in the group's own file; the root command calls
// them in the order it lists the groups.

namespace netloom::cli {

class NetloomCLICommandTree;

void addAppCommand(NetloomCLICommandTree& tree);
void addInterfacesCommand(NetloomCLICommandTree& tree);
void addCaptureCommand(NetloomCLICommandTree& tree);

}  // namespace netloom::cli
