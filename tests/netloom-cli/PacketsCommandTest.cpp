// The packets group and the packet query options it shares, through the real binary.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/netloom-cli/CommandTable.hpp"

using netloom::standin::fails;
using netloom::standin::runCommandTable;
using netloom::standin::sends;
using nlohmann::json;

namespace {

// These are the params packets.list sends when only the subcommand is given. The other list
// expectations in this file are this object with keys changed or added through query(). scan_limit
// 50000 and limit 50 sit inside the bounds the table checks, 1 to 100000 and 1 to 500.
const json defaultQuery = {{"combination", "and"}, {"order", "recent"}, {"scan_limit", 50000},
                           {"scan_offset", 0},     {"limit", 50},       {"offset", 0}};

// Returns defaultQuery with the given keys overwritten or added. For example, query({{"limit",
// 10}}) differs from the defaults in limit alone, which is what --limit 010 must send.
json query(const json& changes) {
  json params = defaultQuery;
  // json::update replaces top-level values only, so a "filters" or "protocols" array in changes
  // replaces the whole value instead of merging into it.
  params.update(changes);
  return params;
}

// Builds one filter object as the request carries it. value is json, so a port can be the number
// 443 while --filter values stay strings such as "100". caseSensitive defaults to false, which is
// what is sent without --case-sensitive; with that flag, every filter of the command carries true.
json filter(const std::string& field, const std::string& op, const json& value, bool caseSensitive = false) {
  return {{"field", field}, {"operator", op}, {"value", value}, {"case_sensitive", caseSensitive}};
}

// Builds an argument list for packets list with the option and value pair repeated count times.
// For example, repeated("--protocol", 2, "tcp") gives packets list --protocol tcp --protocol tcp.
// Callers append further pairs to reach exact totals.
std::vector<std::string> repeated(const std::string& option, std::size_t count, const std::string& value) {
  std::vector<std::string> arguments{"packets", "list"};
  for (std::size_t i = 0; i < count; ++i) {
    arguments.push_back(option);
    arguments.push_back(value);
  }
  return arguments;
}

// Each row runs one command line: a sends row names the request method and params it must produce,
// and a fails row names the single message it must stop with. Several rows fix an order of checks.
// --limit 0 with --offset -1 reports only the limit. 10001 unparseable --packet-id values report
// the count rather than the format. proto:eq:x reports the field before the operator. In details,
// a bad packet ID is reported before a bad --max-depth or --timeout.
TEST(PacketsCommandTest, SendsTheQueryOrStopsWithOneMessage) {
  // 256 bytes is accepted by --protocol, whose cap is 256, but refused by --domain, whose cap is
  // 255. 4097 is one byte over the 4096-byte filter value cap.
  const std::string bytes256(256, 'p');
  const std::string bytes4097(4097, 'v');
  // 10 --address pairs plus 11 --port pairs make 21 filters. That is one over the cap of 20, which
  // address, port, client and --filter options count against together.
  auto tooManyFilters = repeated("--address", 10, "10.0");
  for (int i = 0; i < 11; ++i) tooManyFilters.insert(tooManyFilters.end(), {"--port", "80"});
  // 10 --client pairs plus 10 --filter pairs make exactly 20, which is accepted.
  auto twentyFilters = repeated("--client", 10, "curl");
  for (int i = 0; i < 10; ++i) twentyFilters.insert(twentyFilters.end(), {"--filter", "info:contains:x"});
  // The expected order puts the 10 info filters before the 10 client filters, although the client
  // options come first on the command line, because parsed --filter expressions lead the filters
  // array.
  json twentyObjects = json::array();
  for (int i = 0; i < 10; ++i) twentyObjects.push_back(filter("info", "contains", "x"));
  for (int i = 0; i < 10; ++i) twentyObjects.push_back(filter("client", "contains", "curl"));

  // --packet-id and the positional IDs of details, bytes and reveal are forwarded as the typed
  // text, such as "+7", "007" or "-0". They are only checked as unsigned decimals up to
  // 18446744073709551615, and "-1" is refused. --stream-id, --limit and --port become numbers, so
  // "010" sends 10 and "0x1F" is refused. packets summary sends the scan keys but no limit or
  // offset, even when they are given. A row's trailing number follows --timeout: 5 in the bytes
  // row, 30 otherwise.
  runCommandTable({
      // The query group's defaults, with and without paging.
      sends({"packets", "list"}, "packets.list", defaultQuery, 30),
      sends({"packets", "summary", "--limit", "10", "--offset", "5"}, "packets.summary",
            {{"combination", "and"}, {"order", "recent"}, {"scan_limit", 50000}, {"scan_offset", 0}}, 30),
      fails({"packets", "summary", "--limit", "600"}, "--limit must be between 1 and 500."),
      // Every selector, in the order the request carries them; parsed filters come first.
      sends({"packets", "list", "--address", "10.0.0.1", "--filter", "protocol:equals:TLS", "--port", "443",
             "--client", "curl", "--protocol", "DNS", "--protocol", "TCP", "--domain", "example.org",
             "--packet-id", "+7", "--packet-id", "007", "--stream-id", "4294967295", "--match", "or", "--order",
             "oldest", "--limit", "500", "--offset", "100000", "--scan-limit", "100000", "--scan-offset",
             "9999999", "--case-sensitive"},
            "packets.list",
            {{"combination", "or"},
             {"order", "oldest"},
             {"scan_limit", 100000},
             {"scan_offset", 9999999},
             {"limit", 500},
             {"offset", 100000},
             {"protocols", {"DNS", "TCP"}},
             {"domains", {"example.org"}},
             {"packet_ids", {"+7", "007"}},
             {"stream_id", 4294967295LL},
             {"filters",
              {filter("protocol", "equals", "TLS", true), filter("address", "contains", "10.0.0.1", true),
               filter("port", "equals", 443, true), filter("client", "contains", "curl", true)}}}),
      // Filter expressions: the value keeps further colons, may be empty, and is never converted.
      sends({"packets", "list", "--filter", "info:contains:a:b", "--filter", "info:exists:", "--filter",
             "length:greater_than:100", "--port", "0"},
            "packets.list",
            query({{"filters",
                    {filter("info", "contains", "a:b"), filter("info", "exists", ""),
                     filter("length", "greater_than", "100"), filter("port", "equals", 0)}}})),
      fails({"packets", "list", "--filter", "proto:equals:x"}, "Unsupported filter field: proto."),
      fails({"packets", "list", "--filter", "protocol:eq:x"}, "Unsupported filter operator: eq."),
      fails({"packets", "list", "--filter", "proto:eq:x"}, "Unsupported filter field: proto."),
      fails({"packets", "list", "--filter", "Protocol:equals:x"}, "Unsupported filter field: Protocol."),
      fails({"packets", "list", "--filter", "protocol:equals"}, "--filter must use field:operator:value syntax."),
      fails({"packets", "list", "--filter", "protocol"}, "--filter must use field:operator:value syntax."),
      fails({"packets", "list", "--filter", "info:contains:" + bytes4097},
            "A filter value cannot exceed 4096 UTF-8 bytes."),
      // Bounds, each with its own message.
      fails({"packets", "list", "--limit", "0"}, "--limit must be between 1 and 500."),
      fails({"packets", "list", "--limit", "501"}, "--limit must be between 1 and 500."),
      fails({"packets", "list", "--limit", "-1"}, "--limit must be between 1 and 500."),
      fails({"packets", "list", "--offset", "-1"}, "--offset must be between 0 and 100000."),
      fails({"packets", "list", "--offset", "100001"}, "--offset must be between 0 and 100000."),
      fails({"packets", "list", "--scan-limit", "0"}, "--scan-limit must be between 1 and 100000."),
      fails({"packets", "list", "--scan-limit", "100001"}, "--scan-limit must be between 1 and 100000."),
      fails({"packets", "list", "--scan-offset", "-1"}, "--scan-offset cannot be negative."),
      fails({"packets", "list", "--limit", "0", "--offset", "-1"}, "--limit must be between 1 and 500."),
      fails(tooManyFilters, "At most 20 advanced, address, port, and client filters are allowed."),
      sends(twentyFilters, "packets.list", query({{"filters", twentyObjects}})),
      fails({"packets", "list", "--protocol", ""}, "--protocol accepts at most 100 nonempty values of up to 256 UTF-8 bytes."),
      sends({"packets", "list", "--protocol", bytes256}, "packets.list", query({{"protocols", {bytes256}}})),
      fails({"packets", "list", "--domain", bytes256}, "--domain accepts at most 100 nonempty values of up to 255 UTF-8 bytes."),
      fails(repeated("--protocol", 101, "tcp"), "--protocol accepts at most 100 nonempty values of up to 256 UTF-8 bytes."),
      fails({"packets", "list", "--address", ""}, "--address values must contain between 1 and 4096 UTF-8 bytes."),
      fails({"packets", "list", "--client", ""}, "--client values must contain between 1 and 4096 UTF-8 bytes."),
      fails({"packets", "list", "--port", "65536"}, "--port must be between 0 and 65535."),
      fails({"packets", "list", "--port", "-1"}, "--port must be between 0 and 65535."),
      fails({"packets", "list", "--packet-id", "12a"}, "--packet-id must be an unsigned decimal integer."),
      fails({"packets", "list", "--packet-id", ""}, "--packet-id must be an unsigned decimal integer."),
      fails({"packets", "list", "--packet-id", "18446744073709551616"},
            "--packet-id must be an unsigned decimal integer."),
      fails(repeated("--packet-id", 10001, "x"), "--packet-id accepts at most 10000 values."),
      // Parser traps: decimal only, no spaces, exact enumerations, one value per option.
      sends({"packets", "list", "--limit", "010"}, "packets.list", query({{"limit", 10}})),
      fails({"packets", "list", "--port", "0x1F"}, "The value '0x1F' is invalid for '--port <port>'."),
      fails({"packets", "list", "--limit", " 42"}, "The value ' 42' is invalid for '--limit <limit>'."),
      fails({"packets", "list", "--limit", "1.5"}, "The value '1.5' is invalid for '--limit <limit>'."),
      fails({"packets", "list", "--stream-id", "4294967296"},
            "The value '4294967296' is invalid for '--stream-id <stream-id>'."),
      fails({"packets", "list", "--stream-id", "-1"}, "The value '-1' is invalid for '--stream-id <stream-id>'."),
      fails({"packets", "list", "--match", "AND"}, "The value 'AND' is invalid for '--match <match>'."),
      fails({"packets", "list", "--order", "Recent"}, "The value 'Recent' is invalid for '--order <order>'."),
      fails({"packets", "list", "--protocol", "a", "b"}, "Unexpected argument 'b'."),
      fails({"packets", "list", "--case-sensitive=yes"}, "'--case-sensitive' does not take a value."),

      // details, bytes, clear, reveal.
      sends({"packets", "details", "42"}, "packets.details",
            {{"packet_id", "42"}, {"max_depth", 12}, {"max_nodes", 5000}}, 30),
      sends({"packets", "details", "+42", "--max-depth", "0", "--max-nodes", "1"}, "packets.details",
            {{"packet_id", "+42"}, {"max_depth", 0}, {"max_nodes", 1}}),
      sends({"packets", "details", "18446744073709551615", "--max-nodes", "5000"}, "packets.details",
            {{"packet_id", "18446744073709551615"}, {"max_depth", 12}, {"max_nodes", 5000}}),
      sends({"packets", "details", "-0"}, "packets.details", {{"packet_id", "-0"}, {"max_depth", 12}, {"max_nodes", 5000}}),
      sends({"packets", "details", "042"}, "packets.details", {{"packet_id", "042"}, {"max_depth", 12}, {"max_nodes", 5000}}),
      fails({"packets", "details", "-1"}, "packet-id must be an unsigned decimal integer."),
      fails({"packets", "details", ""}, "packet-id must be an unsigned decimal integer."),
      fails({"packets", "details", "+"}, "packet-id must be an unsigned decimal integer."),
      fails({"packets", "details", "4.2"}, "packet-id must be an unsigned decimal integer."),
      fails({"packets", "details", " 42"}, "packet-id must be an unsigned decimal integer."),
      fails({"packets", "details", "42 "}, "packet-id must be an unsigned decimal integer."),
      fails({"packets", "details", "0x2A"}, "packet-id must be an unsigned decimal integer."),
      fails({"packets", "details", "18446744073709551616"}, "packet-id must be an unsigned decimal integer."),
      fails({"packets", "details", "x", "--max-depth", "99"}, "packet-id must be an unsigned decimal integer."),
      fails({"packets", "details", "x", "--timeout", "0"}, "packet-id must be an unsigned decimal integer."),
      fails({"packets", "details", "42", "--timeout", "0"}, "--timeout must be between 1 and 3600 seconds."),
      fails({"packets", "details", "42", "--max-depth", "13"}, "--max-depth must be between 0 and 12."),
      fails({"packets", "details", "42", "--max-depth", "-1"}, "--max-depth must be between 0 and 12."),
      fails({"packets", "details", "42", "--max-nodes", "0"}, "--max-nodes must be between 1 and 5000."),
      fails({"packets", "details", "42", "--max-nodes", "5001"}, "--max-nodes must be between 1 and 5000."),
      fails({"packets", "details"}, "Missing expected argument '<packet-id>'."),
      sends({"packets", "bytes", "7"}, "packets.bytes",
            {{"packet_id", "7"}, {"offset", 0}, {"length", 4096}, {"encoding", "base64"}}, 30),
      sends({"packets", "bytes", "7", "--offset", "0", "--length", "65536", "--encoding", "hex", "--timeout", "5"},
            "packets.bytes", {{"packet_id", "7"}, {"offset", 0}, {"length", 65536}, {"encoding", "hex"}}, 5),
      fails({"packets", "bytes", "7", "--offset", "-1"}, "--offset cannot be negative."),
      fails({"packets", "bytes", "7", "--length", "0"}, "--length must be between 1 and 65536."),
      fails({"packets", "bytes", "7", "--length", "65537"}, "--length must be between 1 and 65536."),
      fails({"packets", "bytes", "7", "--encoding", "HEX"}, "The value 'HEX' is invalid for '--encoding <encoding>'."),
      fails({"packets", "clear"}, "packets clear requires --yes."),
      sends({"packets", "clear", "--yes"}, "packets.clear", {{"confirm", true}}),
      fails({"packets", "clear", "--yes=true"}, "'--yes' does not take a value."),
      sends({"packets", "reveal", "9", "--scope", "displayed"}, "packets.reveal",
            {{"packet_id", "9"}, {"scope", "displayed"}}),
      fails({"packets", "reveal", "nine"}, "packet-id must be an unsigned decimal integer."),
  });
}

}  // namespace
