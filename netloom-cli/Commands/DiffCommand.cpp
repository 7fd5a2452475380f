/*
 * Registers the diff group, whose subcommands edit and query a pool of entries named by UUID text.
 * Each command declares options, rejects bad combinations in validate, and in run copies only the
 * given values into request parameters. List and open share a parameterless template. Add takes
 * decimal packet IDs, set picks sides and display settings, remove deletes by ID or everything,
 * and compare asks for a diff under a longer timeout.
 */
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/AsciiText.hpp"
#include "Platform/Uuid.hpp"
#include "netloom-cli/Commands/NetloomCLICommandGroups.hpp"
#include "netloom-cli/Commands/NetloomCLIPacketQueryOptions.hpp"
#include "netloom-cli/Transport/NetloomCLICommandLine.hpp"
#include "netloom-cli/Transport/NetloomCLIRequestCommand.hpp"

namespace netloom::cli {

namespace {

// Shared cap for packet IDs in add and for entry IDs in remove.
constexpr std::size_t largestIDCount = 500;
constexpr std::int64_t compareTimeout = 120;

enum class DiffDisplayModeOption { sideBySide, unified };
enum class DiffContentOption { details, bytes };

// These are the spellings accepted on the command line, and they differ from the values sent:
// side-by-side is sent as side_by_side.
constexpr std::array<std::pair<DiffDisplayModeOption, std::string_view>, 2> displayModeNames{{
    {DiffDisplayModeOption::sideBySide, "side-by-side"},
    {DiffDisplayModeOption::unified, "unified"},
}};
constexpr std::array<std::pair<DiffContentOption, std::string_view>, 2> contentNames{{
    {DiffContentOption::details, "details"},
    {DiffContentOption::bytes, "bytes"},
}};

// Maps to the request spelling; any value other than sideBySide becomes unified.
std::string displayModeParam(DiffDisplayModeOption mode) {
  return mode == DiffDisplayModeOption::sideBySide ? "side_by_side" : "unified";
}

std::string contentParam(DiffContentOption content) {
  return content == DiffContentOption::details ? "details" : "bytes";
}

// An empty list passes, so a caller that needs at least one ID must check the count itself.
NetloomCLIValidation validateEntryIDs(const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    if (!netloom::platform::isCanonicalUuidText(id)) return validationFailure("Entry IDs must be UUIDs from diff list.");
  }
  return {};
}

// The entry IDs of --left and --right that were given, left first.
std::vector<std::string> givenSides(const std::optional<std::string>& left, const std::optional<std::string>& right) {
  std::vector<std::string> given;
  if (left) given.push_back(*left);
  if (right) given.push_back(*right);
  return given;
}

// Each text is sent unchanged as a string element, so packet IDs stay as typed, including a
// leading plus sign.
NetloomCLIValue stringArray(const std::vector<std::string>& texts) {
  std::vector<NetloomCLIValue> values;
  values.reserve(texts.size());
  for (const auto& text : texts) values.push_back(NetloomCLIValue::string(text));
  return NetloomCLIValue::array(std::move(values));
}

// Parameterless subcommand whose request is chosen by the template argument; list and open are its
// two uses here.
template <NetloomCLICommand command>
struct DiffCommandWithoutParams : NetloomCLIRequestCommand {
  NetloomCLICommandResult run(NetloomCLIStreams& streams) override {
    return runWithoutParams(streams, command, true);
  }
};

struct DiffAddCommand : NetloomCLIRequestCommand {
  std::vector<std::string> packetIDs;

  void declareOptions(NetloomCLIOptions& options) override {
    options.requiredRepeatedPositional("packet-ids", "Packet IDs from the targeted capture.", packetIDs);
  }

  NetloomCLIValidation validate() const override {
    if (packetIDs.empty() || packetIDs.size() > largestIDCount ||
        !std::ranges::all_of(packetIDs, isUnsignedDecimalPacketID)) {
      return validationFailure("diff add requires 1 to 500 unsigned decimal packet IDs.");
    }
    // A scope given in the global target options is refused for add.
    if (global.target.scope) return validationFailure("diff add does not accept --scope.");
    return {};
  }

  NetloomCLICommandResult run(NetloomCLIStreams& streams) override {
    NetloomCLIParams params;
    params["packet_ids"] = stringArray(packetIDs);
    return runRequest(streams, NetloomCLICommand::diffAdd, std::move(params), netloomCLIDefaultTimeout, true);
  }
};

// Every field is optional, so a run with no options passes validation and sends empty parameters.
struct DiffSetCommand : NetloomCLIRequestCommand {
  std::optional<std::string> left;
  std::optional<std::string> right;
  bool clearLeft = false;
  bool clearRight = false;
  std::optional<DiffDisplayModeOption> mode;
  std::optional<DiffContentOption> content;

  void declareOptions(NetloomCLIOptions& options) override {
    options.option("--left", "Entry ID to place on the Left.", left);
    options.option("--right", "Entry ID to place on the Right.", right);
    options.flag("--clear-left", "", clearLeft);
    options.flag("--clear-right", "", clearRight);
    options.optionalEnumOption("--mode", "side-by-side or unified.", mode, displayModeNames);
    options.optionalEnumOption("--content", "details or bytes.", content, contentNames);
  }

  NetloomCLIValidation validate() const override {
    // UUID text is checked first, so a malformed ID is reported even when the sides also conflict.
    if (auto valid = validateEntryIDs(givenSides(left, right)); !valid) return valid;
    if ((left && clearLeft) || (right && clearRight)) return validationFailure("Choose an entry ID or clear that side.");
    // The IDs are compared after ASCII lower-casing, so the same UUID typed in upper and in lower
    // case counts as one entry.
    if (left && right && netloom::platform::asciiLowercased(*left) == netloom::platform::asciiLowercased(*right)) {
      return validationFailure("--left and --right must be different entries.");
    }
    return {};
  }

  NetloomCLICommandResult run(NetloomCLIStreams& streams) override {
    NetloomCLIParams params;
    if (left) params["left_entry_id"] = NetloomCLIValue::string(*left);
    // A clear flag writes an explicit null under that side's key; validate keeps this from meeting
    // a given ID for the same side.
    if (clearLeft) params["left_entry_id"] = NetloomCLIValue::null();
    if (right) params["right_entry_id"] = NetloomCLIValue::string(*right);
    if (clearRight) params["right_entry_id"] = NetloomCLIValue::null();
    if (mode) params["display_mode"] = NetloomCLIValue::string(displayModeParam(*mode));
    if (content) params["content"] = NetloomCLIValue::string(contentParam(*content));
    return runRequest(streams, NetloomCLICommand::diffSet, std::move(params), netloomCLIDefaultTimeout, true);
  }
};

// Removing everything takes two separate switches, --all and --yes.
struct DiffRemoveCommand : NetloomCLIRequestCommand {
  std::vector<std::string> entryIDs;
  bool all = false;
  bool yes = false;

  void declareOptions(NetloomCLIOptions& options) override {
    options.repeatedPositional("entry-ids", "Entry IDs from diff list.", entryIDs);
    options.flag("--all", "Remove every item.", all);
    options.flag("--yes", "Confirm removal of every item.", yes);
  }

  NetloomCLIValidation validate() const override {
    if (auto valid = validateEntryIDs(entryIDs); !valid) return valid;
    // The equality fails both when nothing is chosen and when IDs are mixed with --all. No IDs and
    // no --all gives true == true, and two IDs with --all gives false == false.
    if (entryIDs.empty() == !all || entryIDs.size() > largestIDCount) {
      return validationFailure("diff remove accepts 1 to 500 entry IDs, or --all.");
    }
    if (all && !yes) return validationFailure("diff remove --all requires --yes.");
    return {};
  }

  NetloomCLICommandResult run(NetloomCLIStreams& streams) override {
    NetloomCLIParams params;
    if (all) {
      params["all"] = NetloomCLIValue::boolean(true);
      // Validate has already required --yes together with --all, so confirm is true here.
      params["confirm"] = NetloomCLIValue::boolean(yes);
    } else {
      params["entry_ids"] = stringArray(entryIDs);
    }
    return runRequest(streams, NetloomCLICommand::diffRemove, std::move(params), netloomCLIDefaultTimeout, true);
  }
};

// Either side may be omitted; only the IDs that were given are validated and sent.
struct DiffCompareCommand : NetloomCLIRequestCommand {
  std::optional<std::string> left;
  std::optional<std::string> right;
  std::optional<DiffContentOption> content;
  std::optional<std::int64_t> context;
  std::optional<std::int64_t> limit;

  // These defaults serve both the range checks and the request, so compare always sends context
  // and limit, even when they are omitted.
  static constexpr std::int64_t defaultContext = 3;
  static constexpr std::int64_t defaultLimit = 1000;

  void declareOptions(NetloomCLIOptions& options) override {
    options.option("--left", "Left entry ID. Defaults to the pool's Left item.", left);
    options.option("--right", "Right entry ID. Defaults to the pool's Right item.", right);
    options.optionalEnumOption("--content", "details or bytes. Defaults to the Diff window's setting.", content,
                               contentNames);
    options.integerOption("--context", "Unchanged lines around each detail change. (default: 3)", context);
    options.integerOption("--limit", "Maximum diff lines or byte changes. (default: 1000)", limit);
  }

  NetloomCLIValidation validate() const override {
    if (auto valid = validateEntryIDs(givenSides(left, right)); !valid) return valid;
    const auto contextLines = context.value_or(defaultContext);
    // Ranges are checked on the effective value: an omitted --context is checked as 3, and
    // --context 21 fails.
    if (contextLines < 0 || contextLines > 20) return validationFailure("--context must be between 0 and 20.");
    const auto lineLimit = limit.value_or(defaultLimit);
    if (lineLimit < 1 || lineLimit > 5000) return validationFailure("--limit must be between 1 and 5000.");
    return {};
  }

  NetloomCLICommandResult run(NetloomCLIStreams& streams) override {
    NetloomCLIParams params;
    params["context"] = NetloomCLIValue::integer(context.value_or(defaultContext));
    params["limit"] = NetloomCLIValue::integer(limit.value_or(defaultLimit));
    // An omitted side leaves its key out of the request.
    if (left) params["left_entry_id"] = NetloomCLIValue::string(*left);
    if (right) params["right_entry_id"] = NetloomCLIValue::string(*right);
    if (content) params["content"] = NetloomCLIValue::string(contentParam(*content));
    // Uses compareTimeout of 120 instead of the shared default.
    return runRequest(streams, NetloomCLICommand::diffCompare, std::move(params), compareTimeout, true);
  }
};

}  // namespace

void addDiffCommand(NetloomCLICommandTree& tree) {
  auto group = tree.addGroup("diff", "Compare packets through the Diff pool.");
  group.add<DiffCommandWithoutParams<NetloomCLICommand::diffList>>("list",
                                                                  "List Diff pool items, their sides, and the pool limit.");
  group.add<DiffAddCommand>("add", "Snapshot packets from the targeted tab into the Diff pool.");
  group.add<DiffSetCommand>("set", "Choose the Left and Right items and how the Diff window compares them.");
  group.add<DiffRemoveCommand>("remove", "Remove items from the Diff pool. Captured packets are not affected.");
  group.add<DiffCompareCommand>("compare", "Compare two Diff pool items without changing the Diff window.");
  group.add<DiffCommandWithoutParams<NetloomCLICommand::diffOpen>>("open", "Show the Diff window without activating Netloom.");
}

}  // namespace netloom::cli
