// The devices, workspace, tabs, diff, file and settings groups through the real binary and the
// stand-in: each row is an argument vector and either the request the stand-in receives or the
// one error line printed before anything is written.

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/cli/Harness/CliTestEnvironment.hpp"

namespace fs = std::filesystem;
using netloom::standin::CliTestEnvironment;
using nlohmann::json;

namespace {

constexpr auto tabID = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
constexpr auto entryA = "9b2f4c1e-4d7a-4f1b-8c3e-2a5d6e7f8a9b";
constexpr auto entryB = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";

struct Row {
  std::vector<std::string> arguments;
  // The params the application receives, or a string "Error: ..." printed with status 2.
  json expected;
  std::string command = {};  // defaults to the first two arguments joined by a dot
  int timeout = 30;
};

std::time_t secondsOf(const std::string& date) {
  std::tm parts{};
  strptime(date.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts);
  return timegm(&parts);
}

std::string describe(const std::vector<std::string>& arguments) {
  std::string text;
  for (const auto& argument : arguments) text += " [" + argument + "]";
  return text;
}

void runRows(const std::vector<Row>& rows) {
  CliTestEnvironment env;
  ASSERT_TRUE(env.startStandin());
  std::size_t requestsSoFar = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(describe(row.arguments));
    const auto result = env.runCLI(row.arguments);
    const auto requests = env.journal("request");
    if (row.expected.is_string()) {
      EXPECT_EQ(result.status, 2);
      EXPECT_EQ(result.err.substr(0, result.err.find('\n')), row.expected.get<std::string>());
      EXPECT_TRUE(result.out.empty());
      EXPECT_EQ(requests.size(), requestsSoFar);
      continue;
    }
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_EQ(requests.size(), requestsSoFar + 1);
    requestsSoFar = requests.size();
    const auto& request = requests.back()["request"];
    const auto command = row.command.empty() ? row.arguments[0] + "." + row.arguments[1] : row.command;
    EXPECT_EQ(request["command"], command);
    EXPECT_EQ(request["params"], row.expected);
    EXPECT_EQ(secondsOf(request["expires_at"]) - secondsOf(request["created_at"]), row.timeout);
  }
}

std::vector<std::string> repeated(std::vector<std::string> head, const std::string& value, std::size_t count) {
  head.insert(head.end(), count, value);
  return head;
}

json repeatedJSON(const std::string& value, std::size_t count) { return json(std::vector<std::string>(count, value)); }

TEST(NetloomCLIRequestGroupsTest, Devices) {
  const std::string id256(256, 'a');
  const auto badID = "Error: DEVICE_ID must contain between 1 and 256 printable UTF-8 bytes.";
  runRows({
      {{"devices", "list"}, json::object()},
      {{"devices", "list", "--tab-id", tabID, "--scope", "all"}, {{"tab_id", tabID}, {"scope", "all"}}},
      {{"devices", "start", "00008030-001A"}, {{"device_id", "00008030-001A"}}, "", 60},
      {{"devices", "start", "  " + id256 + "  "}, {{"device_id", "  " + id256 + "  "}}, "", 60},
      {{"devices", "start", "emulator-5554", "--timeout", "5"}, {{"device_id", "emulator-5554"}}, "", 5},
      {{"devices", "stop", "R58M"}, {{"device_id", "R58M"}}},
      {{"devices", "start", id256 + "a"}, badID},
      {{"devices", "start", ""}, badID},
      {{"devices", "start", " \t "}, badID},
      {{"devices", "start", "ab\tcd"}, badID},
      {{"devices", "stop", "ab\ncd"}, badID},
      {{"devices", "stop", "ab\u200Bcd"}, badID},
      {{"devices", "start"}, "Error: Missing expected argument '<device-id>'."},
      {{"devices", "start", "a", "b"}, "Error: Unexpected argument 'b'."},
      {{"devices", "list", "--tab-id", "nope"}, "Error: Target IDs must be UUIDs."},
      {{"devices", "list", "--scope", "All"}, "Error: --scope must be all or displayed."},
      {{"devices", "list", "--timeout", "0"}, "Error: --timeout must be between 1 and 3600 seconds."},
      {{"devices", "list", "--timeout", "3601"}, "Error: --timeout must be between 1 and 3600 seconds."},
      {{"devices", "list", "--timeout", "010"}, json::object(), "devices.list", 10},
      {{"devices", "list", "--timeout", "0x1F"}, "Error: The value '0x1F' is invalid for '--timeout <timeout>'."},
      {{"devices", "list", "--timeout", " 42"}, "Error: The value ' 42' is invalid for '--timeout <timeout>'."},
      {{"devices", "list", "--output", "JSON"}, "Error: The value 'JSON' is invalid for '--output <output>'."},
  });
}

TEST(NetloomCLIRequestGroupsTest, WorkspaceAndTabs) {
  runRows({
      {{"workspace", "list"}, json::object()},
      {{"workspace", "list", "--tab-id", tabID}, {{"tab_id", tabID}}},
      {{"workspace", "list", "--tab-id", "6F9619FF8B86D011B42D00C04FC964FF"}, "Error: Target IDs must be UUIDs."},
      {{"tabs", "list"}, json::object()},
      {{"tabs", "create"}, {{"select", false}}},
      {{"tabs", "create", "--select"}, {{"select", true}}},
      {{"tabs", "create", "--select=true"}, "Error: '--select' does not take a value."},
      {{"tabs", "select"}, json::object()},
      {{"tabs", "select", "--tab-id", tabID}, {{"tab_id", tabID}}},
      {{"tabs", "move", "0"}, {{"index", 0}}},
      {{"tabs", "move", "010", "--tab-id", tabID}, {{"index", 10}, {"tab_id", tabID}}},
      {{"tabs", "move", "9223372036854775807"}, {{"index", 9223372036854775807LL}}},
      {{"tabs", "move", "--", "-1"}, "Error: index must be nonnegative."},
      {{"tabs", "move", "-1"}, "Error: index must be nonnegative."},
      {{"tabs", "move", "9223372036854775808"},
       "Error: The value '9223372036854775808' is invalid for '<index>'."},
      {{"tabs", "move", "0x1F"}, "Error: The value '0x1F' is invalid for '<index>'."},
      {{"tabs", "move", " 42"}, "Error: The value ' 42' is invalid for '<index>'."},
      {{"tabs", "move", "1.5"}, "Error: The value '1.5' is invalid for '<index>'."},
      {{"tabs", "move"}, "Error: Missing expected argument '<index>'."},
      {{"tabs", "close", "--yes"}, {{"confirm", true}}},
      {{"tabs", "close"}, "Error: tabs close requires --yes."},
      {{"tabs", "close", "--yes", "yes"}, "Error: Unexpected argument 'yes'."},
  });
}

TEST(NetloomCLIRequestGroupsTest, Diff) {
  const std::string largest = "18446744073709551615";
  const auto badPackets = "Error: diff add requires 1 to 500 unsigned decimal packet IDs.";
  const auto badEntries = "Error: Entry IDs must be UUIDs from diff list.";
  const auto targetsRefused = "Error: Only diff add accepts workspace, tab, or pane options.";
  const auto badRemove = "Error: diff remove accepts 1 to 500 entry IDs, or --all.";
  const std::string upperA = "9B2F4C1E-4D7A-4F1B-8C3E-2A5D6E7F8A9B";
  runRows({
      {{"diff", "list"}, json::object()},
      {{"diff", "list", "--tab-id", tabID}, targetsRefused},
      {{"diff", "open", "--scope", "all"}, targetsRefused},
      {{"diff", "open"}, json::object()},
      {{"diff", "add", "12", "+7", "0", "-0", "010"}, {{"packet_ids", {"12", "+7", "0", "-0", "010"}}}},
      {{"diff", "add", largest, "--tab-id", tabID}, {{"packet_ids", {largest}}, {"tab_id", tabID}}},
      {repeated({"diff", "add"}, "1", 500), {{"packet_ids", repeatedJSON("1", 500)}}},
      {repeated({"diff", "add"}, "1", 501), badPackets},
      {{"diff", "add", "18446744073709551616"}, badPackets},
      {{"diff", "add", "0x1F"}, badPackets},
      {{"diff", "add", "1.5"}, badPackets},
      {{"diff", "add", " 42"}, badPackets},
      {{"diff", "add", "+"}, badPackets},
      {{"diff", "add", "--", "-1"}, badPackets},
      {{"diff", "add"}, "Error: Missing expected argument '<packet-ids>'."},
      {{"diff", "add", "5", "--scope", "all"}, "Error: diff add does not accept --scope."},
      {{"diff", "add", "x", "--scope", "all"}, badPackets},
      {{"diff", "set"}, json::object()},
      {{"diff", "set", "--left", entryA, "--right", entryB, "--mode", "side-by-side", "--content", "bytes"},
       {{"left_entry_id", entryA}, {"right_entry_id", entryB}, {"display_mode", "side_by_side"}, {"content", "bytes"}}},
      {{"diff", "set", "--clear-left", "--right", upperA, "--mode", "unified", "--content", "details"},
       {{"left_entry_id", nullptr}, {"right_entry_id", upperA}, {"display_mode", "unified"}, {"content", "details"}}},
      {{"diff", "set", "--clear-left", "--clear-right"}, {{"left_entry_id", nullptr}, {"right_entry_id", nullptr}}},
      {{"diff", "set", "--left", entryA, "--clear-left"}, "Error: Choose an entry ID or clear that side."},
      {{"diff", "set", "--right", entryA, "--clear-right"}, "Error: Choose an entry ID or clear that side."},
      {{"diff", "set", "--left", entryA, "--right", upperA}, "Error: --left and --right must be different entries."},
      {{"diff", "set", "--left", "abc", "--clear-left"}, badEntries},
      {{"diff", "set", "--right", "abc"}, badEntries},
      {{"diff", "set", "--mode", "side_by_side"},
       "Error: The value 'side_by_side' is invalid for '--mode <mode>'."},
      {{"diff", "set", "--mode", "Unified"}, "Error: The value 'Unified' is invalid for '--mode <mode>'."},
      {{"diff", "set", "--content", "BYTES"}, "Error: The value 'BYTES' is invalid for '--content <content>'."},
      {{"diff", "set", "--workspace-id", tabID}, targetsRefused},
      {{"diff", "remove", entryA, upperA}, {{"entry_ids", {entryA, upperA}}}},
      {{"diff", "remove", "--all", "--yes"}, {{"all", true}, {"confirm", true}}},
      {repeated({"diff", "remove"}, entryA, 500), {{"entry_ids", repeatedJSON(entryA, 500)}}},
      {repeated({"diff", "remove"}, entryA, 501), badRemove},
      {{"diff", "remove"}, badRemove},
      {{"diff", "remove", entryA, "--all", "--yes"}, badRemove},
      {{"diff", "remove", "--all"}, "Error: diff remove --all requires --yes."},
      {{"diff", "remove", "nonsense", "--all"}, badEntries},
      {{"diff", "remove", "--all", "--yes=yes"}, "Error: '--yes' does not take a value."},
      {{"diff", "compare"}, {{"context", 3}, {"limit", 1000}}, "", 120},
      {{"diff", "compare", "--left", entryA, "--right", entryA, "--content", "details", "--context", "20", "--limit",
        "5000"},
       {{"context", 20}, {"limit", 5000}, {"left_entry_id", entryA}, {"right_entry_id", entryA}, {"content", "details"}},
       "",
       120},
      {{"diff", "compare", "--context", "0", "--limit", "1", "--timeout", "7"}, {{"context", 0}, {"limit", 1}}, "", 7},
      {{"diff", "compare", "--context", "010"}, {{"context", 10}, {"limit", 1000}}, "", 120},
      {{"diff", "compare", "--context", "21"}, "Error: --context must be between 0 and 20."},
      {{"diff", "compare", "--context=-1"}, "Error: --context must be between 0 and 20."},
      {{"diff", "compare", "--context", "-1"}, "Error: --context must be between 0 and 20."},
      {{"diff", "compare", "--context", "21", "--limit", "0"}, "Error: --context must be between 0 and 20."},
      {{"diff", "compare", "--limit", "0"}, "Error: --limit must be between 1 and 5000."},
      {{"diff", "compare", "--limit", "5001"}, "Error: --limit must be between 1 and 5000."},
      {{"diff", "compare", "--limit", "0x1F"}, "Error: The value '0x1F' is invalid for '--limit <limit>'."},
      {{"diff", "compare", "--context", " 4"}, "Error: The value ' 4' is invalid for '--context <context>'."},
      {{"diff", "compare", "--left", "abc", "--context", "99"}, badEntries},
      {{"diff", "compare", "--tab-id", tabID}, targetsRefused},
  });
}

TEST(NetloomCLIRequestGroupsTest, File) {
  const std::string cwd = fs::current_path().string();
  const std::string parent = fs::current_path().parent_path().string();
  const auto cwdPath = [&](const std::string& name) { return cwd == "/" ? "/" + name : cwd + "/" + name; };
  const auto badExtension = "Error: file import accepts only pcap, pcapng, and netloomsession files.";
  const auto badCount = "Error: file import requires between 1 and 100 paths.";
  const auto aloneSession = "Error: A netloomsession must be imported by itself.";
  runRows({
      {{"file", "import", "CAPTURE.PCAPNG"}, {{"paths", {cwdPath("CAPTURE.PCAPNG")}}, {"confirm", false}}, "", 300},
      {{"file", "import", "../x/./a.pcap", "/tmp/b.pcapng"},
       {{"paths", {(parent == "/" ? "" : parent) + "/x/a.pcap", "/tmp/b.pcapng"}}, {"confirm", false}},
       "",
       300},
      {{"file", "import", "/../../etc//./c.pcap"}, {{"paths", {"/etc/c.pcap"}}, {"confirm", false}}, "", 300},
      {{"file", "import", "/s.netloomsession", "--select", "false"},
       {{"paths", {"/s.netloomsession"}}, {"confirm", false}, {"select", false}},
       "",
       300},
      {{"file", "import", "/a.pcap", "--tab-id", tabID, "--yes", "--select", "true"},
       {{"paths", {"/a.pcap"}}, {"confirm", true}, {"select", true}, {"tab_id", tabID}},
       "",
       300},
      {repeated({"file", "import"}, "/a.pcap", 100), {{"paths", repeatedJSON("/a.pcap", 100)}, {"confirm", false}}, "",
       300},
      {repeated({"file", "import"}, "/a.pcap", 101), badCount},
      {{"file", "import", "/a.pcap", "--tab-id", tabID}, "Error: Replacing a tab requires --yes."},
      {{"file", "import", "README", "--tab-id", tabID}, "Error: Replacing a tab requires --yes."},
      {{"file", "import", "README"}, badExtension},
      {{"file", "import", "a.cap"}, badExtension},
      {{"file", "import", "dir.pcap/x"}, badExtension},
      {{"file", "import", "/d/.pcap/"}, {{"paths", {"/d/.pcap"}}, {"confirm", false}}, "", 300},
      {{"file", "import", "a.pcap", "b.txt", "s.netloomsession"}, badExtension},
      {{"file", "import", "s.netloomsession", "a.pcap"}, aloneSession},
      {{"file", "import", "s.netloomsession", "t.netloomsession"}, aloneSession},
      {{"file", "import"}, "Error: Missing expected argument '<paths>'."},
      {{"file", "import", "a.pcap", "--select", "yes"}, "Error: The value 'yes' is invalid for '--select <select>'."},
      {{"file", "import", "a.pcap", "--select", "True"}, "Error: The value 'True' is invalid for '--select <select>'."},
      {{"file", "export", "/o/out.pcap", "--format", "pcap", "--packet-id", "7"},
       {{"path", "/o/out.pcap"}, {"format", "pcap"}, {"all", false}, {"overwrite", false}, {"packet_ids", {"7"}},
        {"combination", "and"}, {"order", "recent"}, {"limit", 50}, {"offset", 0}, {"scan_limit", 50000},
        {"scan_offset", 0}},
       "file.export",
       300},
      {{"file", "export", "out.pcapng", "--format", "pcapng", "--all", "--overwrite", "--limit", "010", "--tab-id", tabID},
       {{"path", cwdPath("out.pcapng")}, {"format", "pcapng"}, {"all", true}, {"overwrite", true},
        {"combination", "and"}, {"order", "recent"}, {"limit", 10}, {"offset", 0}, {"scan_limit", 50000},
        {"scan_offset", 0}, {"tab_id", tabID}},
       "file.export",
       300},
      {{"file", "export", "out.pcapng", "--format", "pcapng"},
       "Error: file export requires --all or at least one packet selector."},
      {{"file", "export", "out.pcap", "--format", "pcap", "--all", "--protocol", "tcp"},
       "Error: file export accepts --all or packet selectors, but not both."},
      {{"file", "export", "out.pcap", "--format", "pcap", "--all", "--limit", "0"},
       "Error: --limit must be between 1 and 500."},
      {{"file", "export", "out.pcap", "--format", "pcap", "--all", "--limit", "501"},
       "Error: --limit must be between 1 and 500."},
      {{"file", "export", "out.pcap", "--format", "pcap", "--packet-id", "0x1F"},
       "Error: --packet-id must be an unsigned decimal integer."},
      {{"file", "export", "out.pcap", "--format", "PCAP", "--all"},
       "Error: The value 'PCAP' is invalid for '--format <format>'."},
      {{"file", "export", "out.pcap", "--all"}, "Error: Missing expected argument '--format <format>'."},
      {{"file", "export", "--format", "pcap", "--all"}, "Error: Missing expected argument '<path>'."},
      {{"file", "export", "out.pcap", "--format", "pcap", "--all", "--overwrite=yes"},
       "Error: '--overwrite' does not take a value."},
      {{"file", "export-session", "backup"}, {{"path", cwdPath("backup")}, {"overwrite", false}}, "file.export_session",
       300},
      {{"file", "export-session", "/x/../s.netloomsession", "--overwrite", "--scope", "displayed"},
       {{"path", "/s.netloomsession"}, {"overwrite", true}, {"scope", "displayed"}},
       "file.export_session",
       300},
      {{"file", "export-session"}, "Error: Missing expected argument '<path>'."},
  });
}

TEST(NetloomCLIRequestGroupsTest, Settings) {
  const auto targetsRefused = "Error: Settings commands do not accept workspace, tab, pane, or scope options.";
  runRows({
      {{"settings", "list"}, json::object()},
      {{"settings", "list", "--scope", "all"}, targetsRefused},
      {{"settings", "get", "theme"}, {{"key", "theme"}}},
      {{"settings", "get", ""}, {{"key", ""}}},
      {{"settings", "get", "theme", "--tab-id", tabID}, targetsRefused},
      {{"settings", "get"}, "Error: Missing expected argument '<key>'."},
      {{"settings", "set", "limit", "10"}, {{"key", "limit"}, {"value", "10"}}},
      {{"settings", "set", "flag", "true", "--timeout", "3600"}, {{"key", "flag"}, {"value", "true"}}, "", 3600},
      {{"settings", "set", "offset", "--", "-1"}, {{"key", "offset"}, {"value", "-1"}}},
      {{"settings", "set", "limit"}, "Error: Missing expected argument '<value>'."},
      {{"settings", "set", "a", "b", "c"}, "Error: Unexpected argument 'c'."},
      {{"settings", "set", "a", "b", "--pane-id", tabID}, targetsRefused},
      {{"settings", "reset", "theme"}, {{"all", false}, {"key", "theme"}}},
      {{"settings", "reset", "theme", "--yes"}, {{"all", false}, {"key", "theme"}}},
      {{"settings", "reset", "--all", "--yes"}, {{"all", true}}},
      {{"settings", "reset"}, "Error: Provide one setting key or --all."},
      {{"settings", "reset", "theme", "--all"}, "Error: Provide one setting key or --all."},
      {{"settings", "reset", "theme", "--all", "--yes"}, "Error: Provide one setting key or --all."},
      {{"settings", "reset", "--all"}, "Error: settings reset --all requires --yes."},
      {{"settings", "reset", "--all", "--workspace-id", tabID, "--yes"}, targetsRefused},
      {{"settings", "reset", "--ALL"}, "Error: Unexpected argument '--ALL'."},
  });
}

}  // namespace
