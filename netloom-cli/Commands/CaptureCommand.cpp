/*
 * Registers the capture command group. Four subcommands share one template that sends a request
 * with no parameters. Start declares its options, checks them in validate and builds the request
 * in run. The interface is sent as typed, and the filter is sent only when it was given.
 */
#include <optional>
#include <string>

#include "netloom-cli/Commands/NetloomCLICommandGroups.hpp"
#include "netloom-cli/Transport/NetloomCLICommandLine.hpp"
#include "netloom-cli/Transport/NetloomCLIRequestCommand.hpp"
#include "netloom-cli/Transport/NetloomCLIText.hpp"

namespace netloom::cli {

namespace {

constexpr std::size_t largestInterfaceBytes = 256;
constexpr std::size_t largestFilterBytes = 4096;

// The command to send is a template argument, so each parameterless subcommand is its own type
// with the same run.
template <NetloomCLICommand command>
struct CaptureCommandWithoutParams : NetloomCLIRequestCommand {
  NetloomCLICommandResult run(NetloomCLIStreams& streams) override {
    return runWithoutParams(streams, command, true);
  }
};

struct CaptureStartCommand : NetloomCLIRequestCommand {
  std::string interface;
  std::optional<std::string> bpf;

  void declareOptions(NetloomCLIOptions& options) override {
    options.requiredOption("--interface", "Capture interface ID from interfaces list.", interface);
    options.option("--bpf", "Persistent libpcap BPF filter for future packets.", bpf);
  }

  // The emptiness test trims; the byte limits apply to the values as typed.
  NetloomCLIValidation validate() const override {
    // Example: "  en0 " passes because its trimmed form is nonempty, and the size test counts all
    // six bytes; an all-space value fails.
    if (trimmingWhitespaceAndNewlines(interface).empty() || interface.size() > largestInterfaceBytes) {
      return validationFailure("--interface must contain between 1 and 256 UTF-8 bytes.");
    }
    // An empty --bpf has no lower bound here and is sent as an empty capture_filter.
    if (bpf && bpf->size() > largestFilterBytes) {
      return validationFailure("--bpf cannot exceed 4096 UTF-8 bytes.");
    }
    return {};
  }

  NetloomCLICommandResult run(NetloomCLIStreams& streams) override {
    NetloomCLIParams params;
    params["interface_id"] = NetloomCLIValue::string(interface);
    // Without --bpf the request carries no capture_filter key at all, not an empty one.
    if (bpf) params["capture_filter"] = NetloomCLIValue::string(*bpf);
    return runRequest(streams, NetloomCLICommand::captureStart, std::move(params), netloomCLIDefaultTimeout, true);
  }
};

}  // namespace

void addCaptureCommand(NetloomCLICommandTree& tree) {
  auto group = tree.addGroup("capture", "Control live capture.");
  group.add<CaptureCommandWithoutParams<NetloomCLICommand::captureStatus>>("status", "Show capture status.");
  group.add<CaptureStartCommand>("start", "Start a new live capture.");
  group.add<CaptureCommandWithoutParams<NetloomCLICommand::capturePause>>("pause", "Pause live capture.");
  group.add<CaptureCommandWithoutParams<NetloomCLICommand::captureResume>>("resume", "Resume paused capture.");
  group.add<CaptureCommandWithoutParams<NetloomCLICommand::captureStop>>("stop", "Stop live capture.");
}

}  // namespace netloom::cli
