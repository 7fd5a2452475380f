// What file export asks of the packet query options besides the params: whether anything selects
// packets. The params themselves are checked through the real binary (PacketsCommandTest).

#include <functional>

#include <gtest/gtest.h>

#include "netloom-cli/Commands/NetloomCLIPacketQueryOptions.hpp"

using netloom::cli::NetloomCLIPacketQueryOptions;
using netloom::cli::NetloomCLIQueryMatch;
using netloom::cli::NetloomCLIQueryOrder;

namespace {

TEST(NetloomCLIPacketQueryOptionsTest, OnlySelectorsCountAsSelectingPackets) {
  // Each setter fills exactly one selector on a default query. Even port 0 and stream ID 0 count,
  // so a selector counts by being set, whatever its value.
  const std::vector<std::pair<const char*, std::function<void(NetloomCLIPacketQueryOptions&)>>> selectors{
      {"protocol", [](auto& q) { q.protocols = {"dns"}; }},
      {"domain", [](auto& q) { q.domains = {"example.org"}; }},
      {"address", [](auto& q) { q.addresses = {"10.0"}; }},
      {"port", [](auto& q) { q.ports = {0}; }},
      {"client", [](auto& q) { q.clients = {"curl"}; }},
      {"packet ID", [](auto& q) { q.packetIDs = {"1"}; }},
      {"stream ID", [](auto& q) { q.streamID = 0; }},
      {"filter", [](auto& q) { q.filters = {"info:exists:"}; }},
  };
  // A fresh query for each selector keeps one setter from masking another's failure.
  for (const auto& [name, set] : selectors) {
    NetloomCLIPacketQueryOptions query;
    set(query);
    EXPECT_TRUE(query.hasPacketSelectors()) << name;
  }

  // Changing only match mode, case sensitivity, order and the paging fields (5 each) must not
  // count as selecting packets. Those values must still pass validate.
  NetloomCLIPacketQueryOptions others;
  others.match = NetloomCLIQueryMatch::orMatch;
  others.caseSensitive = true;
  others.order = NetloomCLIQueryOrder::oldest;
  others.limit = 5;
  others.offset = 5;
  others.scanLimit = 5;
  others.scanOffset = 5;
  EXPECT_FALSE(others.hasPacketSelectors());
  EXPECT_TRUE(others.validate());
}

TEST(NetloomCLIPacketQueryOptionsTest, ParamsRepeatTheChecks) {
  NetloomCLIPacketQueryOptions query;
  query.limit = 0;
  // requestParams repeats the range checks from validate: limit 0 yields an error result carrying
  // the --limit message instead of params.
  const auto params = query.requestParams(false);
  ASSERT_FALSE(params);
  EXPECT_EQ(params.error().message, "--limit must be between 1 and 500.");
}

}  // namespace
