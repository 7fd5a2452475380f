// Catalogue positions 37 to 42: the app-wide Diff pool.
#include "netloom-mcp/NetloomMCPToolCatalogue.hpp"

namespace netloom::mcp {

namespace {

using Json = nlohmann::json;
using T = NetloomMCPToolName;
using K = NetloomMCPToolKind;

// Accepts an entry_id string or JSON null. This matches the tool text, where null clears a side
// and an omitted field keeps it.
Json nullableEntry() {
  return {{"type", {"string", "null"}},
          {"description", "entry_id to place on this side; null clears the side."}};
}

// Shared by update_diff_pool and compare_diff_packets, so both accept the same two content values.
Json contentSchema() {
  return enumSchema({"details", "bytes"}, "Compare decoded packet details or captured bytes.");
}

}  // namespace

// Builds the six Diff tools in the order they are pushed. Each input schema comes from
// toolInputSchema keyed by the tool's name, with any extra properties passed alongside;
// add_diff_packets is the only one here that passes a required list.
std::vector<NetloomMCPTool> makeDiffTools() {
  std::vector<NetloomMCPTool> tools;
  tools.push_back(makeTool(
      T::getDiffPool, "Get Diff Pool",
      "List the app-wide Diff pool shared with the Diff window: packet snapshots with their "
      "entry_id, Left/Right side and load status, plus the display mode, content, and remaining "
      "capacity.",
      K::readOnly, toolInputSchema(T::getDiffPool)));
  // packet_ids is the only property this file marks as required.
  tools.push_back(makeTool(
      T::addDiffPackets, "Add Diff Packets",
      "Snapshot packets from the targeted tab's capture into the Diff pool without opening the "
      "Diff window. Returns entry_ids in request order. In an empty pool the first two packets "
      "become Left and Right; later additions keep the current sides. Add from another tab to "
      "compare across captures.",
      K::action,
      toolInputSchema(T::addDiffPackets,
            {{"packet_ids", stringArraySchema("Packet IDs as unsigned decimal strings.", 500, 20)}},
            {"packet_ids"})));
  tools.push_back(makeTool(
      T::updateDiffPool, "Update Diff Pool",
      "Change what the Diff window compares. Omitted fields are preserved. Each side holds one "
      "item, so assigning an item to a side moves it there.",
      K::action,
      toolInputSchema(T::updateDiffPool,
            {{"left_entry_id", nullableEntry()},
             {"right_entry_id", nullableEntry()},
             {"display_mode",
              enumSchema({"side_by_side", "unified"},
                         "Packet Details layout. Packet Bytes always uses two panes.")},
             {"content", contentSchema()}})));
  // The only tool in this file marked destructiveAction. all and confirm are independent booleans
  // in the schema, so pairing them as the tool text describes is left to whatever handles the
  // call.
  tools.push_back(makeTool(
      T::removeDiffPackets, "Remove Diff Packets",
      "Remove snapshots from the Diff pool by entry_ids, or every item with all=true and "
      "confirm=true. Captured packets are not affected.",
      K::destructiveAction,
      toolInputSchema(T::removeDiffPackets,
            {{"entry_ids", stringArraySchema("entry_id values to remove.", 500, 36)},
             {"all", booleanSchema()},
             {"confirm", booleanSchema()}})));
  // Takes the same side names as update_diff_pool, but here they are plain strings with no null
  // option. By the tool text, omitting a side falls back to the pool's current Left or Right.
  tools.push_back(makeTool(
      T::compareDiffPackets, "Compare Diff Packets",
      "Compare two Diff pool items without changing the Diff window. Omitted sides and content "
      "use the pool's current Left, Right, and content. details returns a unified line diff of "
      "decoded fields, scrubbed when redaction is enabled. bytes returns differing byte ranges "
      "with hex previews and is blocked while redaction is enabled.",
      K::readOnly,
      toolInputSchema(T::compareDiffPackets,
            {{"left_entry_id",
              stringSchema("entry_id from get_diff_pool or add_diff_packets.", 36)},
             {"right_entry_id",
              stringSchema("entry_id from get_diff_pool or add_diff_packets.", 36)},
             {"content", contentSchema()},
             {"context",
              integerSchema("Unchanged lines around each details change, defaults to 3.", 0, 20)},
             {"limit", integerSchema("Maximum returned diff lines or byte changes, defaults to 1000.",
                                     1, 5000)}})));
  // Passes no properties of its own, only what toolInputSchema supplies for the name.
  tools.push_back(makeTool(T::openDiffView, "Open Diff View",
                           "Show the Diff window for the user without activating Netloom.",
                           K::action, toolInputSchema(T::openDiffView)));
  return tools;
}

}  // namespace netloom::mcp
