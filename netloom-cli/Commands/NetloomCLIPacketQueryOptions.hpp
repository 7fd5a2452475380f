#pragma once

// The option group that selects and pages packets, shared by the packets, stream and file
// commands, and the packet-ID rule of the whole command line.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "netloom-cli/Transport/NetloomCLIValidation.hpp"
#include "netloom-cli/Transport/NetloomCLIValue.hpp"

namespace netloom::cli {

class NetloomCLIOptions;

// An unsigned 64-bit decimal integer, optionally signed ("-" only before zero). The ID itself
// travels as typed; this only decides whether it passes.
bool isUnsignedDecimalPacketID(std::string_view text);

enum class NetloomCLIQueryMatch { andMatch, orMatch };
enum class NetloomCLIQueryOrder { recent, oldest };

using NetloomCLIParamsResult = std::expected<NetloomCLIParams, NetloomCLIValidationError>;

struct NetloomCLIPacketQueryOptions {
  std::vector<std::string> protocols;
  std::vector<std::string> domains;
  std::vector<std::string> addresses;
  std::vector<std::int64_t> ports;
  std::vector<std::string> clients;
  std::vector<std::string> packetIDs;
  std::optional<std::uint32_t> streamID;
  std::vector<std::string> filters;
  NetloomCLIQueryMatch match = NetloomCLIQueryMatch::andMatch;
  bool caseSensitive = false;
  NetloomCLIQueryOrder order = NetloomCLIQueryOrder::recent;
  std::optional<std::int64_t> limit;       // 50 when absent
  std::optional<std::int64_t> offset;      // 0 when absent
  std::optional<std::int64_t> scanLimit;   // 50000 when absent
  std::optional<std::int64_t> scanOffset;  // 0 when absent

  void declare(NetloomCLIOptions& options);
  NetloomCLIValidation validate() const;
  bool hasPacketSelectors() const;
  NetloomCLIParamsResult requestParams(bool withPaging) const;
  std::expected<NetloomCLIValue::Array, NetloomCLIValidationError> parsedFilters() const;
};

// "field:operator:value"; the value keeps any further colons.
std::expected<NetloomCLIValue, NetloomCLIValidationError> parseFilterExpression(std::string_view expression,
                                                                                bool caseSensitive);
NetloomCLIValue makeFilterObject(std::string field, std::string op, NetloomCLIValue value, bool caseSensitive);

}  // namespace netloom::cli
