/*
 * Registers sources list, which pages through source IDs. It checks the offset and limit locally
 * and sends both, with their defaults filled in, under a timeout of 120.
 */
#include <optional>

#include "netloom-cli/Commands/NetloomCLICommandGroups.hpp"
#include "netloom-cli/Transport/NetloomCLICommandLine.hpp"
#include "netloom-cli/Transport/NetloomCLIRequestCommand.hpp"

namespace netloom::cli {

namespace {

struct SourcesListCommand : NetloomCLIRequestCommand {
  std::optional<std::int64_t> offset;
  std::optional<std::int64_t> limit;

  void declareOptions(NetloomCLIOptions& options) override {
    options.integerOption("--offset", "", offset);
    options.integerOption("--limit", "", limit);
  }

  NetloomCLIValidation validate() const override {
    // An absent limit means 50, and the allowed range is 1 to 500, so --limit 0 or 501 fails. The
    // offset has no upper bound.
    const auto count = limit.value_or(50);
    if (offset.value_or(0) < 0 || count < 1 || count > 500) {
      return validationFailure("offset must be nonnegative and limit must be 1...500.");
    }
    return {};
  }

  NetloomCLICommandResult run(NetloomCLIStreams& streams) override {
    // The defaults here must match the ones validate checked.
    return runRequest(streams, NetloomCLICommand::sourcesList,
                      {{"offset", NetloomCLIValue::integer(offset.value_or(0))},
                       {"limit", NetloomCLIValue::integer(limit.value_or(50))}},
                      120, true);
  }
};

}  // namespace

void addSourcesCommand(NetloomCLICommandTree& tree) {
  auto group = tree.addGroup("sources", "Discover pane source selections.");
  group.add<SourcesListCommand>("list", "List source IDs for apps, domains, imported files, and other sidebar selections.");
}

}  // namespace netloom::cli
