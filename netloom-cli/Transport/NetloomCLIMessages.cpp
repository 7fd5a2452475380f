/*
 * Converts requests, responses and free JSON values between the in-memory records and JSON text
 * with nlohmann::json. Every decode goes through parseNetloomCLIJSON, which rejects over-deep
 * nesting with a cheap scan before the library parses anything. The decoder then walks the tree
 * with small helpers that turn each missing or mistyped key into a NetloomCLIDecodeError and stop
 * at the first one. Encoding builds a json tree through netloomCLIValueToJSON and
 * netloomCLIParamsToJSON. Requests are written with ordered_json so keys keep their insertion
 * order, while responses use plain json, whose object keys dump sorted.
 */
#include "netloom-cli/Transport/NetloomCLIMessages.hpp"

#include <limits>

#include "netloom-cli/Transport/NetloomCLIJSON.hpp"

namespace netloom::cli {

using nlohmann::json;

namespace {

// Returned directly from functions whose result is any std::expected with NetloomCLIDecodeError as
// the error, so each helper can fail in one line.
std::unexpected<NetloomCLIDecodeError> failure(std::string description) {
  return std::unexpected(NetloomCLIDecodeError{std::move(description)});
}

// Reports the deepest bracket level outside string literals and does not check that brackets
// balance, which is left to the parser. A backslash inside a string skips the next character, so
// an escaped quote does not end the string. Example: {"a":[1,{"b":"]"}]} gives 3, and the ] inside
// the string is ignored.
int nestingDepth(std::string_view text) {
  int depth = 0;
  int deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// Recursive, and the first element that fails aborts the whole conversion and returns that error
// unchanged.
std::expected<NetloomCLIValue, NetloomCLIDecodeError> valueFromJSON(const json& j) {
  switch (j.type()) {
    case json::value_t::null: return NetloomCLIValue::null();
    case json::value_t::boolean: return NetloomCLIValue::boolean(j.get<bool>());
    case json::value_t::number_integer: return NetloomCLIValue::integer(j.get<std::int64_t>());
    case json::value_t::number_unsigned: {
      const auto value = j.get<std::uint64_t>();
      // 9223372036854775807 stays an integer, while 9223372036854775808 becomes a double and can
      // lose precision, for example 2^64-1 reads as about 1.8446744073709552e19.
      if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return NetloomCLIValue::integer(static_cast<std::int64_t>(value));
      }
      return NetloomCLIValue::number(static_cast<double>(value));
    }
    case json::value_t::number_float: return NetloomCLIValue::number(j.get<double>());
    case json::value_t::string: return NetloomCLIValue::string(j.get<std::string>());
    case json::value_t::array: {
      NetloomCLIValue::Array values;
      values.reserve(j.size());
      for (const auto& element : j) {
        auto value = valueFromJSON(element);
        if (!value) return value;
        values.push_back(std::move(*value));
      }
      return NetloomCLIValue::array(std::move(values));
    }
    case json::value_t::object: {
      NetloomCLIValue::Object members;
      for (const auto& [key, element] : j.items()) {
        auto value = valueFromJSON(element);
        if (!value) return value;
        // The library has already collapsed duplicate keys while parsing, so insert_or_assign
        // never meets a repeat here.
        members.insert_or_assign(key, std::move(*value));
      }
      return NetloomCLIValue::object(std::move(members));
    }
    // Reached for the library's remaining kinds, such as binary or discarded values, which have no
    // NetloomCLIValue form.
    default: break;
  }
  return failure("Unsupported CLI JSON value.");
}

// The object check comes first so that valueFromJSON is known to build the Object alternative that
// is taken out at the end.
std::expected<NetloomCLIParams, NetloomCLIDecodeError> paramsFromJSON(const json& j, const char* key) {
  if (!j.is_object()) return failure(std::string("\"") + key + "\" is not an object.");
  auto value = valueFromJSON(j);
  if (!value) return std::unexpected(value.error());
  return *value->get<NetloomCLIValue::Object>();
}

// Returns nullptr only when the key is absent; a key present with a JSON null yields a pointer to
// that null.
const json* member(const json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Reads a key that must be present with `read`.
template <class Read>
auto required(const json& object, const char* key, Read read) -> decltype(read(object)) {
  // Separates an absent key, which gets the "Missing key" message, from a present key of the wrong
  // type, whose message comes from read.
  const json* found = member(object, key);
  if (found == nullptr) return failure(std::string("Missing key \"") + key + "\".");
  return read(*found);
}

// A JSON number that is a whole signed 64-bit integer; booleans and fractions are not.
std::expected<std::int64_t, NetloomCLIDecodeError> int64FromJSON(const json& j, const char* key) {
  // The library's is_number_integer is true for unsigned numbers too, so this branch takes only
  // the signed ones. Fractions such as 1.0 and booleans match neither branch and fail.
  if (j.is_number_integer() && !j.is_number_unsigned()) return j.get<std::int64_t>();
  if (j.is_number_unsigned() &&
      j.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(j.get<std::uint64_t>());
  }
  return failure(std::string("\"") + key + "\" is not a 64-bit integer.");
}

std::expected<std::string, NetloomCLIDecodeError> stringFromJSON(const json& j, const char* key) {
  if (!j.is_string()) return failure(std::string("\"") + key + "\" is not a string.");
  return j.get<std::string>();
}

std::expected<NetloomCLICommand, NetloomCLIDecodeError> commandFromJSON(const json& j) {
  if (!j.is_string()) return failure("\"command\" is not a string.");
  // get_ref reads the string in place, without copying it, before the name lookup.
  if (auto command = netloomCLICommandFromName(j.get_ref<const std::string&>())) return *command;
  return failure("Unknown command name.");
}

// A non-string value and a string that does not parse share one message.
std::expected<NetloomCLIDate, NetloomCLIDecodeError> dateFromJSON(const json& j, const char* key) {
  if (j.is_string()) {
    if (auto date = parseNetloomCLIDate(j.get_ref<const std::string&>())) return *date;
  }
  return failure(std::string("\"") + key + "\" is not an internet date-time in whole seconds.");
}

// Checks code before message, so a value missing both reports code; any extra keys are ignored.
std::expected<NetloomCLIErrorPayload, NetloomCLIDecodeError> errorFromJSON(const json& j) {
  if (!j.is_object()) return failure("\"error\" is not an object.");
  auto code = required(j, "code", [](const json& v) { return stringFromJSON(v, "code"); });
  if (!code) return std::unexpected(code.error());
  auto message =
      required(j, "message", [](const json& v) { return stringFromJSON(v, "message"); });
  if (!message) return std::unexpected(message.error());
  return NetloomCLIErrorPayload{std::move(*code), std::move(*message)};
}

}  // namespace

nlohmann::json netloomCLIValueToJSON(const NetloomCLIValue& value) {
  return std::visit(
      [](const auto& payload) -> json {
        using T = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<T, NetloomCLIValue::Null>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, NetloomCLIValue::Array>) {
          json array = json::array();
          for (const auto& element : payload) array.push_back(netloomCLIValueToJSON(element));
          return array;
        } else if constexpr (std::is_same_v<T, NetloomCLIValue::Object>) {
          return netloomCLIParamsToJSON(payload);
        } else {
          // Covers the remaining scalar alternatives, which the json constructor takes as they
          // are.
          return json(payload);
        }
      },
      value.storage());
}

nlohmann::json netloomCLIParamsToJSON(const NetloomCLIParams& params) {
  json object = json::object();
  for (const auto& [key, value] : params) object[key] = netloomCLIValueToJSON(value);
  return object;
}

// Data and error are each written only when set, so a response may carry both or neither. Because
// plain json keeps keys sorted, the dumped order is alphabetical, not the order written here.
nlohmann::json netloomCLIResponseToJSON(const NetloomCLIResponse& response) {
  json object = {
      {"schema_version", response.schemaVersion},
      {"request_id", response.requestID},
      {"ok", response.ok},
      {"command", std::string(netloomCLICommandName(response.command))},
  };
  if (response.data) object["data"] = netloomCLIParamsToJSON(*response.data);
  if (response.error) {
    object["error"] = {{"code", response.error->code}, {"message", response.error->message}};
  }
  return object;
}

std::expected<nlohmann::json, NetloomCLIDecodeError> parseNetloomCLIJSON(std::string_view text) {
  // The scan runs before parsing so that too-deep text never reaches the library's recursive
  // parser. A depth equal to largestNetloomCLINesting is still accepted.
  if (nestingDepth(text) > largestNetloomCLINesting) return failure("The JSON is nested too deeply.");
  // With exceptions disabled, the library returns a discarded value instead of throwing on
  // malformed text.
  json parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return failure("The text is not valid JSON.");
  return parsed;
}

std::string dumpNetloomCLIJSON(const nlohmann::json& j, bool pretty) {
  // An indent of -1 gives compact output and 2 gives pretty output. With ensure_ascii off,
  // non-ASCII text stays as UTF-8, and invalid UTF-8 is replaced with U+FFFD instead of throwing.
  return j.dump(pretty ? 2 : -1, ' ', false, json::error_handler_t::replace);
}

std::string encodeNetloomCLIValue(const NetloomCLIValue& value) {
  return dumpNetloomCLIJSON(netloomCLIValueToJSON(value), false);
}

std::expected<NetloomCLIValue, NetloomCLIDecodeError> decodeNetloomCLIValue(std::string_view text) {
  auto parsed = parseNetloomCLIJSON(text);
  if (!parsed) return std::unexpected(parsed.error());
  return valueFromJSON(*parsed);
}

std::string encodeNetloomCLIRequest(const NetloomCLIRequest& request) {
  // Field order, for whoever reads the file; readers must not rely on it.
  nlohmann::ordered_json object;
  object["schema_version"] = request.schemaVersion;
  object["request_id"] = request.requestID;
  object["command"] = std::string(netloomCLICommandName(request.command));
  // The params come from plain json and so keep their sorted key order inside the ordered outer
  // object.
  object["params"] = netloomCLIParamsToJSON(request.params);
  object["created_at"] = formatNetloomCLIDate(request.createdAt);
  object["expires_at"] = formatNetloomCLIDate(request.expiresAt);
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Keys are checked in a fixed order and the first missing or bad one is the error reported. Keys
// not read here are ignored.
std::expected<NetloomCLIRequest, NetloomCLIDecodeError> decodeNetloomCLIRequest(std::string_view text) {
  auto parsed = parseNetloomCLIJSON(text);
  if (!parsed) return std::unexpected(parsed.error());
  const json& j = *parsed;
  if (!j.is_object()) return failure("The request is not a JSON object.");
  NetloomCLIRequest request;
  auto schema = required(j, "schema_version", [](const json& v) { return int64FromJSON(v, "schema_version"); });
  if (!schema) return std::unexpected(schema.error());
  auto id = required(j, "request_id", [](const json& v) { return stringFromJSON(v, "request_id"); });
  if (!id) return std::unexpected(id.error());
  auto command = required(j, "command", [](const json& v) { return commandFromJSON(v); });
  if (!command) return std::unexpected(command.error());
  auto params = required(j, "params", [](const json& v) { return paramsFromJSON(v, "params"); });
  if (!params) return std::unexpected(params.error());
  auto created = required(j, "created_at", [](const json& v) { return dateFromJSON(v, "created_at"); });
  if (!created) return std::unexpected(created.error());
  auto expires = required(j, "expires_at", [](const json& v) { return dateFromJSON(v, "expires_at"); });
  if (!expires) return std::unexpected(expires.error());
  // The aggregate initializer follows the struct's field order: schema, id, command, params,
  // created, expires.
  return NetloomCLIRequest{*schema, std::move(*id), *command, std::move(*params), *created, *expires};
}

std::string encodeNetloomCLIResponse(const NetloomCLIResponse& response) {
  return dumpNetloomCLIJSON(netloomCLIResponseToJSON(response), false);
}

// Schema, id, ok and command are required. Data and error are optional, and a JSON null counts as
// absent for both. Nothing checks that ok agrees with whether data or error is present.
std::expected<NetloomCLIResponse, NetloomCLIDecodeError> decodeNetloomCLIResponse(std::string_view text) {
  auto parsed = parseNetloomCLIJSON(text);
  if (!parsed) return std::unexpected(parsed.error());
  const json& j = *parsed;
  if (!j.is_object()) return failure("The response is not a JSON object.");
  NetloomCLIResponse response;
  auto schema = required(j, "schema_version", [](const json& v) { return int64FromJSON(v, "schema_version"); });
  if (!schema) return std::unexpected(schema.error());
  auto id = required(j, "request_id", [](const json& v) { return stringFromJSON(v, "request_id"); });
  if (!id) return std::unexpected(id.error());
  auto ok = required(j, "ok", [](const json& v) -> std::expected<bool, NetloomCLIDecodeError> {
    if (!v.is_boolean()) return failure("\"ok\" is not a boolean.");
    return v.get<bool>();
  });
  if (!ok) return std::unexpected(ok.error());
  auto command = required(j, "command", [](const json& v) { return commandFromJSON(v); });
  if (!command) return std::unexpected(command.error());
  response.schemaVersion = *schema;
  response.requestID = std::move(*id);
  response.ok = *ok;
  response.command = *command;
  if (const json* data = member(j, "data"); data != nullptr && !data->is_null()) {
    auto params = paramsFromJSON(*data, "data");
    if (!params) return std::unexpected(params.error());
    response.data = std::move(*params);
  }
  if (const json* error = member(j, "error"); error != nullptr && !error->is_null()) {
    auto payload = errorFromJSON(*error);
    if (!payload) return std::unexpected(payload.error());
    response.error = std::move(*payload);
  }
  return response;
}

}  // namespace netloom::cli
