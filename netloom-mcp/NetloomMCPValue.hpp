#pragma once

// The JSON values, request and reply that travel over the HTTP bridge to the application.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace netloom::mcp {

struct NetloomMCPValue {
  struct Null {
    bool operator==(const Null&) const = default;
  };
  using Array = std::vector<NetloomMCPValue>;
  using Object = std::map<std::string, NetloomMCPValue>;
  // Kinds in the bridge's order: string, int, double, bool, array, object, null.
  std::variant<std::string, std::int64_t, double, bool, Array, Object, Null> storage;

  NetloomMCPValue() : storage(Null{}) {}
  NetloomMCPValue(std::string s) : storage(std::move(s)) {}
  NetloomMCPValue(const char* s) : storage(std::string(s)) {}
  NetloomMCPValue(std::int64_t i) : storage(i) {}
  NetloomMCPValue(int i) : storage(std::int64_t{i}) {}
  NetloomMCPValue(double d) : storage(d) {}
  NetloomMCPValue(bool b) : storage(b) {}
  NetloomMCPValue(Array a) : storage(std::move(a)) {}
  NetloomMCPValue(Object o) : storage(std::move(o)) {}
  NetloomMCPValue(Null n) : storage(n) {}

  // Doubles compare by IEEE rules (NaN equals nothing); an int never equals a double.
  bool operator==(const NetloomMCPValue&) const = default;

  // JSON of the value; never throws (invalid UTF-8 is the writer's concern, see toText).
  nlohmann::json jsonObject() const;
};

using NetloomMCPValueMap = std::map<std::string, NetloomMCPValue>;

struct NetloomMCPDecodeError {
  std::string description;
};

// Reads one value: null, bool, 64-bit int, double, string, array, object, in that order.
std::expected<NetloomMCPValue, NetloomMCPDecodeError> decodeValue(const nlohmann::json& json);

struct NetloomMCPRequest {
  std::string command;
  std::optional<NetloomMCPValueMap> params;
  bool operator==(const NetloomMCPRequest&) const = default;
};

struct NetloomMCPResponse {
  bool success = false;
  std::optional<NetloomMCPValueMap> data;
  std::optional<std::string> error;
  bool operator==(const NetloomMCPResponse&) const = default;
};

// The server writes requests and reads replies; reading requests and writing replies is the
// application's half of the same JSON forms.
nlohmann::json encodeRequest(const NetloomMCPRequest& request);
std::expected<NetloomMCPRequest, NetloomMCPDecodeError> decodeRequest(const nlohmann::json& json);
nlohmann::json encodeResponse(const NetloomMCPResponse& response);
std::expected<NetloomMCPResponse, NetloomMCPDecodeError> decodeResponse(const nlohmann::json& json);

// A map of values as one JSON object.
nlohmann::json makeJSONObject(const NetloomMCPValueMap& map);

// From the MCP protocol's JSON value (tool-call arguments): binary data becomes base64 text.
NetloomMCPValue bridgeValue(const nlohmann::json& json);
// Back into the MCP protocol's JSON value, kind for kind.
nlohmann::json mcpValue(const NetloomMCPValue& value);

}  // namespace netloom::mcp
