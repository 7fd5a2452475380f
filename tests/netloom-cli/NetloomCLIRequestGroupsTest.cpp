// The devices, workspace, tabs, diff, file and settings groups through the real binary and the
// stand-in: each row is an argument vector and either the request the stand-in receives or the
// one error line printed before anything is written.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/netloom-cli/CommandTable.hpp"
#include "tests/support/cli/Harness/CliTestEnvironment.hpp"

namespace fs = std::filesystem;
using netloom::standin::CommandRow;
using netloom::standin::fails;
using netloom::standin::runCommandTable;
using netloom::standin::sends;
using nlohmann::json;

namespace {

// Uppercase hyphenated UUID used wherever a tab, pane or workspace ID is needed; it is sent
// unchanged.
constexpr auto tabID = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
// Two different lowercase UUIDs used as diff entry IDs.
constexpr auto entryA = "9b2f4c1e-4d7a-4f1b-8c3e-2a5d6e7f8a9b";
constexpr auto entryB = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";

// One case: the argument vector, the expected params or error message, the command name the
// request must carry, and the timeout in seconds the request must show.
struct Row {
  std::vector<std::string> arguments;
  // The params the application receives, or the message of the one error printed with status 2.
  json expected;
  std::string command = {};  // defaults to the first two arguments joined by a dot
  // 30 unless the command has a longer default (devices start 60, diff compare 120, file commands
  // 300) or --timeout overrides it.
  long timeout = 30;
};

// A string expectation becomes a fails row. Anything else, including an empty object, becomes a
// sends row. runCommandTable then runs the whole table.
void runRows(const std::vector<Row>& rows) {
  std::vector<CommandRow> table;
  for (const auto& row : rows) {
    if (row.expected.is_string()) {
      table.push_back(fails(row.arguments, row.expected.get<std::string>()));
    } else {
      // For example, tabs create becomes tabs.create. Rows such as file export-session must name
      // the command, because it goes out as file.export_session.
      const auto command = row.command.empty() ? row.arguments[0] + "." + row.arguments[1] : row.command;
      table.push_back(sends(row.arguments, command, row.expected, row.timeout));
    }
  }
  runCommandTable(table);
}

// head is a by-value copy extended with count copies of value. repeated({"diff", "add"}, "1", 500)
// gives 502 arguments.
std::vector<std::string> repeated(std::vector<std::string> head, const std::string& value, std::size_t count) {
  head.insert(head.end(), count, value);
  return head;
}

// JSON array of count copies of value, mirroring the arguments added by repeated.
json repeatedJSON(const std::string& value, std::size_t count) { return json(std::vector<std::string>(count, value)); }

TEST(NetloomCLIRequestGroupsTest, Devices) {
  // 256 bytes is the longest device ID accepted; one more byte is refused.
  const std::string id256(256, 'a');
  const auto badID = "DEVICE_ID must contain between 1 and 256 printable UTF-8 bytes.";
  // Device IDs are checked after trimming but sent as typed, so 256 a's padded with two spaces
  // each side (260 bytes) pass and keep their spaces. Empty or blank input fails, as does a tab,
  // newline or zero width space inside the ID. --timeout accepts plain decimal only: 010 means 10,
  // but hex, a leading space, 0 and 3601 are refused. --scope and --output values are
  // case-sensitive.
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
      {{"devices", "start"}, "Missing expected argument '<device-id>'."},
      {{"devices", "start", "a", "b"}, "Unexpected argument 'b'."},
      {{"devices", "list", "--tab-id", "nope"}, "Target IDs must be UUIDs."},
      {{"devices", "list", "--scope", "All"}, "--scope must be all or displayed."},
      {{"devices", "list", "--timeout", "0"}, "--timeout must be between 1 and 3600 seconds."},
      {{"devices", "list", "--timeout", "3601"}, "--timeout must be between 1 and 3600 seconds."},
      {{"devices", "list", "--timeout", "010"}, json::object(), "devices.list", 10},
      {{"devices", "list", "--timeout", "0x1F"}, "The value '0x1F' is invalid for '--timeout <timeout>'."},
      {{"devices", "list", "--timeout", " 42"}, "The value ' 42' is invalid for '--timeout <timeout>'."},
      {{"devices", "list", "--output", "JSON"}, "The value 'JSON' is invalid for '--output <output>'."},
  });
}

TEST(NetloomCLIRequestGroupsTest, WorkspaceAndTabs) {
  // Tab IDs must be hyphenated UUIDs. tabs create always sends select, false unless --select, and
  // flags reject =value. tabs move parses a signed 64-bit decimal: 010 is 10 and the largest value
  // passes, while one above it, hex, a leading space or 1.5 give a parse error. -1, with or
  // without --, parses and then fails the nonnegative check. tabs close needs --yes and sends
  // confirm true.
  runRows({
      {{"workspace", "list"}, json::object()},
      {{"workspace", "list", "--tab-id", tabID}, {{"tab_id", tabID}}},
      {{"workspace", "list", "--tab-id", "6F9619FF8B86D011B42D00C04FC964FF"}, "Target IDs must be UUIDs."},
      {{"tabs", "list"}, json::object()},
      {{"tabs", "create"}, {{"select", false}}},
      {{"tabs", "create", "--select"}, {{"select", true}}},
      {{"tabs", "create", "--select=true"}, "'--select' does not take a value."},
      {{"tabs", "select"}, json::object()},
      {{"tabs", "select", "--tab-id", tabID}, {{"tab_id", tabID}}},
      {{"tabs", "move", "0"}, {{"index", 0}}},
      {{"tabs", "move", "010", "--tab-id", tabID}, {{"index", 10}, {"tab_id", tabID}}},
      {{"tabs", "move", "9223372036854775807"}, {{"index", 9223372036854775807LL}}},
      {{"tabs", "move", "--", "-1"}, "index must be nonnegative."},
      {{"tabs", "move", "-1"}, "index must be nonnegative."},
      {{"tabs", "move", "9223372036854775808"},
       "The value '9223372036854775808' is invalid for '<index>'."},
      {{"tabs", "move", "0x1F"}, "The value '0x1F' is invalid for '<index>'."},
      {{"tabs", "move", " 42"}, "The value ' 42' is invalid for '<index>'."},
      {{"tabs", "move", "1.5"}, "The value '1.5' is invalid for '<index>'."},
      {{"tabs", "move"}, "Missing expected argument '<index>'."},
      {{"tabs", "close", "--yes"}, {{"confirm", true}}},
      {{"tabs", "close"}, "tabs close requires --yes."},
      {{"tabs", "close", "--yes", "yes"}, "Unexpected argument 'yes'."},
  });
}

TEST(NetloomCLIRequestGroupsTest, Diff) {
  // The largest unsigned 64-bit value is accepted as a packet ID; 18446744073709551616, one above
  // it, is refused.
  const std::string largest = "18446744073709551615";
  // Packet IDs go out as the strings typed, so +7, -0 and 010 keep their form. Hex, fractions, a
  // leading space, a bare + and -1 are refused, as are 0 or more than 500 IDs.
  const auto badPackets = "diff add requires 1 to 500 unsigned decimal packet IDs.";
  const auto badEntries = "Entry IDs must be UUIDs from diff list.";
  // Every diff subcommand other than add refuses workspace, tab, pane and scope options with this
  // one message, and add refuses --scope separately.
  const auto targetsRefused = "Only diff add accepts workspace, tab, or pane options.";
  // remove takes 1 to 500 IDs or --all alone. IDs mixed with --all, or nothing at all, get this
  // message.
  const auto badRemove = "diff remove accepts 1 to 500 entry IDs, or --all.";
  // entryA in capitals: remove sends both spellings as given, but set treats them as the same
  // entry and refuses them as left and right.
  const std::string upperA = "9B2F4C1E-4D7A-4F1B-8C3E-2A5D6E7F8A9B";
  // The order of checks shows in the rows: a bad packet ID beats --scope, a bad entry ID beats the
  // clear conflict and the context range, and --context is reported before --limit. diff set sends
  // null for a cleared side and maps side-by-side to side_by_side. --mode and --content are
  // case-sensitive. compare defaults to context 3 and limit 1000, and ranges run 0 to 20 and 1 to
  // 5000.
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
      {{"diff", "add"}, "Missing expected argument '<packet-ids>'."},
      {{"diff", "add", "5", "--scope", "all"}, "diff add does not accept --scope."},
      {{"diff", "add", "x", "--scope", "all"}, badPackets},
      {{"diff", "set"}, json::object()},
      {{"diff", "set", "--left", entryA, "--right", entryB, "--mode", "side-by-side", "--content", "bytes"},
       {{"left_entry_id", entryA}, {"right_entry_id", entryB}, {"display_mode", "side_by_side"}, {"content", "bytes"}}},
      {{"diff", "set", "--clear-left", "--right", upperA, "--mode", "unified", "--content", "details"},
       {{"left_entry_id", nullptr}, {"right_entry_id", upperA}, {"display_mode", "unified"}, {"content", "details"}}},
      {{"diff", "set", "--clear-left", "--clear-right"}, {{"left_entry_id", nullptr}, {"right_entry_id", nullptr}}},
      {{"diff", "set", "--left", entryA, "--clear-left"}, "Choose an entry ID or clear that side."},
      {{"diff", "set", "--right", entryA, "--clear-right"}, "Choose an entry ID or clear that side."},
      {{"diff", "set", "--left", entryA, "--right", upperA}, "--left and --right must be different entries."},
      {{"diff", "set", "--left", "abc", "--clear-left"}, badEntries},
      {{"diff", "set", "--right", "abc"}, badEntries},
      {{"diff", "set", "--mode", "side_by_side"},
       "The value 'side_by_side' is invalid for '--mode <mode>'."},
      {{"diff", "set", "--mode", "Unified"}, "The value 'Unified' is invalid for '--mode <mode>'."},
      {{"diff", "set", "--content", "BYTES"}, "The value 'BYTES' is invalid for '--content <content>'."},
      {{"diff", "set", "--workspace-id", tabID}, targetsRefused},
      {{"diff", "remove", entryA, upperA}, {{"entry_ids", {entryA, upperA}}}},
      {{"diff", "remove", "--all", "--yes"}, {{"all", true}, {"confirm", true}}},
      {repeated({"diff", "remove"}, entryA, 500), {{"entry_ids", repeatedJSON(entryA, 500)}}},
      {repeated({"diff", "remove"}, entryA, 501), badRemove},
      {{"diff", "remove"}, badRemove},
      {{"diff", "remove", entryA, "--all", "--yes"}, badRemove},
      {{"diff", "remove", "--all"}, "diff remove --all requires --yes."},
      {{"diff", "remove", "nonsense", "--all"}, badEntries},
      {{"diff", "remove", "--all", "--yes=yes"}, "'--yes' does not take a value."},
      {{"diff", "compare"}, {{"context", 3}, {"limit", 1000}}, "", 120},
      {{"diff", "compare", "--left", entryA, "--right", entryA, "--content", "details", "--context", "20", "--limit",
        "5000"},
       {{"context", 20}, {"limit", 5000}, {"left_entry_id", entryA}, {"right_entry_id", entryA}, {"content", "details"}},
       "",
       120},
      {{"diff", "compare", "--context", "0", "--limit", "1", "--timeout", "7"}, {{"context", 0}, {"limit", 1}}, "", 7},
      {{"diff", "compare", "--context", "010"}, {{"context", 10}, {"limit", 1000}}, "", 120},
      {{"diff", "compare", "--context", "21"}, "--context must be between 0 and 20."},
      {{"diff", "compare", "--context=-1"}, "--context must be between 0 and 20."},
      {{"diff", "compare", "--context", "-1"}, "--context must be between 0 and 20."},
      {{"diff", "compare", "--context", "21", "--limit", "0"}, "--context must be between 0 and 20."},
      {{"diff", "compare", "--limit", "0"}, "--limit must be between 1 and 5000."},
      {{"diff", "compare", "--limit", "5001"}, "--limit must be between 1 and 5000."},
      {{"diff", "compare", "--limit", "0x1F"}, "The value '0x1F' is invalid for '--limit <limit>'."},
      {{"diff", "compare", "--context", " 4"}, "The value ' 4' is invalid for '--context <context>'."},
      {{"diff", "compare", "--left", "abc", "--context", "99"}, badEntries},
      {{"diff", "compare", "--tab-id", tabID}, targetsRefused},
  });
}

TEST(NetloomCLIRequestGroupsTest, File) {
  const std::string cwd = fs::current_path().string();
  const std::string parent = fs::current_path().parent_path().string();
  // Expected absolute form of a relative name: the name is joined to the current directory without
  // a double slash when that directory is the root.
  const auto cwdPath = [&](const std::string& name) { return cwd == "/" ? "/" + name : cwd + "/" + name; };
  const auto badExtension = "file import accepts only pcap, pcapng, and netloomsession files.";
  // Import paths are made absolute and normalised lexically: . and .. segments vanish, repeated
  // slashes collapse, .. above the root stays at the root and a trailing slash is dropped. The
  // extension check ignores case (CAPTURE.PCAPNG passes) and reads the last component, so
  // dir.pcap/x fails while /d/.pcap/ passes.
  const auto badCount = "file import requires between 1 and 100 paths.";
  // A netloomsession must be the only path, at most 100 paths are allowed and confirm is always
  // sent. --tab-id without --yes is refused before the extension is checked, as the README row
  // shows.
  const auto aloneSession = "A netloomsession must be imported by itself.";
  // file export needs --all or at least one packet selector, never both. It sends the full packet
  // query with defaults: combination and, order recent, limit 50, offset 0, scan limit 50000, scan
  // offset 0. Its --limit runs 1 to 500 and --format is case-sensitive. export-session sends
  // overwrite false unless --overwrite is given.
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
      {{"file", "import", "/a.pcap", "--tab-id", tabID}, "Replacing a tab requires --yes."},
      {{"file", "import", "README", "--tab-id", tabID}, "Replacing a tab requires --yes."},
      {{"file", "import", "README"}, badExtension},
      {{"file", "import", "a.cap"}, badExtension},
      {{"file", "import", "dir.pcap/x"}, badExtension},
      {{"file", "import", "/d/.pcap/"}, {{"paths", {"/d/.pcap"}}, {"confirm", false}}, "", 300},
      {{"file", "import", "a.pcap", "b.txt", "s.netloomsession"}, badExtension},
      {{"file", "import", "s.netloomsession", "a.pcap"}, aloneSession},
      {{"file", "import", "s.netloomsession", "t.netloomsession"}, aloneSession},
      {{"file", "import"}, "Missing expected argument '<paths>'."},
      {{"file", "import", "a.pcap", "--select", "yes"}, "The value 'yes' is invalid for '--select <select>'."},
      {{"file", "import", "a.pcap", "--select", "True"}, "The value 'True' is invalid for '--select <select>'."},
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
       "file export requires --all or at least one packet selector."},
      {{"file", "export", "out.pcap", "--format", "pcap", "--all", "--protocol", "tcp"},
       "file export accepts --all or packet selectors, but not both."},
      {{"file", "export", "out.pcap", "--format", "pcap", "--all", "--limit", "0"},
       "--limit must be between 1 and 500."},
      {{"file", "export", "out.pcap", "--format", "pcap", "--all", "--limit", "501"},
       "--limit must be between 1 and 500."},
      {{"file", "export", "out.pcap", "--format", "pcap", "--packet-id", "0x1F"},
       "--packet-id must be an unsigned decimal integer."},
      {{"file", "export", "out.pcap", "--format", "PCAP", "--all"},
       "The value 'PCAP' is invalid for '--format <format>'."},
      {{"file", "export", "out.pcap", "--all"}, "Missing expected argument '--format <format>'."},
      {{"file", "export", "--format", "pcap", "--all"}, "Missing expected argument '<path>'."},
      {{"file", "export", "out.pcap", "--format", "pcap", "--all", "--overwrite=yes"},
       "'--overwrite' does not take a value."},
      {{"file", "export-session", "backup"}, {{"path", cwdPath("backup")}, {"overwrite", false}}, "file.export_session",
       300},
      {{"file", "export-session", "/x/../s.netloomsession", "--overwrite", "--scope", "displayed"},
       {{"path", "/s.netloomsession"}, {"overwrite", true}, {"scope", "displayed"}},
       "file.export_session",
       300},
      {{"file", "export-session"}, "Missing expected argument '<path>'."},
  });
}

// Without a readable current directory a relative path has no meaning: it is refused, never
// rooted at "/". Absolute paths still go out.
TEST(NetloomCLIRequestGroupsTest, FileRefusesRelativePathsWithoutACurrentDirectory) {
  // The CLI runs from a directory that no longer exists, so reading the current directory fails.
  netloom::standin::CliTestEnvironment env;
  ASSERT_TRUE(env.startStandin());
  const auto gone = env.root() / "gone";
  // The shell enters a folder, removes it, then runs the CLI there.
  const std::string script = "cd '" + gone.string() + "' && rmdir '" + gone.string() + "' && exec \"$0\" \"$@\"";
  const auto refusal = [](const std::string& path) {
    return "Error: The relative path " + path + " cannot be resolved because the current directory cannot be read.\n";
  };
  struct Case {
    std::vector<std::string> arguments;
    std::string error;  // empty: the request goes out
  };
  // Relative paths in export, import and export-session are refused with status 2, while an
  // absolute export path still goes out. In import, the absolute /a.pcap before b.pcapng does not
  // help: the relative path is named in the error.
  const Case cases[] = {
      {{"file", "export", "out.pcap", "--format", "pcap", "--all", "--overwrite"}, refusal("out.pcap")},
      {{"file", "import", "/a.pcap", "b.pcapng"}, refusal("b.pcapng")},
      {{"file", "export-session", "./backup"}, refusal("./backup")},
      {{"file", "export", "/o/out.pcap", "--format", "pcap", "--all"}, ""},
  };
  for (const auto& c : cases) {
    // Labels failures with the subcommand and its next argument, for example "export out.pcap".
    SCOPED_TRACE(c.arguments[1] + " " + c.arguments[2]);
    // Each run's shell removes gone, so it is recreated before every case.
    fs::create_directory(gone);
    std::vector<std::string> arguments = {"-c", script, NETLOOM_CLI_EXECUTABLE};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    // Comparing the journal length before and after shows whether exactly one request was sent, or
    // none.
    const auto before = env.journal("request").size();
    // The 60 s limit covers the whole shell process, including the CLI it execs.
    const auto result = netloom::standin::runProcess("/bin/sh", arguments, env.environment(), std::chrono::seconds(60));
    if (c.error.empty()) {
      EXPECT_EQ(result.status, 0) << result.err;
      ASSERT_EQ(env.journal("request").size(), before + 1);
      // The absolute path must reach the application unchanged.
      EXPECT_EQ(env.journal("request").back()["request"]["params"]["path"], "/o/out.pcap");
    } else {
      EXPECT_EQ(result.status, 2);
      EXPECT_TRUE(result.err.starts_with(c.error)) << result.err;
      EXPECT_EQ(env.journal("request").size(), before) << "nothing may be sent";
    }
  }
}

TEST(NetloomCLIRequestGroupsTest, Settings) {
  const auto targetsRefused = "Settings commands do not accept workspace, tab, pane, or scope options.";
  // Settings commands refuse any target or scope option. get sends even an empty key. set sends
  // key and value as strings, with -- letting -1 through as a value. reset needs exactly one of a
  // key or --all, and --all needs --yes. A key reset sends all false and accepts --yes without
  // sending it. --ALL is an unexpected argument, so option names are case-sensitive. 3600 is
  // accepted as a timeout.
  runRows({
      {{"settings", "list"}, json::object()},
      {{"settings", "list", "--scope", "all"}, targetsRefused},
      {{"settings", "get", "theme"}, {{"key", "theme"}}},
      {{"settings", "get", ""}, {{"key", ""}}},
      {{"settings", "get", "theme", "--tab-id", tabID}, targetsRefused},
      {{"settings", "get"}, "Missing expected argument '<key>'."},
      {{"settings", "set", "limit", "10"}, {{"key", "limit"}, {"value", "10"}}},
      {{"settings", "set", "flag", "true", "--timeout", "3600"}, {{"key", "flag"}, {"value", "true"}}, "", 3600},
      {{"settings", "set", "offset", "--", "-1"}, {{"key", "offset"}, {"value", "-1"}}},
      {{"settings", "set", "limit"}, "Missing expected argument '<value>'."},
      {{"settings", "set", "a", "b", "c"}, "Unexpected argument 'c'."},
      {{"settings", "set", "a", "b", "--pane-id", tabID}, targetsRefused},
      {{"settings", "reset", "theme"}, {{"all", false}, {"key", "theme"}}},
      {{"settings", "reset", "theme", "--yes"}, {{"all", false}, {"key", "theme"}}},
      {{"settings", "reset", "--all", "--yes"}, {{"all", true}}},
      {{"settings", "reset"}, "Provide one setting key or --all."},
      {{"settings", "reset", "theme", "--all"}, "Provide one setting key or --all."},
      {{"settings", "reset", "theme", "--all", "--yes"}, "Provide one setting key or --all."},
      {{"settings", "reset", "--all"}, "settings reset --all requires --yes."},
      {{"settings", "reset", "--all", "--workspace-id", tabID, "--yes"}, targetsRefused},
      {{"settings", "reset", "--ALL"}, "Unexpected argument '--ALL'."},
  });
}

}  // namespace
