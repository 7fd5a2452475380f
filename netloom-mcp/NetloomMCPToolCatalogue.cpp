/*
 * Describes the tools the server offers as JSON: a table maps each tool's enum value to its wire
 * name and to whether its input accepts workspace, tab and pane targets, and small builders
 * produce JSON Schema fragments for tool inputs. makeTool combines a name, text, kind and input
 * schema into a record with annotations and the shared output schema. buildToolCatalogue joins the
 * tool groups in catalogue order, toolCatalogue keeps that list for the life of the program, and
 * findTool and toJSON serve tools/call and tools/list from it.
 */
#include "netloom-mcp/NetloomMCPToolCatalogue.hpp"

#include <array>

namespace netloom::mcp {

namespace {

using Json = nlohmann::json;

// One table row: the tool, its wire name, and whether objectSchema adds workspace_id, tab_id and
// pane_id to its input.
struct ToolNameEntry {
  NetloomMCPToolName tool;
  std::string_view raw;
  bool targets;
};

// Indexed by enum ordinal, so the rows must follow the enum's declaration order exactly and number
// kToolCount; a new tool needs its enum value, a row at the same position and a larger kToolCount.
constexpr std::array<ToolNameEntry, kToolCount> kToolNames{{
    {NetloomMCPToolName::listWorkspaces, "list_workspaces", false},
    {NetloomMCPToolName::listTabs, "list_tabs", true},
    {NetloomMCPToolName::createTab, "create_tab", true},
    {NetloomMCPToolName::selectTab, "select_tab", true},
    {NetloomMCPToolName::moveTab, "move_tab", true},
    {NetloomMCPToolName::closeTab, "close_tab", true},
    {NetloomMCPToolName::getPane, "get_pane", true},
    {NetloomMCPToolName::updatePane, "update_pane", true},
    {NetloomMCPToolName::setSplitView, "set_split_view", true},
    {NetloomMCPToolName::focusPane, "focus_pane", true},
    {NetloomMCPToolName::listSources, "list_sources", true},
    {NetloomMCPToolName::getOverviewStatistics, "get_overview_statistics", true},
    {NetloomMCPToolName::getEndpointStatistics, "get_endpoint_statistics", true},
    {NetloomMCPToolName::followStream, "follow_stream", true},
    {NetloomMCPToolName::importCapture, "import_capture", true},
    {NetloomMCPToolName::exportSession, "export_session", true},
    {NetloomMCPToolName::getDiffPool, "get_diff_pool", false},
    {NetloomMCPToolName::addDiffPackets, "add_diff_packets", true},
    {NetloomMCPToolName::updateDiffPool, "update_diff_pool", false},
    {NetloomMCPToolName::removeDiffPackets, "remove_diff_packets", false},
    {NetloomMCPToolName::compareDiffPackets, "compare_diff_packets", false},
    {NetloomMCPToolName::openDiffView, "open_diff_view", false},
    {NetloomMCPToolName::getAppStatus, "get_app_status", true},
    {NetloomMCPToolName::getCaptureOverview, "get_capture_overview", true},
    {NetloomMCPToolName::listInterfaces, "list_interfaces", true},
    {NetloomMCPToolName::listDevices, "list_devices", true},
    {NetloomMCPToolName::startDeviceCapture, "start_device_capture", true},
    {NetloomMCPToolName::stopDeviceCapture, "stop_device_capture", true},
    {NetloomMCPToolName::queryPackets, "query_packets", true},
    {NetloomMCPToolName::summarizeCapture, "summarize_capture", true},
    {NetloomMCPToolName::getPacketDetails, "get_packet_details", true},
    {NetloomMCPToolName::getPacketBytes, "get_packet_bytes", true},
    {NetloomMCPToolName::listStreamPackets, "list_stream_packets", true},
    {NetloomMCPToolName::exportPackets, "export_packets", true},
    {NetloomMCPToolName::startCapture, "start_capture", true},
    {NetloomMCPToolName::pauseCapture, "pause_capture", true},
    {NetloomMCPToolName::resumeCapture, "resume_capture", true},
    {NetloomMCPToolName::stopCapture, "stop_capture", true},
    {NetloomMCPToolName::clearPackets, "clear_packets", true},
    {NetloomMCPToolName::revealPacket, "reveal_packet", true},
    {NetloomMCPToolName::getTLSDecryption, "get_tls_decryption", false},
    {NetloomMCPToolName::updateTLSDecryption, "update_tls_decryption", false},
}};

// Looks a row up by ordinal with no search: listTabs has ordinal 1 and yields the "list_tabs" row.
const ToolNameEntry& entryFor(NetloomMCPToolName tool) {
  return kToolNames[static_cast<std::size_t>(tool)];
}

// Every target selector shares this schema, a UUID string; leaving it out means the current
// selection.
Json targetSelectorSchema() {
  return {{"type", "string"},
          {"format", "uuid"},
          {"description",
           "Stable target UUID from list_workspaces or list_tabs. Omission uses the current "
           "selection. Explicit targets preserve selection."}};
}

// Only field is required; additionalProperties false makes any other key, such as a misspelt
// operator key, fail validation.
Json packetFilterItemSchema() {
  return {
      {"type", "object"},
      {"additionalProperties", false},
      {"required", {"field"}},
      {"properties",
       {{"field",
         enumSchema({"packet_id", "packet_number", "protocol", "domain", "source_address",
                     "destination_address", "address", "source_port", "destination_port", "port",
                     "client", "bundle_id", "direction", "decode_status", "info", "interface",
                     "stream_id", "length", "tcp_flags", "truncated", "text"},
                    "Packet field to inspect.")},
        {"operator",
         enumSchema({"equals", "not_equals", "contains", "not_contains", "starts_with",
                     "ends_with", "greater_than", "greater_than_or_equal", "less_than",
                     "less_than_or_equal", "exists"},
                    "Comparison operator.")},
        {"value", {{"description", "String, number, or boolean comparison value."}}},
        {"case_sensitive",
         {{"type", "boolean"}, {"description", "Use case-sensitive string matching."}}}}},
  };
}

}  // namespace

std::string_view rawValue(NetloomMCPToolName tool) { return entryFor(tool).raw; }

// Linear, case-sensitive scan of the table; an unknown or differently cased name gives nullopt.
std::optional<NetloomMCPToolName> toolNameFromRaw(std::string_view raw) {
  for (const auto& entry : kToolNames) {
    if (entry.raw == raw) return entry.tool;
  }
  return std::nullopt;
}

bool includesTargetSelectors(NetloomMCPToolName tool) { return entryFor(tool).targets; }

// The four hints are always written, the title only when set; nlohmann::json objects keep keys
// sorted, so output order is alphabetical, not the order written here.
Json NetloomMCPTool::toJSON() const {
  Json hints = {{"destructiveHint", annotations.destructiveHint},
                {"idempotentHint", annotations.idempotentHint},
                {"openWorldHint", annotations.openWorldHint},
                {"readOnlyHint", annotations.readOnlyHint}};
  if (annotations.title) hints["title"] = *annotations.title;
  return {{"name", name},
          {"title", title},
          {"description", description},
          {"inputSchema", inputSchema},
          {"outputSchema", outputSchema},
          {"annotations", std::move(hints)}};
}

// The kind decides the hints: readOnly sets readOnlyHint and idempotentHint without an annotation
// title; action copies the title with destructiveHint false; destructiveAction copies it with
// destructiveHint true. openWorldHint always stays false.
NetloomMCPTool makeTool(NetloomMCPToolName name, std::string title, std::string description,
                        NetloomMCPToolKind kind, Json inputSchema) {
  NetloomMCPTool tool;
  tool.name = std::string(rawValue(name));
  tool.title = std::move(title);
  tool.description = std::move(description);
  tool.inputSchema = std::move(inputSchema);
  // Each tool holds its own copy of the single shared output schema, which accepts any object.
  tool.outputSchema = makeSharedOutputSchema();
  if (kind == NetloomMCPToolKind::readOnly) {
    tool.annotations.readOnlyHint = true;
    tool.annotations.idempotentHint = true;
  } else {
    tool.annotations.title = tool.title;
    tool.annotations.destructiveHint = kind == NetloomMCPToolKind::destructiveAction;
  }
  return tool;
}

// A non-object properties value is replaced by an empty object before use, and target selectors
// overwrite any caller property of the same name.
Json objectSchema(Json properties, const std::vector<std::string>& required, bool withTargets) {
  if (!properties.is_object()) properties = Json::object();
  if (withTargets) {
    for (const char* key : {"workspace_id", "tab_id", "pane_id"}) {
      properties[key] = targetSelectorSchema();
    }
  }
  Json schema = {{"type", "object"},
                 {"properties", std::move(properties)},
                 {"additionalProperties", false}};
  // An empty required list leaves the key out instead of writing an empty array.
  if (!required.empty()) schema["required"] = required;
  return schema;
}

Json toolInputSchema(NetloomMCPToolName tool, Json properties,
                     const std::vector<std::string>& required) {
  return objectSchema(std::move(properties), required, includesTargetSelectors(tool));
}

Json stringSchema(std::string description, std::optional<std::int64_t> maxLength) {
  Json schema = {{"type", "string"}, {"description", std::move(description)}};
  if (maxLength) schema["maxLength"] = *maxLength;
  return schema;
}

Json enumSchema(const std::vector<std::string>& values, std::string description) {
  return {{"type", "string"}, {"description", std::move(description)}, {"enum", values}};
}

Json stringArraySchema(std::string description, std::int64_t maxItems,
                       std::int64_t itemMaxLength) {
  return {{"type", "array"},
          {"description", std::move(description)},
          {"maxItems", maxItems},
          {"items", {{"type", "string"}, {"maxLength", itemMaxLength}}}};
}

// The minimum is always written; the maximum only when given, so integerSchema("x", 0) has no
// upper bound.
Json integerSchema(std::string description, std::int64_t minimum,
                   std::optional<std::int64_t> maximum) {
  Json schema = {{"type", "integer"}, {"description", std::move(description)},
                 {"minimum", minimum}};
  if (maximum) schema["maximum"] = *maximum;
  return schema;
}

Json booleanSchema(std::optional<std::string> description) {
  Json schema = {{"type", "boolean"}};
  if (description) schema["description"] = std::move(*description);
  return schema;
}

// Always adds target selectors, whatever the calling tool's table row says; scan_offset has a
// minimum of zero and no maximum.
Json packetSelectionSchema(bool withPaging, const std::vector<std::string>& required) {
  Json properties = {
      {"scope", enumSchema({"all", "displayed"},
                           "Read all captured packets or the targeted pane's displayed packets. "
                           "Defaults to all.")},
      {"filters",
       {{"type", "array"},
        {"maxItems", 20},
        {"description", "Packet filters combined with the combination parameter."},
        {"items", packetFilterItemSchema()}}},
      {"combination", enumSchema({"and", "or"}, "How filters are combined.")},
      {"protocols",
       stringArraySchema("Protocol names; these constraints are ANDed with filters.", 100, 256)},
      {"domains", stringArraySchema(
                      "SNI domains or domain fragments; these constraints are ANDed with filters.",
                      100, 255)},
      {"packet_ids", stringArraySchema("Packet IDs as unsigned decimal strings.", 10000, 20)},
      {"stream_id", integerSchema("TCP or UDP stream ID.", 0, 4294967295)},
      {"scan_limit", integerSchema("Maximum packets scanned, capped at 100000.", 1, 100000)},
      {"scan_offset",
       {{"type", "integer"},
        {"description",
         "Packets to skip from the selected edge before scanning. Use next_scan_offset to "
         "traverse bounded windows."},
        {"minimum", 0}}},
      {"order", enumSchema({"recent", "oldest"}, "Scan newest or oldest packets first.")},
  };
  // Paging adds offset (0 to 100000) and limit (1 to 500) over matched results, separate from the
  // scan window set by scan_offset and scan_limit.
  if (withPaging) {
    properties["offset"] = integerSchema("Matched-result offset.", 0, 100000);
    properties["limit"] = integerSchema("Maximum returned packets, capped at 500.", 1, 500);
  }
  return objectSchema(std::move(properties), required, true);
}

// Reuses the unpaged selection properties, so the export schema accepts the same filters and
// targets but no offset or limit, then adds its own keys with path as the only required one.
Json exportPacketsSchema() {
  const Json selection = packetSelectionSchema(false, {});
  Json properties = Json::object();
  // The guard keeps properties an empty object if the selection schema ever lacked a properties
  // object.
  if (selection.is_object() && selection.contains("properties") &&
      selection["properties"].is_object()) {
    properties = selection["properties"];
  }
  properties["path"] =
      stringSchema("Absolute destination path. The format extension is added when omitted.", 4096);
  properties["format"] = enumSchema({"pcap", "pcapng"}, "Capture file format.");
  properties["overwrite"] = booleanSchema("Explicitly allow replacement of an existing regular file.");
  properties["all"] = booleanSchema("Export the bounded scan window when no filters are supplied.");
  return objectSchema(std::move(properties), {"path"}, true);
}

const Json& makeSharedOutputSchema() {
  // Built once on first call and then returned by reference to every caller.
  static const Json schema = {{"type", "object"}, {"additionalProperties", true}};
  return schema;
}

// Moves each tool of the second list onto the end of the first, keeping both lists' order.
void appendTools(std::vector<NetloomMCPTool>& first, std::vector<NetloomMCPTool> second) {
  for (auto& tool : second) first.push_back(std::move(tool));
}

// Capture tools come first, then workspace tools (which already include the diff tools); this
// order is what tools/list returns.
std::vector<NetloomMCPTool> buildToolCatalogue() {
  auto tools = makeCaptureTools();
  appendTools(tools, makeWorkspaceTools());
  return tools;
}

const std::vector<NetloomMCPTool>& toolCatalogue() {
  // A function-local static, so the list is built on first use and C++ guarantees a single
  // initialisation even under concurrent first calls.
  static const std::vector<NetloomMCPTool> catalogue = buildToolCatalogue();
  return catalogue;
}

// Linear, exact-match search; the returned pointer stays valid for the program's life because the
// catalogue is static and never changed.
const NetloomMCPTool* findTool(std::string_view name) {
  for (const auto& tool : toolCatalogue()) {
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

}  // namespace netloom::mcp
