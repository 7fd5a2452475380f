#pragma once

// Conversions from the native descriptors to the public records (and from capture options to
// the engine's options descriptor). Plain functions without state.

#include <compare>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Vantler/Model/CaptureEnums.hpp"
#include "Vantler/Model/CaptureHealth.hpp"
#include "Vantler/Model/CaptureInterface.hpp"
#include "Vantler/Model/CaptureOptions.hpp"
#include "Vantler/Model/NativeDescriptors.hpp"
#include "Vantler/Model/PacketInspection.hpp"
#include "Vantler/Model/PacketSummary.hpp"

namespace vantler {

// The system's network configuration, as the friendly-name lookups see it. Linux has no such
// store: the default finds nothing, and tests inject one.
struct NetworkServiceEntry {
  bool enabled;
  std::optional<std::string> interfaceSystemName;  // absent: no interface, or it has no name
  std::optional<std::string> name;
};

struct NetworkInterfaceEntry {
  std::optional<std::string> systemName;
  std::optional<std::string> localizedDisplayName;
};

struct NetworkConfigurationStore {
  // Absent when the network preferences cannot be opened. Empty functions find nothing.
  std::function<std::optional<std::vector<NetworkServiceEntry>>()> services;
  std::function<std::vector<NetworkInterfaceEntry>()> interfaces;

  // The platform's store: none on Linux.
  static const NetworkConfigurationStore& system();
};

// The name of the first enabled service on the interface (system name compared ignoring case).
std::optional<std::string> serviceFriendlyName(std::string_view trimmedName,
                                               const NetworkConfigurationStore& store);
// The display name of the first interface with that system name.
std::optional<std::string> interfaceFriendlyName(std::string_view trimmedName,
                                                 const NetworkConfigurationStore& store);
std::optional<std::string> preferredInterfaceName(std::string_view technicalName,
                                                  const NetworkConfigurationStore& store);
// A usable candidate name: trimmed, not blank, not the interface's own name, not the capture
// library's "no description available".
std::optional<std::string> cleanedInterfaceDescription(const std::optional<std::string>& candidate,
                                                       std::string_view trimmedName);
// A fallback name by the interface's kind.
std::string interfaceKindName(std::string_view trimmedName, bool loopback,
                              VNTLNativeLinkType linkType);

CaptureInterfaceSummary interfaceSummaryFromDescriptor(
    const VNTLNativeInterfaceDescriptor& descriptor,
    const NetworkConfigurationStore& store = NetworkConfigurationStore::system());

struct InterfaceSortKey {
  int group;             // 0 selectable, 1 selectable loopback, 2 the rest
  int availabilityRank;  // available, hidden, unavailable, unsupported
  std::string displayName;    // lower-cased
  std::string technicalName;  // lower-cased
  friend auto operator<=>(const InterfaceSortKey&, const InterfaceSortKey&) = default;
};

InterfaceSortKey interfaceSortKey(const CaptureInterfaceSummary& summary);
// True when `a` sorts before `b`; equal keys give false.
bool interfaceOrdering(const CaptureInterfaceSummary& a, const CaptureInterfaceSummary& b);

// With `texts`, the texts that repeat from row to row (addresses, protocol and layer names,
// interface, TCP flags) come from it, one shared copy each.
PacketSummary packetSummaryFromDescriptor(const VNTLNativePacketSummaryDescriptor& descriptor,
                                          CaptureSource source, SharedTextCache* texts = nullptr);
// A batch of descriptors as the live session's packet handler and a load's batches hand them
// over; the engine converts them a row at a time instead, to share the repeated texts.
std::vector<PacketSummary> packetSummariesFromDescriptors(
    const std::vector<NativeRef<VNTLNativePacketSummaryDescriptor>>& descriptors,
    CaptureSource source);
// A row's capture metadata; packetSummaryFromDescriptor makes it inline, to take the interface
// name from its text cache.
PacketCaptureMetadata captureMetadataFromDescriptor(
    const VNTLNativePacketCaptureMetadataDescriptor& descriptor);
PacketDetailNode detailNodeFromDescriptor(const VNTLNativePacketDetailNodeDescriptor& descriptor);
PacketInspection packetInspectionFromDescriptor(
    const VNTLNativePacketInspectionDescriptor& descriptor);
CaptureDocumentMetadata documentMetadataFromDescriptor(
    const VNTLNativeCaptureDocumentMetadataDescriptor& descriptor);
PacketLoadProgress loadProgressFromDescriptor(
    const VNTLNativePacketLoadProgressDescriptor& descriptor);
// A value beyond the last case is failed.
LiveCaptureSessionPhase liveSessionPhaseFromNative(VNTLNativeLiveSessionPhase phase);

// The filter trimmed (blank becomes absent); rotating and ring writing default to pcapng.
CaptureOptions normalizedCaptureOptions(const CaptureOptions& options);
NativeRef<VNTLNativeCaptureOptionsDescriptor> captureOptionsDescriptor(
    const CaptureOptions& options);

}  // namespace vantler
