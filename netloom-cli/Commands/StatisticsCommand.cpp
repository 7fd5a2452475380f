/*
 * Registers statistics endpoints, a searchable, sortable, paged listing of endpoints. The options
 * are stored as plain strings. Validate checks group and order against fixed lists and checks the
 * paging bounds. Run always sends all six keys, filling in defaults, under a timeout of 120.
 */
#include <array>
#include <optional>
#include <string>

#include "netloom-cli/Commands/NetloomCLICommandGroups.hpp"
#include "netloom-cli/Transport/NetloomCLICommandLine.hpp"
#include "netloom-cli/Transport/NetloomCLIRequestCommand.hpp"
#include "netloom-cli/Transport/NetloomCLITargetOptions.hpp"

namespace netloom::cli {

namespace {

// The accepted --group values; apps is the one used when --group is absent.
constexpr std::array<std::string_view, 6> endpointGroups{"apps", "domains", "ipv4", "ipv6", "tcp", "udp"};
constexpr std::array<std::string_view, 2> sortOrders{"asc", "desc"};

// Group and order are checked by the command, with one message, not by the parser.
struct StatisticsEndpointsCommand : NetloomCLIRequestCommand {
  std::optional<std::string> group;
  std::optional<std::string> search;
  std::optional<std::string> sort;
  std::optional<std::string> order;
  std::optional<std::int64_t> offset;
  std::optional<std::int64_t> limit;

  void declareOptions(NetloomCLIOptions& options) override {
    options.option("--group", "", group);
    options.option("--search", "", search);
    options.option("--sort", "", sort);
    options.option("--order", "", order);
    options.integerOption("--offset", "", offset);
    options.integerOption("--limit", "", limit);
  }

  NetloomCLIValidation validate() const override {
    const auto count = limit.value_or(50);
    // Defaults go through the same checks, so an absent group tests apps and an absent order tests
    // desc, and both pass. An offset of -1 or a limit of 501 fails.
    if (!staticStringListContains(group.value_or("apps"), endpointGroups) ||
        !staticStringListContains(order.value_or("desc"), sortOrders) || offset.value_or(0) < 0 || count < 1 ||
        count > 500) {
      return validationFailure("Invalid group, order, offset, or limit. See --help.");
    }
    return {};
  }

  NetloomCLICommandResult run(NetloomCLIStreams& streams) override {
    // sort is never checked locally and defaults to bytes. search defaults to an empty string, so
    // every key is present even when no option was given.
    NetloomCLIParams params{{"group", NetloomCLIValue::string(group.value_or("apps"))},
                            {"search", NetloomCLIValue::string(search.value_or(""))},
                            {"sort", NetloomCLIValue::string(sort.value_or("bytes"))},
                            {"order", NetloomCLIValue::string(order.value_or("desc"))},
                            {"offset", NetloomCLIValue::integer(offset.value_or(0))},
                            {"limit", NetloomCLIValue::integer(limit.value_or(50))}};
    return runRequest(streams, NetloomCLICommand::statisticsEndpoints, std::move(params), 120, true);
  }
};

}  // namespace

void addStatisticsCommand(NetloomCLICommandTree& tree) {
  auto group = tree.addGroup("statistics", "Read capture analysis data.");
  group.add<StatisticsEndpointsCommand>("endpoints", "Read endpoint groups with search, sorting, and pagination.");
}

}  // namespace netloom::cli
