/*
 * Checks the tool catalogue of 42 entries. The tools/list output is compared with a golden JSON
 * file, which is rewritten instead when NETLOOM_REGENERATE_GOLDEN is set. The tests also check
 * fixed positions and name round trips, the rules every input schema and annotation set follow,
 * and exact lookup by name. They cover the schema building blocks and check that threads racing on
 * first use all get the same catalogue object.
 */
#include "netloom-mcp/NetloomMCPToolCatalogue.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "netloom-mcp/NetloomMCPToolHandlers.hpp"

namespace netloom::mcp {
namespace {

using Json = nlohmann::json;

const char* const kGolden = NETLOOM_SOURCE_DIR "/tests/netloom-mcp/golden/tools-list.json";

// Regenerate with tests/netloom-mcp/regenerate-golden.sh and review the diff.
TEST(ToolCatalogueTest, ToolsListMatchesGolden) {
  const Json listed = listToolsHandler(Json::object());
  // getenv returns non-null when the variable is set at all, so any value triggers the rewrite,
  // and the test is skipped instead of compared.
  if (std::getenv("NETLOOM_REGENERATE_GOLDEN")) {
    std::ofstream(kGolden) << listed.dump(2) << '\n';
    GTEST_SKIP() << "golden file written";
  }
  std::ifstream in(kGolden);
  ASSERT_TRUE(in) << kGolden;
  EXPECT_EQ(listed, Json::parse(in));
  EXPECT_FALSE(listed.contains("nextCursor"));
}

TEST(ToolCatalogueTest, CatalogueOrderAndNames) {
  const auto& tools = toolCatalogue();
  ASSERT_EQ(tools.size(), 42u);
  EXPECT_EQ(tools.front().name, "get_app_status");
  EXPECT_EQ(tools[6].name, "query_packets");
  EXPECT_EQ(tools[19].name, "update_tls_decryption");
  EXPECT_EQ(tools[20].name, "list_workspaces");
  EXPECT_EQ(tools[36].name, "get_diff_pool");
  EXPECT_EQ(tools.back().name, "open_diff_view");
  std::set<std::string> names;
  for (const auto& tool : tools) {
    names.insert(tool.name);
    // Each name must convert to its enum value and back to the same text.
    const auto raw = toolNameFromRaw(tool.name);
    ASSERT_TRUE(raw.has_value()) << tool.name;
    EXPECT_EQ(rawValue(*raw), tool.name);
    EXPECT_EQ(tool.outputSchema, Json::parse(R"({"type":"object","additionalProperties":true})"));
    // The selectors follow includesTargetSelectors, and nothing else adds them.
    EXPECT_EQ(tool.inputSchema["properties"].contains("workspace_id"), includesTargetSelectors(*raw))
        << tool.name;
    // Every input schema rejects properties it does not list, and a required list, when present,
    // is never empty.
    EXPECT_EQ(tool.inputSchema["additionalProperties"], false);
    if (tool.inputSchema.contains("required")) {
      EXPECT_FALSE(tool.inputSchema["required"].empty());
    }
  }
  EXPECT_EQ(names.size(), 42u);
}

TEST(ToolCatalogueTest, AnnotationScheme) {
  const std::set<std::string> destructive = {"start_device_capture", "export_packets", "start_capture",
                                             "clear_packets", "close_tab", "import_capture",
                                             "export_session", "remove_diff_packets"};
  for (const auto& tool : toolCatalogue()) {
    SCOPED_TRACE(tool.name);
    const auto& a = tool.annotations;
    EXPECT_FALSE(a.openWorldHint);
    // The destructive hint is set for exactly the eight listed tools.
    EXPECT_EQ(a.destructiveHint, destructive.count(tool.name) == 1);
    // Read-only tools must be idempotent and have no annotation title. Every other tool is not
    // idempotent and repeats its own title in the annotations.
    if (a.readOnlyHint) {
      EXPECT_TRUE(a.idempotentHint);
      EXPECT_FALSE(a.title.has_value());
    } else {
      EXPECT_FALSE(a.idempotentHint);
      EXPECT_EQ(a.title, tool.title);
    }
  }
}

TEST(ToolCatalogueTest, FindToolIsExact) {
  ASSERT_NE(findTool("query_packets"), nullptr);
  // findTool returns the address of the catalogue entry itself, index 6.
  EXPECT_EQ(findTool("query_packets"), &toolCatalogue()[6]);
  // Lookup does no case folding, trimming or prefix matching, and the empty name finds nothing.
  for (const char* near : {"Query_Packets", " query_packets", "query_packets ", "", "query"}) {
    EXPECT_EQ(findTool(near), nullptr) << near;
  }
}

TEST(ToolCatalogueTest, BuildingBlocksLeaveOutAbsentBounds) {
  EXPECT_EQ(objectSchema(Json::object(), {}, false),
            Json::parse(R"({"type":"object","properties":{},"additionalProperties":false})"));
  EXPECT_FALSE(stringSchema("d").contains("maxLength"));
  EXPECT_FALSE(integerSchema("d", 0).contains("maximum"));
  // A given selector property is replaced by the shared one.
  const Json withTargets = objectSchema({{"tab_id", {{"type", "integer"}}}}, {"tab_id"}, true);
  EXPECT_EQ(withTargets["properties"]["tab_id"]["format"], "uuid");
  EXPECT_EQ(withTargets["required"], Json::array({"tab_id"}));
  const Json selection = packetSelectionSchema(false, {});
  EXPECT_FALSE(selection["properties"].contains("offset"));
  EXPECT_EQ(selection["properties"].size(), 13u);  // ten own and three selectors
  // The export schema has 17 properties.
  EXPECT_EQ(exportPacketsSchema()["properties"].size(), 17u);
}

TEST(ToolCatalogueTest, ConcurrentFirstUseBuildsOneCatalogue) {
  // Eight threads race on the first call; equal addresses show that they all got the same
  // catalogue object.
  std::vector<const std::vector<NetloomMCPTool>*> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &toolCatalogue(); });
  for (auto& thread : threads) thread.join();
  for (auto* catalogue : seen) EXPECT_EQ(catalogue, seen[0]);
}

}  // namespace
}  // namespace netloom::mcp
