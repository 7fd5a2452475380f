/*
 * Defines the JSON records that describe an interface, one key per member under the member's own
 * name. Nested values go through their own codings: addresses as a list of address records, link
 * type and availability as enum names, and the activity preview and capabilities as nested
 * objects.
 */
#include "Vantler/Model/CaptureInterface.hpp"

#include "Vantler/Model/Support/JsonSupport.hpp"

namespace vantler {

// The promiscuous-mode flag read here is what CaptureOptions checks before it keeps promiscuous
// mode on.
VANTLER_JSON_RECORD(CaptureInterfaceCapabilities,
                    field("canCapture", &CaptureInterfaceCapabilities::canCapture),
                    field("supportsPromiscuousMode", &CaptureInterfaceCapabilities::supportsPromiscuousMode),
                    field("requiresBPFPermissionSetup", &CaptureInterfaceCapabilities::requiresBPFPermissionSetup),
                    field("providesMacOSMetadata", &CaptureInterfaceCapabilities::providesMacOSMetadata));

// family is written as its enum name, such as "ipv4", beside the address text.
VANTLER_JSON_RECORD(CaptureInterfaceAddress,
                    field("family", &CaptureInterfaceAddress::family),
                    field("value", &CaptureInterfaceAddress::value));

VANTLER_JSON_RECORD(CaptureInterfaceActivityPreview,
                    field("packetsPerSecond", &CaptureInterfaceActivityPreview::packetsPerSecond),
                    field("observedAt", &CaptureInterfaceActivityPreview::observedAt));

// The three identifying texts are required strings while the friendly name, description and
// availability reason are optional; the key order matches fields().
VANTLER_JSON_RECORD(CaptureInterfaceSummary,
                    field("id", &CaptureInterfaceSummary::id),
                    field("technicalName", &CaptureInterfaceSummary::technicalName),
                    field("displayName", &CaptureInterfaceSummary::displayName),
                    field("friendlyName", &CaptureInterfaceSummary::friendlyName),
                    field("interfaceDescription", &CaptureInterfaceSummary::interfaceDescription),
                    field("isLoopback", &CaptureInterfaceSummary::isLoopback),
                    field("addresses", &CaptureInterfaceSummary::addresses),
                    field("linkType", &CaptureInterfaceSummary::linkType),
                    field("availability", &CaptureInterfaceSummary::availability),
                    field("availabilityReason", &CaptureInterfaceSummary::availabilityReason),
                    field("activityPreview", &CaptureInterfaceSummary::activityPreview),
                    field("capabilities", &CaptureInterfaceSummary::capabilities));

}  // namespace vantler
