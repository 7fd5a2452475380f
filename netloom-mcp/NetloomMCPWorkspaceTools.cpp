// Catalogue positions 21 to 36: workspaces, tabs, panes, sources, statistics, import and export;
// the diff tools follow them.
#include "netloom-mcp/NetloomMCPToolCatalogue.hpp"

namespace netloom::mcp {

namespace {

using Json = nlohmann::json;
using T = NetloomMCPToolName;
using K = NetloomMCPToolKind;

// Shared by update_pane's endpoint and get_endpoint_statistics's group, so both accept the same
// six group names.
Json endpointGroupSchema() {
  return enumSchema({"apps", "domains", "ipv4", "ipv6", "tcp", "udp"},
                    "Endpoint group. Defaults to apps.");
}

// Every filter item must give query, condition and text, and may also give id and is_enabled.
// additionalProperties false rejects any other key.
Json structuredFilterSchema() {
  Json item = {
      {"type", "object"},
      {"additionalProperties", false},
      {"required", {"query", "condition", "text"}},
      {"properties",
       {{"id", stringSchema("Optional existing filter ID.")},
        {"query",
         enumSchema({"anyText", "urlDomain", "protocol", "source", "destination", "sourcePort",
                     "destinationPort", "client", "pid", "bundleIdentifier", "streamID",
                     "direction", "tcpFlags", "tcpPayload", "decodeStatus", "interface", "length",
                     "summary", "tags"},
                    "Use anyText alone for a Wireshark expression.")},
        {"condition",
         enumSchema({"contains", "notContains", "hasPrefix", "notHasPrefix", "hasSuffix",
                     "notHasSuffix", "lessThan", "greaterThanOrEqual", "matchesRegex",
                     "notMatchesRegex"},
                    "Structured filter comparison.")},
        {"text", stringSchema("Filter text.", 4096)},
        {"is_enabled", booleanSchema()}}},
  };
  // The group requires filters, with at most five items, and takes an optional operator. No other
  // key is allowed.
  return {{"type", "object"},
          {"additionalProperties", false},
          {"required", {"filters"}},
          {"properties",
           {{"operator", enumSchema({"and", "or"}, "Filter group operator.")},
            {"filters", {{"type", "array"}, {"maxItems", 5}, {"items", std::move(item)}}}}}};
}

// None of these properties is listed as required when update_pane's schema is built, so a caller
// can send any subset of them.
Json updatePaneProperties() {
  return {
      {"mode", enumSchema({"packets", "overview"}, "Pane view mode.")},
      {"source_id", stringSchema("Exact source_id from list_sources.")},
      {"display_filter", stringSchema("Packet text filter; empty clears it.", 4096)},
      {"wireshark_filter", stringSchema("Wireshark display expression; empty clears it.", 4096)},
      {"structured_filter", structuredFilterSchema()},
      {"quick_filters",
       {{"type", "array"},
        {"maxItems", 11},
        {"items", enumSchema({"all", "tcp", "udp", "dns", "http", "tls", "websocket",
                              "clientHello", "serverHello", "errors"},
                             "Quick filter ID.")}}},
      {"packet_id",
       {{"type", {"string", "null"}},
        {"description", "Unsigned decimal packet ID; null clears selection."}}},
      {"endpoint",
       {{"type", {"object", "null"}},
        {"additionalProperties", false},
        {"required", {"group", "key"}},
        {"properties",
         {{"group", endpointGroupSchema()},
          {"key", stringSchema("Exact endpoint key from get_endpoint_statistics.")}}}}},
  };
}

// Used by both list_sources and get_endpoint_statistics, so the two tools page with the same
// parameters.
Json pagingOffset() { return integerSchema("Result offset.", 0); }
Json pagingLimit() { return integerSchema("Page size, defaults to 50.", 1, 500); }

}  // namespace

// Pushes sixteen tools in catalogue order, filling positions 21 to 36. Inserting or reordering one
// shifts every later position, including the diff tools appended at the end.
std::vector<NetloomMCPTool> makeWorkspaceTools() {
  std::vector<NetloomMCPTool> tools;
  // Like list_tabs, get_pane and focus_pane, this tool adds no properties of its own to the
  // schema.
  tools.push_back(makeTool(
      T::listWorkspaces, "List Workspaces",
      "List open workspaces and stable tab/pane IDs without loading inactive views.", K::readOnly,
      toolInputSchema(T::listWorkspaces)));
  tools.push_back(makeTool(T::listTabs, "List Tabs",
                           "List live/offline tabs, ordering, selected tab, and split pane IDs.",
                           K::readOnly, toolInputSchema(T::listTabs)));
  // select is optional because it is not in a required list.
  tools.push_back(makeTool(
      T::createTab, "Create Tab",
      "Create a live tab sharing the workspace capture. Does not select it unless select=true.",
      K::action, toolInputSchema(T::createTab, {{"select", booleanSchema()}})));
  tools.push_back(makeTool(T::selectTab, "Select Tab",
                           "Select the targeted tab without activating the app.", K::action,
                           toolInputSchema(T::selectTab)));
  // index is required; the tool description makes it zero-based.
  tools.push_back(makeTool(
      T::moveTab, "Move Tab",
      "Move the targeted tab to a zero-based index without changing selection.", K::action,
      toolInputSchema(T::moveTab, {{"index", integerSchema("Destination tab index.", 0)}}, {"index"})));
  // Marked destructive, with confirm in the required list, so a call without it does not match the
  // schema.
  tools.push_back(makeTool(
      T::closeTab, "Close Tab",
      "Close a tab with confirm=true. Closing the last tab stops its capture and closes the "
      "workspace window.",
      K::destructiveAction, toolInputSchema(T::closeTab, {{"confirm", booleanSchema()}}, {"confirm"})));
  tools.push_back(makeTool(
      T::getPane, "Get Pane",
      "Read a pane's source, filters, packet selection, view mode, and packet counts without "
      "focusing it.",
      K::readOnly, toolInputSchema(T::getPane)));
  // The schema comes entirely from updatePaneProperties, which has no required list.
  tools.push_back(makeTool(
      T::updatePane, "Update Pane",
      "Update only supplied pane fields without changing focus or capture BPF. Empty filters "
      "clear them. Completion waits for filter application. Use endpoint from a statistics row "
      "to drill down.",
      K::action, toolInputSchema(T::updatePane, updatePaneProperties())));
  // enabled is required, so a call must turn split view on or off explicitly.
  tools.push_back(makeTool(
      T::setSplitView, "Set Split View",
      "Set enabled=true or false. Supports two panes sharing one capture. Opening a second pane "
      "preserves focus.",
      K::action, toolInputSchema(T::setSplitView, {{"enabled", booleanSchema()}}, {"enabled"})));
  tools.push_back(makeTool(
      T::focusPane, "Focus Pane",
      "Select the target tab and focus the specified pane without activating the app.", K::action,
      toolInputSchema(T::focusPane)));
  // Takes only the shared paging properties.
  tools.push_back(makeTool(
      T::listSources, "List Sources",
      "List source selection IDs for apps, domains, files, and other sidebar items. No source "
      "selection is changed.",
      K::readOnly,
      toolInputSchema(T::listSources, {{"offset", pagingOffset()}, {"limit", pagingLimit()}})));
  tools.push_back(makeTool(
      T::getOverviewStatistics, "Get Overview Statistics",
      "Return full-source Overview totals, time range, protocol breakdown, top apps/destinations, "
      "and bounded timeline. Unlike get_capture_overview, this returns dashboard analysis.",
      K::readOnly, toolInputSchema(T::getOverviewStatistics)));
  // No property is required, and group, scope, sort and order each take a fixed set of names.
  tools.push_back(makeTool(
      T::getEndpointStatistics, "Get Endpoint Statistics",
      "Aggregate a complete capture or displayed pane scope without opening Statistics. Returns "
      "endpoint identifiers for drill-down. Defaults to Apps sorted by bytes descending.",
      K::readOnly,
      toolInputSchema(T::getEndpointStatistics,
            {{"group", endpointGroupSchema()},
             {"scope", enumSchema({"all", "displayed"},
                                  "Defaults to all. Displayed uses the targeted pane's source and "
                                  "filters.")},
             {"search", stringSchema("Search endpoint fields.", 4096)},
             {"sort", enumSchema({"address", "port", "protocol", "client", "domain", "packets",
                                  "bytes", "tx_packets", "tx_bytes", "rx_packets", "rx_bytes",
                                  "summary"},
                                 "Sort column.")},
             {"order", enumSchema({"asc", "desc"}, "Sort direction, defaults to desc.")},
             {"offset", pagingOffset()},
             {"limit", pagingLimit()}})));
  // packet_id is the only required property and is a string. The max_bytes upper bound, 4194304,
  // equals 4 × 1024 × 1024, the 4 MiB named in its description.
  tools.push_back(makeTool(
      T::followStream, "Follow Stream",
      "Follow the TCP or UDP stream containing a packet, including DNS. Returns bounded payload "
      "records without opening a window. When redaction is enabled, payloads are omitted and "
      "payload_redacted=true.",
      K::readOnly,
      toolInputSchema(T::followStream,
            {{"packet_id", stringSchema("Unsigned decimal packet ID.")},
             {"protocol", enumSchema({"auto", "tcp", "udp"}, "Transport protocol, defaults to auto.")},
             {"direction", enumSchema({"both", "client-to-server", "server-to-client"},
                                      "Direction, defaults to both.")},
             {"encoding",
              enumSchema({"text", "hex", "base64"}, "Payload encoding, defaults to text.")},
             {"max_bytes",
              integerSchema("Payload byte limit, defaults to 4 MiB.", 1, 4194304)},
             {"max_records", integerSchema("Record limit, defaults to 10000.", 1, 10000)}},
            {"packet_id"})));
  // paths must hold between 1 and 100 strings. select and confirm are optional in the schema,
  // although the description says confirm=true is needed when tab_id is supplied.
  tools.push_back(makeTool(
      T::importCapture, "Import Capture",
      "Import absolute pcap/pcapng paths or one netloomsession. Defaults to creating and "
      "selecting an offline tab. Supplying tab_id replaces that tab, requires confirm=true, and "
      "preserves selection by default.",
      K::destructiveAction,
      toolInputSchema(T::importCapture,
            {{"paths",
              {{"type", "array"},
               {"minItems", 1},
               {"maxItems", 100},
               {"items", {{"type", "string"}, {"description", "Absolute capture path."}}}}},
             {"select", booleanSchema()},
             {"confirm", booleanSchema()}},
            {"paths"})));
  // path is required and overwrite is optional.
  tools.push_back(makeTool(
      T::exportSession, "Export Session",
      "Export the targeted pane's source to an explicit absolute netloomsession path. Existing "
      "destinations require overwrite=true.",
      K::destructiveAction,
      toolInputSchema(T::exportSession,
            {{"path", stringSchema("Absolute destination path.")}, {"overwrite", booleanSchema()}},
            {"path"})));
  // The diff tools come after position 36.
  appendTools(tools, makeDiffTools());
  return tools;
}

}  // namespace netloom::mcp
