// The sources, overview and statistics groups through the real binary.

#include <gtest/gtest.h>

#include "tests/netloom-cli/CommandTable.hpp"

using netloom::standin::fails;
using netloom::standin::runCommandTable;
using netloom::standin::sends;
using nlohmann::json;

namespace {

// Builds the full params for statistics.endpoints with every default filled in; update overwrites
// only the keys given, so each row names just what it changes.
json endpoints(const json& changes = json::object()) {
  json params = {{"group", "apps"}, {"search", ""}, {"sort", "bytes"}, {"order", "desc"}, {"offset", 0}, {"limit", 50}};
  params.update(changes);
  return params;
}

// The one message for the range check on sources list; values that are not plain decimal integers
// fail earlier with the parser's own message.
constexpr const char* sourcesMessage = "offset must be nonnegative and limit must be 1...500.";
// One message covers a bad group, order, offset or limit, while sort and search are sent exactly
// as typed.
constexpr const char* endpointsMessage = "Invalid group, order, offset, or limit. See --help.";

TEST(SourcesCommandTest, SendsTheSourcesRequestOrStopsWithOneMessage) {
  // The largest accepted offset is 9223372036854775807, the int64 maximum; one more is refused by
  // the parser, not by the range check. A leading zero still reads as decimal ("010" gives 10),
  // while hexadecimal and a leading space are refused. The trailing 120 checks a default request
  // lifetime of 120 seconds.
  runCommandTable({
      sends({"sources", "list"}, "sources.list", {{"offset", 0}, {"limit", 50}}, 120),
      sends({"sources", "list", "--limit", "500", "--offset", "9223372036854775807"}, "sources.list",
            {{"offset", 9223372036854775807LL}, {"limit", 500}}),
      sends({"sources", "list", "--limit", "010"}, "sources.list", {{"offset", 0}, {"limit", 10}}),
      fails({"sources", "list", "--limit", "0"}, sourcesMessage),
      fails({"sources", "list", "--limit", "501"}, sourcesMessage),
      fails({"sources", "list", "--offset", "-1"}, sourcesMessage),
      fails({"sources", "list", "--offset", "9223372036854775808"},
            "The value '9223372036854775808' is invalid for '--offset <offset>'."),
      fails({"sources", "list", "--limit", "0x1F"}, "The value '0x1F' is invalid for '--limit <limit>'."),
      fails({"sources", "list", "--limit", " 42"}, "The value ' 42' is invalid for '--limit <limit>'."),
      fails({"sources", "list", "--limit", "5", "6"}, "Unexpected argument '6'."),
  });
}

TEST(OverviewCommandTest, SendsTheOverviewRequestOrStopsWithOneMessage) {
  // Without --scope the params object is empty; the scope value is case sensitive, and the timeout
  // is capped at 3600 seconds.
  runCommandTable({
      sends({"overview", "get"}, "overview.get", json::object(), 120),
      sends({"overview", "get", "--scope", "displayed"}, "overview.get", {{"scope", "displayed"}}),
      fails({"overview", "get", "--scope", "Displayed"}, "--scope must be all or displayed."),
      fails({"overview", "get", "--timeout", "3601"}, "--timeout must be between 1 and 3600 seconds."),
      fails({"overview", "get", "extra"}, "Unexpected argument 'extra'."),
  });
}

TEST(StatisticsCommandTest, SendsTheEndpointsRequestOrStopsWithOneMessage) {
  // Group and order must match exactly, so "Apps" and "DESC" fail, while any sort string passes. A
  // limit of 1 or 500 is in range and 0 or 501 is not; "1e2" is not an integer to the parser.
  runCommandTable({
      sends({"statistics", "endpoints"}, "statistics.endpoints", endpoints(), 120),
      sends({"statistics", "endpoints", "--group", "udp", "--search", "dns", "--sort", "whatever", "--order", "asc",
             "--offset", "1000000", "--limit", "500"},
            "statistics.endpoints",
            endpoints({{"group", "udp"}, {"search", "dns"}, {"sort", "whatever"}, {"order", "asc"},
                       {"offset", 1000000}, {"limit", 500}})),
      sends({"statistics", "endpoints", "--limit", "1", "--group", "ipv6"}, "statistics.endpoints",
            endpoints({{"limit", 1}, {"group", "ipv6"}})),
      fails({"statistics", "endpoints", "--group", "Apps"}, endpointsMessage),
      fails({"statistics", "endpoints", "--group", "ethernet"}, endpointsMessage),
      fails({"statistics", "endpoints", "--order", "DESC"}, endpointsMessage),
      fails({"statistics", "endpoints", "--offset", "-1"}, endpointsMessage),
      fails({"statistics", "endpoints", "--limit", "0"}, endpointsMessage),
      fails({"statistics", "endpoints", "--limit", "501"}, endpointsMessage),
      fails({"statistics", "endpoints", "--limit", "1e2"}, "The value '1e2' is invalid for '--limit <limit>'."),
      fails({"statistics", "endpoints", "--group", "apps", "tcp"}, "Unexpected argument 'tcp'."),
  });
}

}  // namespace
