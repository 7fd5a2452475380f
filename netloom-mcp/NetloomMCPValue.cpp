/*
 * Converts between nlohmann JSON and the bridge's NetloomMCPValue, and encodes and decodes the
 * bridge request and response objects. decodeValue is the strict path: it maps each JSON kind to
 * one variant alternative and fails on any other kind, and decodeMap, decodeRequest and
 * decodeResponse build on it. jsonObject and makeJSONObject go the other way, recursing through
 * arrays and objects. bridgeValue is the lenient path for MCP tool arguments: binary becomes
 * base64 text, containers recurse, and whatever decodeValue rejects becomes null rather than an
 * error.
 */
#include "netloom-mcp/NetloomMCPValue.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "Platform/Base64.hpp"

namespace netloom::mcp {

namespace {

using Json = nlohmann::json;

// The container cases of decodeValue return this single message when an element fails, so the
// inner description is dropped.
std::unexpected<NetloomMCPDecodeError> unsupported() {
  return std::unexpected(NetloomMCPDecodeError{"Unsupported MCP bridge JSON value."});
}

// Each member goes through decodeValue, and the first failure is returned with its own error.
std::expected<NetloomMCPValueMap, NetloomMCPDecodeError> decodeMap(const Json& json) {
  if (!json.is_object()) {
    return std::unexpected(NetloomMCPDecodeError{"Expected a JSON object of bridge values."});
  }
  NetloomMCPValueMap map;
  for (const auto& [key, item] : json.items()) {
    auto value = decodeValue(item);
    if (!value) return std::unexpected(value.error());
    map.emplace(key, std::move(*value));
  }
  return map;
}

// Absent and null both read as absent.
const Json* presentMember(const Json& object, const char* key) {
  // The pointer refers into object and is only valid while object lives.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

// nlohmann reads non-negative integers as number_unsigned, so those need the range check below
// before they can become int64.
std::expected<NetloomMCPValue, NetloomMCPDecodeError> decodeValue(const Json& json) {
  switch (json.type()) {
    case Json::value_t::null: return NetloomMCPValue{};
    case Json::value_t::boolean: return NetloomMCPValue{json.get<bool>()};
    case Json::value_t::number_integer: return NetloomMCPValue{json.get<std::int64_t>()};
    case Json::value_t::number_unsigned: {
      const auto u = json.get<std::uint64_t>();
      // For example, 9223372036854775807 stays an int64, while 9223372036854775808 does not fit
      // and becomes a double, which may lose exactness.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return NetloomMCPValue{static_cast<std::int64_t>(u)};
      }
      return NetloomMCPValue{static_cast<double>(u)};
    }
    case Json::value_t::number_float: return NetloomMCPValue{json.get<double>()};
    case Json::value_t::string: return NetloomMCPValue{json.get<std::string>()};
    case Json::value_t::array: {
      NetloomMCPValue::Array array;
      array.reserve(json.size());
      for (const auto& item : json) {
        auto value = decodeValue(item);
        if (!value) return unsupported();
        array.push_back(std::move(*value));
      }
      return NetloomMCPValue{std::move(array)};
    }
    case Json::value_t::object: {
      auto map = decodeMap(json);
      if (!map) return unsupported();
      return NetloomMCPValue{std::move(*map)};
    }
    // Binary and discarded values reach this case.
    default: return unsupported();
  }
}

// Null becomes JSON null, arrays are rebuilt element by element, objects go through
// makeJSONObject, and the remaining kinds convert directly.
Json NetloomMCPValue::jsonObject() const {
  return std::visit(
      [](const auto& payload) -> Json {
        using T = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<T, Null>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, Array>) {
          Json out = Json::array();
          for (const auto& item : payload) out.push_back(item.jsonObject());
          return out;
        } else if constexpr (std::is_same_v<T, Object>) {
          return makeJSONObject(payload);
        } else {
          // String, int64, double and bool all convert through the Json constructor.
          return Json(payload);
        }
      },
      storage);
}

// Each value is converted recursively, and keys keep the std::map ordering.
Json makeJSONObject(const NetloomMCPValueMap& map) {
  Json out = Json::object();
  for (const auto& [key, value] : map) out[key] = value.jsonObject();
  return out;
}

// params is written only when it is set, so an empty map still produces {}, which is different
// from leaving the key out.
Json encodeRequest(const NetloomMCPRequest& request) {
  Json out = {{"command", request.command}};
  if (request.params) out["params"] = makeJSONObject(*request.params);
  return out;
}

// command must be present and must be a string. A params that is absent or null leaves the field
// empty. Any other params must be an object of decodable values. All other keys are ignored.
std::expected<NetloomMCPRequest, NetloomMCPDecodeError> decodeRequest(const Json& json) {
  if (!json.is_object()) return std::unexpected(NetloomMCPDecodeError{"Expected a JSON object."});
  auto command = json.find("command");
  if (command == json.end()) {
    return std::unexpected(NetloomMCPDecodeError{"The key \"command\" is missing."});
  }
  if (!command->is_string()) {
    return std::unexpected(NetloomMCPDecodeError{"The key \"command\" is not a string."});
  }
  NetloomMCPRequest request{command->get<std::string>(), std::nullopt};
  if (const Json* params = presentMember(json, "params")) {
    auto map = decodeMap(*params);
    if (!map) return std::unexpected(map.error());
    request.params = std::move(*map);
  }
  return request;
}

// success is always written, while data and error appear only when they are set.
Json encodeResponse(const NetloomMCPResponse& response) {
  Json out = {{"success", response.success}};
  if (response.data) out["data"] = makeJSONObject(*response.data);
  if (response.error) out["error"] = *response.error;
  return out;
}

// success must be a boolean. data and error are optional, and null counts as absent. error must be
// a string when it is present. Unknown keys are ignored.
std::expected<NetloomMCPResponse, NetloomMCPDecodeError> decodeResponse(const Json& json) {
  if (!json.is_object()) return std::unexpected(NetloomMCPDecodeError{"Expected a JSON object."});
  auto success = json.find("success");
  if (success == json.end()) {
    return std::unexpected(NetloomMCPDecodeError{"The key \"success\" is missing."});
  }
  if (!success->is_boolean()) {
    return std::unexpected(NetloomMCPDecodeError{"The key \"success\" is not a boolean."});
  }
  NetloomMCPResponse response;
  response.success = success->get<bool>();
  if (const Json* data = presentMember(json, "data")) {
    auto map = decodeMap(*data);
    if (!map) return std::unexpected(map.error());
    response.data = std::move(*map);
  }
  if (const Json* error = presentMember(json, "error")) {
    if (!error->is_string()) {
      return std::unexpected(NetloomMCPDecodeError{"The key \"error\" is not a string."});
    }
    response.error = error->get<std::string>();
  }
  return response;
}

// Never fails: arrays and objects are rebuilt here instead of going through decodeValue, so that
// binary data nested at any depth is reached.
NetloomMCPValue bridgeValue(const Json& json) {
  switch (json.type()) {
    case Json::value_t::binary: return NetloomMCPValue{platform::base64Encoded(json.get_binary())};
    case Json::value_t::array: {
      NetloomMCPValue::Array array;
      array.reserve(json.size());
      for (const auto& item : json) array.push_back(bridgeValue(item));
      return NetloomMCPValue{std::move(array)};
    }
    case Json::value_t::object: {
      NetloomMCPValue::Object object;
      for (const auto& [key, item] : json.items()) object.emplace(key, bridgeValue(item));
      return NetloomMCPValue{std::move(object)};
    }
    default: {
      auto value = decodeValue(json);
      // Only a kind that decodeValue rejects, such as a discarded value, ends up as null here.
      return value ? std::move(*value) : NetloomMCPValue{};
    }
  }
}

// Values that bridgeValue turned into base64 come back as JSON strings, not as binary.
Json mcpValue(const NetloomMCPValue& value) { return value.jsonObject(); }

}  // namespace netloom::mcp
