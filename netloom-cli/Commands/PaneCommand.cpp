/*
 * Registers the pane get, update and focus subcommands. Update turns each option the user gave
 * into one key of a parameter object, and options not given add no key. Clear flags send null, or
 * an empty array for quick filters. Validate rejects conflicting pairs before anything is built.
 * The structured filter JSON is parsed twice: once in validate to reject a bad shape, and again in
 * run to get the value that is sent.
 */
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "netloom-cli/Commands/NetloomCLICommandGroups.hpp"
#include "netloom-cli/Commands/NetloomCLIPacketQueryOptions.hpp"
#include "netloom-cli/Transport/NetloomCLICommandLine.hpp"
#include "netloom-cli/Transport/NetloomCLIMessages.hpp"
#include "netloom-cli/Transport/NetloomCLIRequestCommand.hpp"
#include "netloom-cli/Transport/NetloomCLITargetOptions.hpp"

namespace netloom::cli {

namespace {

// Used by get and update; focus uses the default timeout instead.
constexpr std::int64_t paneTimeout = 120;
// The text length is checked before decoding, so text over 32768 bytes is rejected without being
// parsed.
constexpr std::size_t largestStructuredFilterBytes = 32768;
// Limits only the length of the filters array; the object's other keys are not checked.
constexpr std::size_t largestStructuredFilterCount = 5;
// --mode is a free string option, so this exact-membership test in validate is what rejects other
// values.
constexpr std::array<std::string_view, 2> paneModes{"packets", "overview"};
// One message covers every shape failure, so the user is not told which check failed.
constexpr const char* structuredFilterMessage =
    "--structured-filter-json requires a JSON object with at most five filters.";

// Only the shape is checked: a nonempty object whose "filters" is an array of at most five.
std::expected<NetloomCLIValue, NetloomCLIValidationError> parseStructuredFilterJSON(const std::string& text) {
  if (text.size() > largestStructuredFilterBytes) return validationFailure(structuredFilterMessage);
  auto value = decodeNetloomCLIValue(text);
  if (!value) return validationFailure(structuredFilterMessage);
  const auto* object = value->get<NetloomCLIValue::Object>();
  // A value that decodes to something other than an object, or to an object with no keys, fails
  // here. An object that has keys but no filters key fails at the lookup below.
  if (object == nullptr || object->empty()) return validationFailure(structuredFilterMessage);
  const auto filters = object->find("filters");
  if (filters == object->end()) return validationFailure(structuredFilterMessage);
  const auto* array = filters->second.get<NetloomCLIValue::Array>();
  // An empty filters array passes; one with six entries fails.
  if (array == nullptr || array->size() > largestStructuredFilterCount) {
    return validationFailure(structuredFilterMessage);
  }
  // Returns the whole decoded object, including any keys besides filters, and this is what run
  // sends.
  return std::move(*value);
}

struct PaneGetCommand : NetloomCLIRequestCommand {
  NetloomCLICommandResult run(NetloomCLIStreams& streams) override {
    return runWithoutParamsWithTimeout(streams, NetloomCLICommand::paneGet, paneTimeout);
  }
};

struct PaneUpdateCommand : NetloomCLIRequestCommand {
  std::optional<std::string> mode;
  std::optional<std::string> sourceID;
  std::optional<std::string> displayFilter;
  std::optional<std::string> wiresharkFilter;
  std::optional<std::string> structuredFilterJSON;
  // Collects every --quick-filter, in the order given.
  std::vector<std::string> quickFilter;
  bool clearQuickFilters = false;
  std::optional<std::string> packetID;
  bool clearPacket = false;
  std::optional<std::string> endpointGroup;
  std::optional<std::string> endpointKey;
  bool clearEndpoint = false;

  void declareOptions(NetloomCLIOptions& options) override {
    options.option("--mode", "", mode);
    options.option("--source-id", "", sourceID);
    options.option("--display-filter", "", displayFilter);
    options.option("--wireshark-filter", "", wiresharkFilter);
    options.option("--structured-filter-json", "JSON object with operator and up to five filters.",
                   structuredFilterJSON);
    options.repeatedOption("--quick-filter", "Repeat to select multiple quick filters.", quickFilter);
    options.flag("--clear-quick-filters", "", clearQuickFilters);
    options.option("--packet-id", "", packetID);
    options.flag("--clear-packet", "", clearPacket);
    options.option("--endpoint-group", "", endpointGroup);
    options.option("--endpoint-key", "", endpointKey);
    options.flag("--clear-endpoint", "Clear the endpoint drill-down selection.", clearEndpoint);
  }

  NetloomCLIValidation validate() const override {
    // Absent --mode passes; a given value must be packets or overview.
    if (mode && !staticStringListContains(*mode, paneModes)) {
      return validationFailure("--mode must be packets or overview.");
    }
    if (packetID && !isUnsignedDecimalPacketID(*packetID)) {
      return validationFailure("--packet-id must be an unsigned decimal integer.");
    }
    // The format check comes first, so a malformed --packet-id given together with --clear-packet
    // reports the format error.
    if (packetID && clearPacket) return validationFailure("Choose --packet-id or --clear-packet.");
    if (!quickFilter.empty() && clearQuickFilters) {
      return validationFailure("Choose --quick-filter or --clear-quick-filters.");
    }
    // --display-filter is not part of this conflict and may be combined with either filter.
    if (wiresharkFilter && structuredFilterJSON) {
      return validationFailure("Choose --wireshark-filter or --structured-filter-json.");
    }
    // Giving only one of the two fails; giving neither passes.
    if (endpointGroup.has_value() != endpointKey.has_value()) {
      return validationFailure("Endpoint selection requires both --endpoint-group and --endpoint-key.");
    }
    // The pairing check above already ties the key to the group, so testing the group alone covers
    // both.
    if (clearEndpoint && endpointGroup) return validationFailure("Choose an endpoint or --clear-endpoint.");
    if (structuredFilterJSON) {
      // The parsed value is thrown away here; this call only rejects a bad shape early, and run
      // parses the text again.
      if (auto parsed = parseStructuredFilterJSON(*structuredFilterJSON); !parsed) {
        return std::unexpected(parsed.error());
      }
    }
    return {};
  }

  NetloomCLICommandResult run(NetloomCLIStreams& streams) override {
    NetloomCLIParams params;
    // A table of field pointers lets the five optional text options share one copy loop, each
    // under the key it is sent as.
    const std::array<std::pair<const char*, const std::optional<std::string>*>, 5> texts{{
        {"mode", &mode},
        {"source_id", &sourceID},
        {"display_filter", &displayFilter},
        {"wireshark_filter", &wiresharkFilter},
        {"packet_id", &packetID},
    }};
    for (const auto& [key, value] : texts) {
      // Presence is tested, not content, so an empty string given on the command line is still
      // sent.
      if (*value) params[key] = NetloomCLIValue::string(**value);
    }
    if (structuredFilterJSON) {
      auto parsed = parseStructuredFilterJSON(*structuredFilterJSON);
      if (!parsed) return std::unexpected(parsed.error());
      params["structured_filter"] = std::move(*parsed);
    }
    // --clear-quick-filters on its own sends an empty array, which is how clearing is expressed.
    // Validate keeps both from being given together.
    if (clearQuickFilters || !quickFilter.empty()) {
      NetloomCLIValue::Array filters;
      for (const auto& filter : quickFilter) filters.push_back(NetloomCLIValue::string(filter));
      params["quick_filters"] = NetloomCLIValue::array(std::move(filters));
    }
    // Validate forbids --packet-id with --clear-packet, so this null never overwrites a packet ID
    // set by the loop above.
    if (clearPacket) params["packet_id"] = NetloomCLIValue::null();
    // --clear-endpoint and an endpoint selection exclude each other, so at most one of the two
    // endpoint assignments runs.
    if (clearEndpoint) params["endpoint"] = NetloomCLIValue::null();
    if (endpointGroup && endpointKey) {
      params["endpoint"] = NetloomCLIValue::object(
          {{"group", NetloomCLIValue::string(*endpointGroup)}, {"key", NetloomCLIValue::string(*endpointKey)}});
    }
    return runRequest(streams, NetloomCLICommand::paneUpdate, std::move(params), paneTimeout, true);
  }
};

struct PaneFocusCommand : NetloomCLIRequestCommand {
  NetloomCLICommandResult run(NetloomCLIStreams& streams) override {
    // Sends no parameters, using the default timeout rather than the pane timeout.
    return runWithoutParamsWithTimeout(streams, NetloomCLICommand::paneFocus, netloomCLIDefaultTimeout);
  }
};

}  // namespace

void addPaneCommand(NetloomCLICommandTree& tree) {
  auto group = tree.addGroup("pane", "Read and update independent pane state.");
  group.add<PaneGetCommand>("get", "Read a pane's filters, source, selection, and view mode.");
  group.add<PaneUpdateCommand>("update", "Change the targeted pane without changing focus.");
  group.add<PaneFocusCommand>("focus", "Select the targeted tab and focus its pane without activating the app.");
}

}  // namespace netloom::cli
