/*
 * Registers split set, which takes on or off as an enumerated argument and sends it as the boolean
 * enabled.
 */
#include <array>

#include "netloom-cli/Commands/NetloomCLICommandGroups.hpp"
#include "netloom-cli/Transport/NetloomCLICommandLine.hpp"
#include "netloom-cli/Transport/NetloomCLIRequestCommand.hpp"

namespace netloom::cli {

namespace {

enum class SplitEnabled { on, off };

constexpr std::array<std::pair<SplitEnabled, std::string_view>, 2> splitEnabledNames{{
    {SplitEnabled::on, "on"},
    {SplitEnabled::off, "off"},
}};

struct SplitSetCommand : NetloomCLIRequestCommand {
  // Only on maps to true, so this initial off, or any state other than on, sends false.
  SplitEnabled enabled = SplitEnabled::off;

  // A name without dashes makes the parser take it as the positional argument.
  void declareOptions(NetloomCLIOptions& options) override {
    options.requiredEnumOption("enabled", "", enabled, splitEnabledNames);
  }

  NetloomCLICommandResult run(NetloomCLIStreams& streams) override {
    return runRequest(streams, NetloomCLICommand::splitSet,
                      {{"enabled", NetloomCLIValue::boolean(enabled == SplitEnabled::on)}}, netloomCLIDefaultTimeout,
                      true);
  }
};

}  // namespace

void addSplitCommand(NetloomCLICommandTree& tree) {
  auto group = tree.addGroup("split", "Enable or disable a tab's second pane.");
  group.add<SplitSetCommand>("set", "Set split view to on or off.");
}

}  // namespace netloom::cli
