/*
 * Holds the shared run path behind every leaf request command: check the target options, merge
 * them into the command's parameters, resolve the timeout, send through the shared environment's
 * runner, and print the result. Exit status 4 means the application answered with ok false. Exit
 * status 3 means no response arrived, in which case a failure response is built locally so the
 * output keeps the same shape either way.
 */
#include "netloom-cli/Transport/NetloomCLIRequestCommand.hpp"

#include "netloom-cli/Transport/NetloomCLIEnvironment.hpp"
#include "netloom-cli/Transport/NetloomCLIOutput.hpp"

#include "Platform/Uuid.hpp"

namespace netloom::cli {

namespace {

// Lists the settings commands, which take no target options at all.
bool isSettingsCommand(NetloomCLICommand command) {
  return command == NetloomCLICommand::settingsList || command == NetloomCLICommand::settingsGet ||
         command == NetloomCLICommand::settingsSet || command == NetloomCLICommand::settingsReset;
}

// Lists the diff commands that take no target options; the message below names diff add as the
// only one that does.
bool isDiffCommandWithoutTarget(NetloomCLICommand command) {
  return command == NetloomCLICommand::diffList || command == NetloomCLICommand::diffSet ||
         command == NetloomCLICommand::diffRemove || command == NetloomCLICommand::diffCompare ||
         command == NetloomCLICommand::diffOpen;
}

}  // namespace

NetloomCLICommandResult NetloomCLIRequestCommand::runRequest(NetloomCLIStreams& streams,
                                                             NetloomCLICommand command,
                                                             NetloomCLIParams params,
                                                             std::int64_t defaultTimeout,
                                                             bool launchIfNeeded) const {
  // Target checks come before the command-specific ones below and before anything is sent.
  if (auto valid = global.target.validate(); !valid) return std::unexpected(valid.error());
  const NetloomCLIParams targetParams = global.target.requestParams();
  if (!targetParams.empty() && isSettingsCommand(command)) {
    return validationFailure("Settings commands do not accept workspace, tab, pane, or scope options.");
  }
  if (!targetParams.empty() && isDiffCommandWithoutTarget(command)) {
    return validationFailure("Only diff add accepts workspace, tab, or pane options.");
  }
  // The command's own value wins over a target value under the same key.
  params.insert(targetParams.begin(), targetParams.end());
  // The timeout is resolved only after the parameters are settled, so a bad target is reported
  // before a bad timeout.
  const auto timeout = global.resolvedTimeout(defaultTimeout);
  if (!timeout) return std::unexpected(timeout.error());

  auto response = NetloomCLIEnvironment::shared().runner().send(command, params, launchIfNeeded, *timeout);
  if (response) {
    // A successful answer goes to standard output and an application error to standard error. Both
    // are printed before the exit status is returned.
    printResponse(*response, global.output, global.pretty, response->ok ? streams.out : streams.err);
    if (!response->ok) return std::unexpected(NetloomCLIExitRequest{4});
    return {};
  }
  NetloomCLIResponse failure;
  failure.schemaVersion = 1;
  // When the failure carries a request ID it is reused; otherwise a fresh UUID is made so the
  // printed failure still has one.
  const auto* requestFailure = std::get_if<NetloomCLIRequestFailure>(&response.error());
  failure.requestID = requestFailure ? requestFailure->requestID : netloom::platform::makeRandomUuidText();
  failure.ok = false;
  failure.command = command;
  failure.error = NetloomCLIErrorPayload{errorCode(response.error()), errorDescription(response.error())};
  printResponse(failure, global.output, global.pretty, streams.err);
  // Exit status 3 tells a transport failure apart from the 4 used when the application reported an
  // error.
  return std::unexpected(NetloomCLIExitRequest{3});
}

// Uses the default timeout and leaves launching up to the caller.
NetloomCLICommandResult NetloomCLIRequestCommand::runWithoutParams(NetloomCLIStreams& streams,
                                                                   NetloomCLICommand command,
                                                                   bool launchIfNeeded) const {
  return runRequest(streams, command, {}, netloomCLIDefaultTimeout, launchIfNeeded);
}

// Always asks for the application to be launched when needed, and lets the caller choose the
// default timeout.
NetloomCLICommandResult NetloomCLIRequestCommand::runWithoutParamsWithTimeout(NetloomCLIStreams& streams,
                                                                              NetloomCLICommand command,
                                                                              std::int64_t defaultTimeout) const {
  return runRequest(streams, command, {}, defaultTimeout, true);
}

}  // namespace netloom::cli
