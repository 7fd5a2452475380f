/*
 * Registers the devices group. List sends no parameters, while start and stop share a template
 * that takes one positional device ID, checks it trimmed and sends it untrimmed. The two differ
 * only in argument help and request timeout.
 */
#include <string>
#include <string_view>

#include <utf8proc.h>

#include "netloom-cli/Commands/NetloomCLICommandGroups.hpp"
#include "netloom-cli/Transport/NetloomCLICommandLine.hpp"
#include "netloom-cli/Transport/NetloomCLIRequestCommand.hpp"
#include "netloom-cli/Transport/NetloomCLIText.hpp"

namespace netloom::cli {

namespace {

constexpr std::size_t largestDeviceIDBytes = 256;

// Control (Cc) and format (Cf) scalars, such as a zero-width space, make an ID unprintable.
bool containsControlCharacter(std::string_view text) {
  // Walks the text one UTF-8 scalar at a time; utf8proc_iterate returns the number of bytes it
  // consumed, or a negative code on malformed input.
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto remaining = static_cast<utf8proc_ssize_t>(text.size());
  while (remaining > 0) {
    utf8proc_int32_t scalar = 0;
    const auto length = utf8proc_iterate(bytes, remaining, &scalar);
    // Malformed UTF-8 counts as unprintable, so an ID with a stray continuation byte is rejected
    // just like one with a control character.
    if (length <= 0) return true;
    const auto category = utf8proc_category(scalar);
    if (category == UTF8PROC_CATEGORY_CC || category == UTF8PROC_CATEGORY_CF) return true;
    bytes += length;
    remaining -= length;
  }
  return false;
}

NetloomCLIValidation validateDeviceID(std::string_view deviceID) {
  const auto trimmed = trimmingWhitespaceAndNewlines(deviceID);
  // All three tests use the trimmed text, so the 256-byte limit ignores leading and trailing
  // whitespace, while a tab between two characters fails as a Cc scalar.
  if (trimmed.empty() || trimmed.size() > largestDeviceIDBytes || containsControlCharacter(trimmed)) {
    return validationFailure("DEVICE_ID must contain between 1 and 256 printable UTF-8 bytes.");
  }
  return {};
}

struct DevicesListCommand : NetloomCLIRequestCommand {
  NetloomCLICommandResult run(NetloomCLIStreams& streams) override {
    return runWithoutParams(streams, NetloomCLICommand::devicesList, true);
  }
};

// The ID is checked trimmed but sent as typed.
template <NetloomCLICommand command, std::int64_t defaultTimeout>
struct DeviceRequestCommand : NetloomCLIRequestCommand {
  std::string deviceID;
  std::string help;

  // Each subclass passes in its own help text, which declareOptions later attaches to the single
  // positional argument.
  explicit DeviceRequestCommand(std::string argumentHelp) : help(std::move(argumentHelp)) {}

  void declareOptions(NetloomCLIOptions& options) override { options.positional("device-id", help, deviceID); }

  NetloomCLIValidation validate() const override { return validateDeviceID(deviceID); }

  NetloomCLICommandResult run(NetloomCLIStreams& streams) override {
    NetloomCLIParams params;
    params["device_id"] = NetloomCLIValue::string(deviceID);
    return runRequest(streams, command, std::move(params), defaultTimeout, true);
  }
};

// Start passes a timeout of 60 as a template argument, while stop uses netloomCLIDefaultTimeout.
struct DevicesStartCommand : DeviceRequestCommand<NetloomCLICommand::devicesStart, 60> {
  DevicesStartCommand()
      : DeviceRequestCommand("Device ID from devices list: an iPhone or iPad UDID, or an adb serial.") {}
};

struct DevicesStopCommand : DeviceRequestCommand<NetloomCLICommand::devicesStop, netloomCLIDefaultTimeout> {
  DevicesStopCommand() : DeviceRequestCommand("Device ID from devices list.") {}
};

}  // namespace

void addDevicesCommand(NetloomCLICommandTree& tree) {
  auto group = tree.addGroup("devices", "List and capture iPhones, iPads, and Android devices connected to this Mac.");
  group.add<DevicesListCommand>("list", "List connected devices and whether each can be captured now.");
  group.add<DevicesStartCommand>("start", "Capture a connected device alongside this Mac, starting this Mac's capture first when idle.");
  group.add<DevicesStopCommand>("stop", "Stop capturing one device; this Mac and other devices keep capturing.");
}

}  // namespace netloom::cli
