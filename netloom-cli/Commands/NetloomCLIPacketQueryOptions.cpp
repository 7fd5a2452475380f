/*
 * Implements the packet query options shared by commands that select packets. Declare binds each
 * flag to a member, validate checks ranges, counts and sizes, and requestParams turns the values
 * into request parameters. Advanced filters are parsed from field:operator:value text by
 * parseFilterExpression. Address, port and client flags become filter objects of the same shape
 * through makeFilterObject, so all four count against one cap. Omitted numeric options get the
 * same defaults in validate and in requestParams.
 */
#include "netloom-cli/Commands/NetloomCLIPacketQueryOptions.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>
#include <utility>

#include "netloom-cli/Transport/NetloomCLICommandLine.hpp"

namespace netloom::cli {

namespace {

constexpr std::array<std::pair<NetloomCLIQueryMatch, std::string_view>, 2> matchNames{{
    {NetloomCLIQueryMatch::andMatch, "and"},
    {NetloomCLIQueryMatch::orMatch, "or"},
}};

constexpr std::array<std::pair<NetloomCLIQueryOrder, std::string_view>, 2> orderNames{{
    {NetloomCLIQueryOrder::recent, "recent"},
    {NetloomCLIQueryOrder::oldest, "oldest"},
}};

// Linear search of a name table; a value missing from the table yields an empty string.
template <class E, std::size_t N>
std::string nameOf(E value, const std::array<std::pair<E, std::string_view>, N>& names) {
  for (const auto& [candidate, spelling] : names) {
    if (candidate == value) return std::string(spelling);
  }
  return {};
}

// A static set built on the first call; the transparent std::less<> comparator lets contains take
// a string_view without building a std::string.
const std::set<std::string, std::less<>>& supportedFilterFields() {
  static const std::set<std::string, std::less<>> fields{
      "packet_id", "packet_number", "protocol", "domain", "source_address", "destination_address",
      "address", "source_port", "destination_port", "port", "client", "bundle_id", "direction",
      "decode_status", "info", "interface", "stream_id", "length", "tcp_flags", "truncated", "text"};
  return fields;
}

const std::set<std::string, std::less<>>& supportedFilterOperators() {
  static const std::set<std::string, std::less<>> operators{
      "equals", "not_equals", "contains", "not_contains", "starts_with", "ends_with", "greater_than",
      "greater_than_or_equal", "less_than", "less_than_or_equal", "exists"};
  return operators;
}

constexpr std::size_t largestFilterCount = 20;
constexpr std::size_t largestListCount = 100;
constexpr std::size_t largestPacketIDCount = 10000;
constexpr std::size_t largestFragmentBytes = 4096;

// True for an empty list; otherwise each value must be nonempty and at most largest bytes.
bool allSizesWithin(const std::vector<std::string>& values, std::size_t largest) {
  return std::ranges::all_of(values, [largest](const std::string& v) { return !v.empty() && v.size() <= largest; });
}

NetloomCLIValue stringArray(const std::vector<std::string>& values) {
  NetloomCLIValue::Array array;
  for (const auto& value : values) array.push_back(NetloomCLIValue::string(value));
  return NetloomCLIValue::array(std::move(array));
}

}  // namespace

bool isUnsignedDecimalPacketID(std::string_view text) {
  bool negative = false;
  // One leading sign is stripped by hand because std::from_chars does not accept a plus sign.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Rejects anything but digits after the sign, including an empty string, a second sign or
  // spaces.
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return false;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Values above the largest uint64 fail here with result_out_of_range, for example
  // 18446744073709551616.
  if (error != std::errc{} || end != text.data() + text.size()) return false;
  // A minus sign is allowed only before zero: "-0" and "-000" pass, "-1" fails, and "+7" passes.
  return !negative || value == 0;
}

void NetloomCLIPacketQueryOptions::declare(NetloomCLIOptions& options) {
  options.repeatedOption("--protocol", "Protocol name. Repeat to match any protocol.", protocols);
  options.repeatedOption("--domain", "Domain fragment. Repeat to match any domain.", domains);
  options.repeatedOption("--address", "Source or destination address fragment.", addresses);
  options.repeatedIntegerOption("--port", "Source or destination port.", ports);
  options.repeatedOption("--client", "Client application name fragment.", clients);
  options.repeatedOption("--packet-id", "Packet ID. Repeat to match any listed packet.", packetIDs);
  options.unsigned32Option("--stream-id", "TCP or UDP stream ID.", streamID);
  options.repeatedOption("--filter", "Advanced field:operator:value filter. Repeat for more filters.", filters);
  // --match and --order get the default spellings and and recent at declaration, while the integer
  // options stay empty optionals that are resolved in validate and requestParams.
  options.enumOption("--match", "How advanced filters are combined.", match, matchNames, "and");
  options.flag("--case-sensitive", "Use case-sensitive advanced text filters.", caseSensitive);
  options.enumOption("--order", "Read recent or oldest packets first.", order, orderNames, "recent");
  options.integerOption("--limit", "Maximum returned packets, from 1 through 500.", limit);
  options.integerOption("--offset", "Matched packets to skip.", offset);
  options.integerOption("--scan-limit", "Maximum packets to scan, up to 100000.", scanLimit);
  options.integerOption("--scan-offset", "Packets to skip before the bounded scan.", scanOffset);
}

NetloomCLIValidation NetloomCLIPacketQueryOptions::validate() const {
  const auto inRange = [](std::int64_t v, std::int64_t low, std::int64_t high) { return v >= low && v <= high; };
  // Each range uses the effective value: an omitted --limit is checked as 50, --offset as 0 and
  // --scan-limit as 50000.
  if (!inRange(limit.value_or(50), 1, 500)) return validationFailure("--limit must be between 1 and 500.");
  if (!inRange(offset.value_or(0), 0, 100000)) return validationFailure("--offset must be between 0 and 100000.");
  if (!inRange(scanLimit.value_or(50000), 1, 100000)) {
    return validationFailure("--scan-limit must be between 1 and 100000.");
  }
  // --scan-offset has a lower bound only.
  if (scanOffset.value_or(0) < 0) return validationFailure("--scan-offset cannot be negative.");
  // These four lists all become filter objects in requestParams, so they share one cap: 10
  // --filter plus 11 --address makes 21 and fails.
  if (filters.size() + addresses.size() + ports.size() + clients.size() > largestFilterCount) {
    return validationFailure("At most 20 advanced, address, port, and client filters are allowed.");
  }
  if (protocols.size() > largestListCount || !allSizesWithin(protocols, 256)) {
    return validationFailure("--protocol accepts at most 100 nonempty values of up to 256 UTF-8 bytes.");
  }
  // Domains are limited to 255 bytes each, one less than protocols.
  if (domains.size() > largestListCount || !allSizesWithin(domains, 255)) {
    return validationFailure("--domain accepts at most 100 nonempty values of up to 255 UTF-8 bytes.");
  }
  // Addresses and clients have no count limit of their own beyond the shared cap of 20.
  if (!allSizesWithin(addresses, largestFragmentBytes)) {
    return validationFailure("--address values must contain between 1 and 4096 UTF-8 bytes.");
  }
  if (!allSizesWithin(clients, largestFragmentBytes)) {
    return validationFailure("--client values must contain between 1 and 4096 UTF-8 bytes.");
  }
  if (packetIDs.size() > largestPacketIDCount) return validationFailure("--packet-id accepts at most 10000 values.");
  if (!std::ranges::all_of(ports, [&](std::int64_t port) { return inRange(port, 0, 65535); })) {
    return validationFailure("--port must be between 0 and 65535.");
  }
  // Packet IDs are kept as strings; this check admits the signs described in
  // isUnsignedDecimalPacketID.
  if (!std::ranges::all_of(packetIDs, [](const std::string& id) { return isUnsignedDecimalPacketID(id); })) {
    return validationFailure("--packet-id must be an unsigned decimal integer.");
  }
  // Parsing the filters here reports syntax, field and operator errors during validation; the
  // parsed result is discarded and rebuilt in requestParams.
  if (auto parsed = parsedFilters(); !parsed) return std::unexpected(parsed.error());
  return {};
}

// --match, --order, --case-sensitive and the paging and scan options do not count as selectors.
bool NetloomCLIPacketQueryOptions::hasPacketSelectors() const {
  return !protocols.empty() || !domains.empty() || !addresses.empty() || !ports.empty() || !clients.empty() ||
         !packetIDs.empty() || streamID.has_value() || !filters.empty();
}

std::expected<NetloomCLIValue::Array, NetloomCLIValidationError> NetloomCLIPacketQueryOptions::parsedFilters() const {
  NetloomCLIValue::Array parsed;
  for (const auto& expression : filters) {
    // Stops at the first bad expression and returns its error.
    auto filter = parseFilterExpression(expression, caseSensitive);
    if (!filter) return std::unexpected(filter.error());
    parsed.push_back(std::move(*filter));
  }
  return parsed;
}

NetloomCLIParamsResult NetloomCLIPacketQueryOptions::requestParams(bool withPaging) const {
  // Validates again, so invalid options never reach the returned parameters.
  if (auto valid = validate(); !valid) return std::unexpected(valid.error());
  NetloomCLIParams params;
  params["combination"] = NetloomCLIValue::string(nameOf(match, matchNames));
  params["order"] = NetloomCLIValue::string(nameOf(order, orderNames));
  params["scan_limit"] = NetloomCLIValue::integer(scanLimit.value_or(50000));
  params["scan_offset"] = NetloomCLIValue::integer(scanOffset.value_or(0));
  // limit and offset are sent only for callers that pass true; the scan bounds are always sent.
  if (withPaging) {
    params["limit"] = NetloomCLIValue::integer(limit.value_or(50));
    params["offset"] = NetloomCLIValue::integer(offset.value_or(0));
  }
  if (!protocols.empty()) params["protocols"] = stringArray(protocols);
  if (!domains.empty()) params["domains"] = stringArray(domains);
  // Packet IDs are sent as typed strings, not numbers, so "+7" stays "+7".
  if (!packetIDs.empty()) params["packet_ids"] = stringArray(packetIDs);
  if (streamID) params["stream_id"] = NetloomCLIValue::integer(*streamID);

  auto filterObjects = parsedFilters();
  if (!filterObjects) return std::unexpected(filterObjects.error());
  // Advanced filters come first, then address, port and client filters in that order. Each one
  // carries the same case_sensitive flag, even the numeric port.
  for (const auto& address : addresses) {
    filterObjects->push_back(makeFilterObject("address", "contains", NetloomCLIValue::string(address), caseSensitive));
  }
  for (const auto port : ports) {
    filterObjects->push_back(makeFilterObject("port", "equals", NetloomCLIValue::integer(port), caseSensitive));
  }
  for (const auto& client : clients) {
    filterObjects->push_back(makeFilterObject("client", "contains", NetloomCLIValue::string(client), caseSensitive));
  }
  // With no filters of any kind, the filters key is left out.
  if (!filterObjects->empty()) params["filters"] = NetloomCLIValue::array(std::move(*filterObjects));
  return params;
}

std::expected<NetloomCLIValue, NetloomCLIValidationError> parseFilterExpression(std::string_view expression,
                                                                                bool caseSensitive) {
  const auto first = expression.find(':');
  // Splits at the first two colons only, so domain:contains:a:b gives field domain, operator
  // contains and value a:b.
  const auto second = first == std::string_view::npos ? first : expression.find(':', first + 1);
  // A single colon or none fails here; "info::x" passes this step but then fails the operator
  // check with an empty operator.
  if (second == std::string_view::npos) return validationFailure("--filter must use field:operator:value syntax.");
  const auto field = expression.substr(0, first);
  const auto op = expression.substr(first + 1, second - first - 1);
  const auto value = expression.substr(second + 1);
  if (!supportedFilterFields().contains(field)) {
    return validationFailure("Unsupported filter field: " + std::string(field) + ".");
  }
  if (!supportedFilterOperators().contains(op)) {
    return validationFailure("Unsupported filter operator: " + std::string(op) + ".");
  }
  // An empty value has no lower bound here, and the value is always sent as a string, even for
  // numeric fields such as length.
  if (value.size() > largestFragmentBytes) return validationFailure("A filter value cannot exceed 4096 UTF-8 bytes.");
  return makeFilterObject(std::string(field), std::string(op), NetloomCLIValue::string(std::string(value)),
                          caseSensitive);
}

// Builds the four-key object used by both parsed and flag-built filters.
NetloomCLIValue makeFilterObject(std::string field, std::string op, NetloomCLIValue value, bool caseSensitive) {
  return NetloomCLIValue::object({{"field", NetloomCLIValue::string(std::move(field))},
                                  {"operator", NetloomCLIValue::string(std::move(op))},
                                  {"value", std::move(value)},
                                  {"case_sensitive", NetloomCLIValue::boolean(caseSensitive)}});
}

}  // namespace netloom::cli
