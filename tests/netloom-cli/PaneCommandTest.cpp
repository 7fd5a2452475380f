// The pane and split groups through the real binary.

#include <string>

#include <gtest/gtest.h>

#include "tests/netloom-cli/CommandTable.hpp"

using netloom::standin::fails;
using netloom::standin::runCommandTable;
using netloom::standin::sends;
using nlohmann::json;

namespace {

// This target ID has the UUID form the commands accept; pane get with "pane-1" shows a non-UUID is
// refused. The same value serves as --tab-id for split set.
const std::string paneID = "6F9619FF-8B86-D011-B42D-00CF4FC964FF";

// A structured filter of exactly `size` bytes.
std::string structuredFilterOfSize(std::size_t size) {
  // The head and tail keep the result a JSON object with an empty filters array, so only the
  // padding inside the note string changes the length.
  const std::string head = R"({"filters":[],"note":")";
  const std::string tail = R"("})";
  // The padding is size minus the head and tail lengths, so size must be at least their sum, or
  // the unsigned subtraction wraps. Both parts are ASCII, so the character count equals the UTF-8
  // byte count.
  return head + std::string(size - head.size() - tail.size(), 'n') + tail;
}

TEST(PaneCommandTest, SendsThePaneRequestOrStopsWithOneMessage) {
  // 32768 bytes is the largest --structured-filter-json accepted. One byte more is refused with
  // the same message as for non-objects, a missing or non-array filters value, more than five
  // filters, and unparseable text.
  const auto largest = structuredFilterOfSize(32768);
  // pane get and a bare pane update send an empty object, and pane update sends keys only for
  // options given. The clear flags send an empty quick_filters array and null for packet_id and
  // endpoint, and each conflicts with its setting option. Filter entries are counted but not
  // checked, since 1, 2, 3 and 4 pass. Option conflicts are reported before the JSON is judged, as
  // "not json" with --wireshark-filter shows. A bad --mode is reported before a bad --packet-id.
  runCommandTable({
      sends({"pane", "get"}, "pane.get", json::object(), 120),
      sends({"pane", "focus", "--pane-id", paneID}, "pane.focus", {{"pane_id", paneID}}, 30),
      sends({"pane", "update"}, "pane.update", json::object(), 120),
      sends({"pane", "update", "--mode", "overview", "--source-id", "app:curl", "--display-filter", "",
             "--wireshark-filter", "tcp.port == 443", "--packet-id", "007", "--quick-filter", "dns", "--quick-filter",
             "tls", "--endpoint-group", "ipv4", "--endpoint-key", "10.0.0.1"},
            "pane.update",
            {{"mode", "overview"},
             {"source_id", "app:curl"},
             {"display_filter", ""},
             {"wireshark_filter", "tcp.port == 443"},
             {"packet_id", "007"},
             {"quick_filters", {"dns", "tls"}},
             {"endpoint", {{"group", "ipv4"}, {"key", "10.0.0.1"}}}}),
      sends({"pane", "update", "--clear-quick-filters", "--clear-packet", "--clear-endpoint"}, "pane.update",
            {{"quick_filters", json::array()}, {"packet_id", nullptr}, {"endpoint", nullptr}}),
      sends({"pane", "update", "--packet-id", "+5"}, "pane.update", {{"packet_id", "+5"}}),
      sends({"pane", "update", "--packet-id", "-00"}, "pane.update", {{"packet_id", "-00"}}),
      sends({"pane", "update", "--display-filter", "dns", "--structured-filter-json",
             R"({"operator":"and","filters":[{"field":"port","value":53},1,2,3,4]})"},
            "pane.update",
            {{"display_filter", "dns"},
             {"structured_filter",
              json::parse(R"({"operator":"and","filters":[{"field":"port","value":53},1,2,3,4]})")}}),
      sends({"pane", "update", "--structured-filter-json", largest}, "pane.update",
            {{"structured_filter", json::parse(largest)}}),
      fails({"pane", "update", "--structured-filter-json", structuredFilterOfSize(32769)},
            "--structured-filter-json requires a JSON object with at most five filters."),
      fails({"pane", "update", "--structured-filter-json", R"({"filters":[1,2,3,4,5,6]})"},
            "--structured-filter-json requires a JSON object with at most five filters."),
      fails({"pane", "update", "--structured-filter-json", "[]"},
            "--structured-filter-json requires a JSON object with at most five filters."),
      fails({"pane", "update", "--structured-filter-json", "{}"},
            "--structured-filter-json requires a JSON object with at most five filters."),
      fails({"pane", "update", "--structured-filter-json", R"({"filters":{}})"},
            "--structured-filter-json requires a JSON object with at most five filters."),
      fails({"pane", "update", "--structured-filter-json", R"({"filters":[)"},
            "--structured-filter-json requires a JSON object with at most five filters."),
      fails({"pane", "update", "--mode", "Packets"}, "--mode must be packets or overview."),
      fails({"pane", "update", "--mode", "x", "--packet-id", "y"}, "--mode must be packets or overview."),
      fails({"pane", "update", "--packet-id", "1 "}, "--packet-id must be an unsigned decimal integer."),
      fails({"pane", "update", "--packet-id", "-1"}, "--packet-id must be an unsigned decimal integer."),
      fails({"pane", "update", "--packet-id", ""}, "--packet-id must be an unsigned decimal integer."),
      fails({"pane", "update", "--packet-id", "18446744073709551616"},
            "--packet-id must be an unsigned decimal integer."),
      fails({"pane", "update", "--packet-id", "1", "--clear-packet"}, "Choose --packet-id or --clear-packet."),
      fails({"pane", "update", "--quick-filter", "dns", "--clear-quick-filters"},
            "Choose --quick-filter or --clear-quick-filters."),
      fails({"pane", "update", "--wireshark-filter", "tcp", "--structured-filter-json", "not json"},
            "Choose --wireshark-filter or --structured-filter-json."),
      fails({"pane", "update", "--endpoint-group", "ipv4"},
            "Endpoint selection requires both --endpoint-group and --endpoint-key."),
      fails({"pane", "update", "--endpoint-key", "10.0.0.1"},
            "Endpoint selection requires both --endpoint-group and --endpoint-key."),
      fails({"pane", "update", "--endpoint-group", "ipv4", "--endpoint-key", "k", "--clear-endpoint"},
            "Choose an endpoint or --clear-endpoint."),
      fails({"pane", "update", "--clear-packet=true"}, "'--clear-packet' does not take a value."),
      fails({"pane", "update", "--mode", "packets", "overview"}, "Unexpected argument 'overview'."),
      fails({"pane", "get", "--pane-id", "pane-1"}, "Target IDs must be UUIDs."),
  });
}

// split set takes exactly on or off in lowercase, so yes, true and ON are refused by the argument
// parser. The request carries enabled as a boolean, with tab_id only when --tab-id is given.
TEST(SplitCommandTest, SendsTheSplitRequestOrStopsWithOneMessage) {
  runCommandTable({
      sends({"split", "set", "on"}, "split.set", {{"enabled", true}}, 30),
      sends({"split", "set", "off", "--tab-id", paneID}, "split.set", {{"enabled", false}, {"tab_id", paneID}}),
      fails({"split", "set", "yes"}, "The value 'yes' is invalid for '<enabled>'."),
      fails({"split", "set", "true"}, "The value 'true' is invalid for '<enabled>'."),
      fails({"split", "set", "ON"}, "The value 'ON' is invalid for '<enabled>'."),
      fails({"split", "set"}, "Missing expected argument '<enabled>'."),
      fails({"split", "set", "on", "off"}, "Unexpected argument 'off'."),
  });
}

}  // namespace
