/*
 * Plain value types for one interface: its capabilities, its addresses, an activity preview and
 * the summary that gathers them, each listing all of its members in fields() and given equality,
 * hashing and JSON coding by the macros below. isSelectable is the only behaviour they carry.
 */
#pragma once

// How a capture interface is described to the host.

#include <optional>
#include <string>
#include <vector>

#include "Vantler/Model/CaptureEnums.hpp"
#include "Vantler/Model/Support/Date.hpp"
#include "Vantler/Model/Support/JsonCoding.hpp"
#include "Vantler/Model/Support/ValueSupport.hpp"

namespace vantler {

// canCapture feeds isSelectable, and supportsPromiscuousMode decides, together with isLoopback,
// whether capture options may keep promiscuous mode.
struct CaptureInterfaceCapabilities {
  bool canCapture;
  bool supportsPromiscuousMode;
  bool requiresBPFPermissionSetup;
  bool providesMacOSMetadata;

  auto fields() const {
    return std::tie(canCapture, supportsPromiscuousMode, requiresBPFPermissionSetup,
                    providesMacOSMetadata);
  }
  VANTLER_MEMBERWISE_EQUALITY(CaptureInterfaceCapabilities)
};

struct CaptureInterfaceAddress {
  NetworkAddressFamily family;
  std::string value;

  auto fields() const { return std::tie(family, value); }
  VANTLER_MEMBERWISE_EQUALITY(CaptureInterfaceAddress)
};

// Rate and observation time are separate optionals, so either may be present without the other.
struct CaptureInterfaceActivityPreview {
  std::optional<double> packetsPerSecond;
  std::optional<Date> observedAt;

  auto fields() const { return std::tie(packetsPerSecond, observedAt); }
  VANTLER_MEMBERWISE_EQUALITY(CaptureInterfaceActivityPreview)
};

struct CaptureInterfaceSummary {
  std::string id;
  std::string technicalName;
  std::string displayName;
  std::optional<std::string> friendlyName;
  std::optional<std::string> interfaceDescription;
  // A loopback interface never gets promiscuous mode from the capture options, whatever its
  // capabilities say.
  bool isLoopback;
  std::vector<CaptureInterfaceAddress> addresses;
  CaptureLinkType linkType;
  CaptureInterfaceAvailability availability;
  std::optional<std::string> availabilityReason;
  CaptureInterfaceActivityPreview activityPreview;
  CaptureInterfaceCapabilities capabilities;

  // Available and able to capture.
  bool isSelectable() const {
    // Both conditions are needed: an available interface that cannot capture, or a hidden one that
    // can, is not selectable.
    return availability == CaptureInterfaceAvailability::available && capabilities.canCapture;
  }

  auto fields() const {
    return std::tie(id, technicalName, displayName, friendlyName, interfaceDescription,
                    isLoopback, addresses, linkType, availability, availabilityReason,
                    activityPreview, capabilities);
  }
  VANTLER_MEMBERWISE_EQUALITY(CaptureInterfaceSummary)
};

VANTLER_JSON_CODING(CaptureInterfaceCapabilities);
VANTLER_JSON_CODING(CaptureInterfaceAddress);
VANTLER_JSON_CODING(CaptureInterfaceActivityPreview);
VANTLER_JSON_CODING(CaptureInterfaceSummary);

}  // namespace vantler

VANTLER_MEMBERWISE_HASH(vantler::CaptureInterfaceCapabilities);
VANTLER_MEMBERWISE_HASH(vantler::CaptureInterfaceAddress);
VANTLER_MEMBERWISE_HASH(vantler::CaptureInterfaceActivityPreview);
VANTLER_MEMBERWISE_HASH(vantler::CaptureInterfaceSummary);
