/*
 * Defines the "tabs" command group and registers its five leaves. Each leaf turns its parsed
 * options into request parameters and sends one request with the default timeout. Commands that
 * need no parameters share one template, and the commands whose only parameter is a boolean share
 * one helper.
 */
#include <cstdint>

#include "netloom-cli/Commands/NetloomCLICommandGroups.hpp"
#include "netloom-cli/Transport/NetloomCLICommandLine.hpp"
#include "netloom-cli/Transport/NetloomCLIRequestCommand.hpp"

namespace netloom::cli {

namespace {

// One type per command value, so the list and select leaves reuse the same body and send a request
// with no parameters.
template <NetloomCLICommand command>
struct TabsCommandWithoutParams : NetloomCLIRequestCommand {
  NetloomCLICommandResult run(NetloomCLIStreams& streams) override {
    return runWithoutParamsWithTimeout(streams, command, netloomCLIDefaultTimeout);
  }
};

// One flag, sent under one key, always present.
struct SingleFlagCommand : NetloomCLIRequestCommand {
 protected:
  NetloomCLICommandResult runSingleFlagCommand(NetloomCLIStreams& streams, const char* key, NetloomCLICommand command,
                                               bool flag) const {
    NetloomCLIParams params;
    // The key is set even when the flag is false, so the request always carries it.
    params[key] = NetloomCLIValue::boolean(flag);
    return runRequest(streams, command, std::move(params), netloomCLIDefaultTimeout, true);
  }
};

struct TabsCreateCommand : SingleFlagCommand {
  // Set by the decoder from whether "--select" appeared on the command line; false when it is
  // absent.
  bool select = false;

  void declareOptions(NetloomCLIOptions& options) override {
    options.flag("--select", "Select the newly created tab.", select);
  }

  NetloomCLICommandResult run(NetloomCLIStreams& streams) override {
    return runSingleFlagCommand(streams, "select", NetloomCLICommand::tabsCreate, select);
  }
};

struct TabsMoveCommand : NetloomCLIRequestCommand {
  std::int64_t index = 0;

  void declareOptions(NetloomCLIOptions& options) override { options.integerPositional("index", "", index); }

  NetloomCLIValidation validate() const override {
    // Zero is the first position; the upper bound is left to the receiver of the request.
    if (index < 0) return validationFailure("index must be nonnegative.");
    return {};
  }

  NetloomCLICommandResult run(NetloomCLIStreams& streams) override {
    NetloomCLIParams params;
    params["index"] = NetloomCLIValue::integer(index);
    return runRequest(streams, NetloomCLICommand::tabsMove, std::move(params), netloomCLIDefaultTimeout, true);
  }
};

struct TabsCloseCommand : SingleFlagCommand {
  // Validation fails unless this is true, so it is always true by the time run sends it.
  bool yes = false;

  void declareOptions(NetloomCLIOptions& options) override { options.flag("--yes", "", yes); }

  NetloomCLIValidation validate() const override {
    if (!yes) return validationFailure("tabs close requires --yes.");
    return {};
  }

  NetloomCLICommandResult run(NetloomCLIStreams& streams) override {
    // The CLI flag "--yes" is sent under the request key "confirm".
    return runSingleFlagCommand(streams, "confirm", NetloomCLICommand::tabsClose, yes);
  }
};

}  // namespace

// The order of the add calls is the order in which the group lists its commands.
void addTabsCommand(NetloomCLICommandTree& tree) {
  auto group = tree.addGroup("tabs", "Manage workspace tabs.");
  group.add<TabsCommandWithoutParams<NetloomCLICommand::tabsList>>("list", "List tabs without loading their views.");
  group.add<TabsCreateCommand>("create", "Create a live tab without selecting it.");
  group.add<TabsCommandWithoutParams<NetloomCLICommand::tabsSelect>>("select", "Select the tab identified by --tab-id.");
  group.add<TabsMoveCommand>("move", "Move the targeted tab to a zero-based index.");
  group.add<TabsCloseCommand>("close", "Close a tab. Closing the last tab also stops capture and closes its window.");
}

}  // namespace netloom::cli
