/*
 * Registers the settings subcommands list, get, set and reset. List sends no parameters, while get
 * and set pass their positional strings on unchanged. Only reset checks anything locally: it needs
 * exactly one of a key or --all, and --all also needs --yes. No command converts or checks a
 * setting's value type.
 */
#include <optional>
#include <string>

#include "netloom-cli/Commands/NetloomCLICommandGroups.hpp"
#include "netloom-cli/Transport/NetloomCLICommandLine.hpp"
#include "netloom-cli/Transport/NetloomCLIRequestCommand.hpp"

namespace netloom::cli {

namespace {

// Keys and values pass through as strings; the application alone knows the settings.
struct SettingsListCommand : NetloomCLIRequestCommand {
  NetloomCLICommandResult run(NetloomCLIStreams& streams) override {
    return runWithoutParamsWithTimeout(streams, NetloomCLICommand::settingsList, netloomCLIDefaultTimeout);
  }
};

struct SettingsGetCommand : NetloomCLIRequestCommand {
  std::string key;

  // No local check is made, so an empty key is still sent.
  void declareOptions(NetloomCLIOptions& options) override { options.positional("key", "", key); }

  NetloomCLICommandResult run(NetloomCLIStreams& streams) override {
    NetloomCLIParams params;
    params["key"] = NetloomCLIValue::string(key);
    return runRequest(streams, NetloomCLICommand::settingsGet, std::move(params), netloomCLIDefaultTimeout, true);
  }
};

struct SettingsSetCommand : NetloomCLIRequestCommand {
  std::string key;
  // Kept as text even when it looks like a number or a boolean.
  std::string value;

  void declareOptions(NetloomCLIOptions& options) override {
    options.positional("key", "", key);
    options.positional("value", "", value);
  }

  NetloomCLICommandResult run(NetloomCLIStreams& streams) override {
    NetloomCLIParams params;
    params["key"] = NetloomCLIValue::string(key);
    params["value"] = NetloomCLIValue::string(value);
    return runRequest(streams, NetloomCLICommand::settingsSet, std::move(params), netloomCLIDefaultTimeout, true);
  }
};

struct SettingsResetCommand : NetloomCLIRequestCommand {
  std::optional<std::string> key;
  bool all = false;
  bool yes = false;

  void declareOptions(NetloomCLIOptions& options) override {
    // Optional, so reset --all can be given without a key.
    options.optionalPositional("key", "", key);
    options.flag("--all", "Reset every supported setting.", all);
    options.flag("--yes", "Confirm resetting all supported settings.", yes);
  }

  NetloomCLIValidation validate() const override {
    // Comparing presence with the flag catches both wrong cases. No key and no --all gives false
    // == false, and a key with --all gives true == true.
    if (key.has_value() == all) return validationFailure("Provide one setting key or --all.");
    if (all && !yes) return validationFailure("settings reset --all requires --yes.");
    return {};
  }

  // --yes only guards the local check; it is not sent.
  NetloomCLICommandResult run(NetloomCLIStreams& streams) override {
    NetloomCLIParams params;
    // all is always sent, and is false when one key is reset; key is present only when given.
    params["all"] = NetloomCLIValue::boolean(all);
    if (key) params["key"] = NetloomCLIValue::string(*key);
    return runRequest(streams, NetloomCLICommand::settingsReset, std::move(params), netloomCLIDefaultTimeout, true);
  }
};

}  // namespace

void addSettingsCommand(NetloomCLICommandTree& tree) {
  auto group = tree.addGroup("settings", "Read and change Netloom settings.");
  group.add<SettingsListCommand>("list", "List supported settings and current values.");
  group.add<SettingsGetCommand>("get", "Read one setting.");
  group.add<SettingsSetCommand>("set", "Change one setting.");
  group.add<SettingsResetCommand>("reset", "Reset one setting or every supported setting.");
}

}  // namespace netloom::cli
