/*
 * Lists every request command the CLI can send and maps each one to its dotted wire name and back.
 * Both lookups walk one fixed table in order. They are constexpr, so they can run at compile time.
 */
#pragma once

// The closed list of request command names; the dotted name is the only serialised form.

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace netloom::cli {

// A new enumerator needs a matching pair in the table below, and the array's element count must be
// raised to match.
enum class NetloomCLICommand {
  workspaceList, tabsList, tabsCreate, tabsSelect, tabsMove, tabsClose,
  paneGet, paneUpdate, splitSet, paneFocus,
  sourcesList, overviewGet, statisticsEndpoints,
  diffList, diffAdd, diffSet, diffRemove, diffCompare, diffOpen,
  appStatus, interfacesList,
  devicesList, devicesStart, devicesStop,
  captureStatus, captureStart, capturePause, captureResume, captureStop,
  packetsList, packetsSummary, packetsDetails, packetsBytes, packetsClear, packetsReveal,
  streamPackets, streamFollow,
  fileImport, fileExport, fileExportSession,
  settingsList, settingsGet, settingsSet, settingsReset,
};

// In declaration order, which is also the order of all cases.
inline constexpr std::array<std::pair<NetloomCLICommand, std::string_view>, 44> netloomCLICommandNames{{
    {NetloomCLICommand::workspaceList, "workspace.list"},
    {NetloomCLICommand::tabsList, "tabs.list"},
    {NetloomCLICommand::tabsCreate, "tabs.create"},
    {NetloomCLICommand::tabsSelect, "tabs.select"},
    {NetloomCLICommand::tabsMove, "tabs.move"},
    {NetloomCLICommand::tabsClose, "tabs.close"},
    {NetloomCLICommand::paneGet, "pane.get"},
    {NetloomCLICommand::paneUpdate, "pane.update"},
    {NetloomCLICommand::splitSet, "split.set"},
    {NetloomCLICommand::paneFocus, "pane.focus"},
    {NetloomCLICommand::sourcesList, "sources.list"},
    {NetloomCLICommand::overviewGet, "overview.get"},
    {NetloomCLICommand::statisticsEndpoints, "statistics.endpoints"},
    {NetloomCLICommand::diffList, "diff.list"},
    {NetloomCLICommand::diffAdd, "diff.add"},
    {NetloomCLICommand::diffSet, "diff.set"},
    {NetloomCLICommand::diffRemove, "diff.remove"},
    {NetloomCLICommand::diffCompare, "diff.compare"},
    {NetloomCLICommand::diffOpen, "diff.open"},
    {NetloomCLICommand::appStatus, "app.status"},
    {NetloomCLICommand::interfacesList, "interfaces.list"},
    {NetloomCLICommand::devicesList, "devices.list"},
    {NetloomCLICommand::devicesStart, "devices.start"},
    {NetloomCLICommand::devicesStop, "devices.stop"},
    {NetloomCLICommand::captureStatus, "capture.status"},
    {NetloomCLICommand::captureStart, "capture.start"},
    {NetloomCLICommand::capturePause, "capture.pause"},
    {NetloomCLICommand::captureResume, "capture.resume"},
    {NetloomCLICommand::captureStop, "capture.stop"},
    {NetloomCLICommand::packetsList, "packets.list"},
    {NetloomCLICommand::packetsSummary, "packets.summary"},
    {NetloomCLICommand::packetsDetails, "packets.details"},
    {NetloomCLICommand::packetsBytes, "packets.bytes"},
    {NetloomCLICommand::packetsClear, "packets.clear"},
    {NetloomCLICommand::packetsReveal, "packets.reveal"},
    {NetloomCLICommand::streamPackets, "stream.packets"},
    {NetloomCLICommand::streamFollow, "stream.follow"},
    {NetloomCLICommand::fileImport, "file.import"},
    {NetloomCLICommand::fileExport, "file.export"},
    {NetloomCLICommand::fileExportSession, "file.export_session"},
    {NetloomCLICommand::settingsList, "settings.list"},
    {NetloomCLICommand::settingsGet, "settings.get"},
    {NetloomCLICommand::settingsSet, "settings.set"},
    {NetloomCLICommand::settingsReset, "settings.reset"},
}};

constexpr std::string_view netloomCLICommandName(NetloomCLICommand command) {
  // Linear search over the 44 entries; the first pair with a matching value gives the name.
  for (const auto& [value, name] : netloomCLICommandNames) {
    if (value == command) return name;
  }
  // Reached only for a value that has no table entry; the result is an empty name.
  return {};
}

// Exact, case-sensitive match of the whole text.
constexpr std::optional<NetloomCLICommand> netloomCLICommandFromName(std::string_view name) {
  // "tabs.list" maps to tabsList; "Tabs.List" or "tabs.list " gives nothing.
  for (const auto& [value, text] : netloomCLICommandNames) {
    if (text == name) return value;
  }
  // An unknown name gives no command rather than a default one.
  return std::nullopt;
}

}  // namespace netloom::cli
