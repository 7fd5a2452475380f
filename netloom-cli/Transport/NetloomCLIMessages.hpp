#pragma once

// The request that netloom-cli writes, the response that the application writes back, and
// their JSON forms (snake_case keys).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "netloom-cli/Transport/NetloomCLICommand.hpp"
#include "netloom-cli/Transport/NetloomCLIDate.hpp"
#include "netloom-cli/Transport/NetloomCLIValue.hpp"

namespace netloom::cli {

struct NetloomCLIRequest {
  std::int64_t schemaVersion = 1;
  std::string requestID;
  NetloomCLICommand command = NetloomCLICommand::appStatus;
  NetloomCLIParams params;
  NetloomCLIDate createdAt;
  NetloomCLIDate expiresAt;
  bool operator==(const NetloomCLIRequest&) const = default;
};

struct NetloomCLIErrorPayload {
  std::string code;
  std::string message;
  bool operator==(const NetloomCLIErrorPayload&) const = default;
};

struct NetloomCLIResponse {
  std::int64_t schemaVersion = 1;
  std::string requestID;
  bool ok = false;
  NetloomCLICommand command = NetloomCLICommand::appStatus;
  std::optional<NetloomCLIParams> data;
  std::optional<NetloomCLIErrorPayload> error;
  bool operator==(const NetloomCLIResponse&) const = default;
};

// Why a JSON text did not read as the record; the text is for diagnostics only.
struct NetloomCLIDecodeError {
  std::string description;
};

// One JSON value, not wrapped in an object.
std::string encodeNetloomCLIValue(const NetloomCLIValue& value);
std::expected<NetloomCLIValue, NetloomCLIDecodeError> decodeNetloomCLIValue(std::string_view json);

// Request files: compact, dates as whole-second UTC text.
std::string encodeNetloomCLIRequest(const NetloomCLIRequest& request);
std::expected<NetloomCLIRequest, NetloomCLIDecodeError> decodeNetloomCLIRequest(std::string_view json);

// Absent data and error are left out entirely.
std::string encodeNetloomCLIResponse(const NetloomCLIResponse& response);
std::expected<NetloomCLIResponse, NetloomCLIDecodeError> decodeNetloomCLIResponse(std::string_view json);

}  // namespace netloom::cli
