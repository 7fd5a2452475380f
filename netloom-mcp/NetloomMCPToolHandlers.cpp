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

// Pretty text repeats its indentation on every line, so a small reply nested hundreds of levels
// deep would render to gigabytes. Counts a bound on each line (indentation, key, a number's
// widest form) and stops once `budget` is spent.
bool renderingFits(const NetloomMCPValue& value, std::size_t depth, std::size_t& budget) {
  auto spend = [&budget](std::size_t bytes) {
    if (bytes > budget) return false;
    budget -= bytes;
    return true;
  };
  constexpr std::size_t kLine = 32;  // line end, quotes, separators and a number's digits
  if (const auto* text = std::get_if<std::string>(&value.storage)) return spend(text->size());
  if (const auto* a = std::get_if<NetloomMCPValue::Array>(&value.storage)) {
    for (const auto& item : *a) {
      if (!spend(2 * (depth + 1) + kLine) || !renderingFits(item, depth + 1, budget)) return false;
    }
    return spend(2 * depth + kLine);
  }
  if (const auto* o = std::get_if<NetloomMCPValue::Object>(&value.storage)) {
    for (const auto& [key, item] : *o) {
      if (!spend(2 * (depth + 1) + kLine + key.size()) || !renderingFits(item, depth + 1, budget)) {
        return false;
      }
    }
    return spend(2 * depth + kLine);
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
  std::size_t budget = kMaxRenderedBytes;
  for (const auto& [key, value] : data) {
    // A JSON writer cannot express NaN or infinity.
    if (!allFinite(value)) return kUnformattableResultText;
    if (!renderingFits(value, 1, budget)) return kUnformattableResultText;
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
