#pragma once

// The 42 tools that the server offers: names, input schemas, annotations, catalogue order.
// Included only by the server's own sources (it carries the JSON library).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace netloom::mcp {

// Ordinal order; the catalogue order (what tools/list returns) differs.
enum class NetloomMCPToolName {
  listWorkspaces, listTabs, createTab, selectTab, moveTab, closeTab, getPane, updatePane,
  setSplitView, focusPane, listSources, getOverviewStatistics, getEndpointStatistics,
  followStream, importCapture, exportSession, getDiffPool, addDiffPackets, updateDiffPool,
  removeDiffPackets, compareDiffPackets, openDiffView, getAppStatus, getCaptureOverview,
  listInterfaces, listDevices, startDeviceCapture, stopDeviceCapture, queryPackets,
  summarizeCapture, getPacketDetails, getPacketBytes, listStreamPackets, exportPackets,
  startCapture, pauseCapture, resumeCapture, stopCapture, clearPackets, revealPacket,
  getTLSDecryption, updateTLSDecryption,
};
inline constexpr std::size_t kToolCount = 42;

// A tool's name is its raw value. A tool call finds its tool in the catalogue by that name
// (findTool) rather than through toolNameFromRaw.
std::string_view rawValue(NetloomMCPToolName tool);
std::optional<NetloomMCPToolName> toolNameFromRaw(std::string_view raw);
bool includesTargetSelectors(NetloomMCPToolName tool);

enum class NetloomMCPToolKind { readOnly, action, destructiveAction };

struct NetloomMCPToolAnnotations {
  std::optional<std::string> title;
  bool destructiveHint = false;
  bool idempotentHint = false;
  bool openWorldHint = false;
  bool readOnlyHint = false;
};

struct NetloomMCPTool {
  std::string name;
  std::string title;
  std::string description;
  nlohmann::json inputSchema;
  nlohmann::json outputSchema;
  NetloomMCPToolAnnotations annotations;

  // The tool record as tools/list carries it.
  nlohmann::json toJSON() const;
};

NetloomMCPTool makeTool(NetloomMCPToolName name, std::string title, std::string description,
                        NetloomMCPToolKind kind, nlohmann::json inputSchema);

// Schema building blocks. A bound that is not given is left out, never written as null.
nlohmann::json objectSchema(nlohmann::json properties, const std::vector<std::string>& required,
                            bool withTargets);
nlohmann::json stringSchema(std::string description,
                            std::optional<std::int64_t> maxLength = std::nullopt);
nlohmann::json enumSchema(const std::vector<std::string>& values, std::string description);
nlohmann::json stringArraySchema(std::string description, std::int64_t maxItems,
                                 std::int64_t itemMaxLength);
nlohmann::json integerSchema(std::string description, std::int64_t minimum,
                             std::optional<std::int64_t> maximum = std::nullopt);
nlohmann::json booleanSchema(std::optional<std::string> description = std::nullopt);
// objectSchema with the tool's own target selector rule.
nlohmann::json toolInputSchema(NetloomMCPToolName tool,
                               nlohmann::json properties = nlohmann::json::object(),
                               const std::vector<std::string>& required = {});
nlohmann::json packetSelectionSchema(bool withPaging, const std::vector<std::string>& required);
nlohmann::json exportPacketsSchema();
const nlohmann::json& makeSharedOutputSchema();

// The catalogue in its three groups, in catalogue order.
std::vector<NetloomMCPTool> makeCaptureTools();    // positions 1 to 20
std::vector<NetloomMCPTool> makeWorkspaceTools();  // positions 21 to 42 (diff tools appended)
std::vector<NetloomMCPTool> makeDiffTools();       // positions 37 to 42
void appendTools(std::vector<NetloomMCPTool>& first, std::vector<NetloomMCPTool> second);
std::vector<NetloomMCPTool> buildToolCatalogue();

// Built once, on first use, safely under concurrent first use.
const std::vector<NetloomMCPTool>& toolCatalogue();
// Exact, case-sensitive name match.
const NetloomMCPTool* findTool(std::string_view name);

}  // namespace netloom::mcp
