#include "netloom-mcp/NetloomMCPToolHandlers.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "netloom-mcp/NetloomMCPToolCatalogue.hpp"

namespace netloom::mcp {

namespace {

using Json = nlohmann::json;

bool allFinite(const NetloomMCPValue& value) {
  if (const auto* d = std::get_if<double>(&value.storage)) return std::isfinite(*d);
  if (const auto* a = std::get_if<NetloomMCPValue::Array>(&value.storage)) {
    for (const auto& item : *a) {
      if (!allFinite(item)) return false;
    }
  }
  if (const auto* o = std::get_if<NetloomMCPValue::Object>(&value.storage)) {
    for (const auto& [key, item] : *o) {
      if (!allFinite(item)) return false;
    }
  }
  return true;
}

}  // namespace

Json listToolsHandler(const Json&) {
  Json tools = Json::array();
  for (const auto& tool : toolCatalogue()) tools.push_back(tool.toJSON());
  return {{"tools", std::move(tools)}};
}

std::string renderBridgeData(const NetloomMCPValueMap& data) {
  for (const auto& [key, value] : data) {
    // A JSON writer cannot express NaN or infinity.
    if (!allFinite(value)) return kUnformattableResultText;
  }
  try {
    // The object keeps its keys sorted, and this writer never escapes "/".
    return makeJSONObject(data).dump(2);
  } catch (const Json::exception&) {
    return kUnformattableResultText;
  }
}

Json makeToolResult(const NetloomMCPValueMap& data) {
  Json structured = Json::object();
  for (const auto& [key, value] : data) structured[key] = mcpValue(value);
  return {{"content", Json::array({{{"type", "text"}, {"text", renderBridgeData(data)}}})},
          {"structuredContent", std::move(structured)},
          {"isError", false}};
}

Json makeToolErrorResult(std::string text) {
  return {{"content", Json::array({{{"type", "text"}, {"text", std::move(text)}}})},
          {"isError", true}};
}

Json callToolHandler(std::string_view name, const Json* arguments,
                     const NetloomMCPBridgeCaller& bridge) {
  if (findTool(name) == nullptr) return makeToolErrorResult(kUnknownToolText);
  auto data = bridge(name, arguments);
  if (!data) return makeToolErrorResult(data.error().description());
  return makeToolResult(*data);
}

}  // namespace netloom::mcp
