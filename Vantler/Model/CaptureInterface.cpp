#include "Vantler/Model/CaptureInterface.hpp"

#include "Vantler/Model/JsonSupport.hpp"

namespace vantler {

void JSONCoding<CaptureInterfaceCapabilities>::encode(JSON& out,
                                                      const CaptureInterfaceCapabilities& v) {
  encodeField(out, "canCapture", v.canCapture);
  encodeField(out, "supportsPromiscuousMode", v.supportsPromiscuousMode);
  encodeField(out, "requiresBPFPermissionSetup", v.requiresBPFPermissionSetup);
  encodeField(out, "providesMacOSMetadata", v.providesMacOSMetadata);
}

Decoded<CaptureInterfaceCapabilities> JSONCoding<CaptureInterfaceCapabilities>::decode(
    const JSON& in, const CodingPath& at) {
  ObjectDecoder d(in, at);
  auto canCapture = d.required<bool>("canCapture");
  auto promiscuous = d.required<bool>("supportsPromiscuousMode");
  auto bpf = d.required<bool>("requiresBPFPermissionSetup");
  auto metadata = d.required<bool>("providesMacOSMetadata");
  if (d.failed()) return d.failure();
  return CaptureInterfaceCapabilities{*canCapture, *promiscuous, *bpf, *metadata};
}

void JSONCoding<CaptureInterfaceAddress>::encode(JSON& out, const CaptureInterfaceAddress& v) {
  encodeField(out, "family", v.family);
  encodeField(out, "value", v.value);
}

Decoded<CaptureInterfaceAddress> JSONCoding<CaptureInterfaceAddress>::decode(
    const JSON& in, const CodingPath& at) {
  ObjectDecoder d(in, at);
  auto family = d.required<NetworkAddressFamily>("family");
  auto value = d.required<std::string>("value");
  if (d.failed()) return d.failure();
  return CaptureInterfaceAddress{*family, std::move(*value)};
}

void JSONCoding<CaptureInterfaceActivityPreview>::encode(
    JSON& out, const CaptureInterfaceActivityPreview& v) {
  encodeField(out, "packetsPerSecond", v.packetsPerSecond);
  encodeField(out, "observedAt", v.observedAt);
}

Decoded<CaptureInterfaceActivityPreview> JSONCoding<CaptureInterfaceActivityPreview>::decode(
    const JSON& in, const CodingPath& at) {
  ObjectDecoder d(in, at);
  auto rate = d.optional<double>("packetsPerSecond");
  auto observedAt = d.optional<Date>("observedAt");
  if (d.failed()) return d.failure();
  return CaptureInterfaceActivityPreview{rate, observedAt};
}

void JSONCoding<CaptureInterfaceSummary>::encode(JSON& out, const CaptureInterfaceSummary& v) {
  encodeField(out, "id", v.id);
  encodeField(out, "technicalName", v.technicalName);
  encodeField(out, "displayName", v.displayName);
  encodeField(out, "friendlyName", v.friendlyName);
  encodeField(out, "interfaceDescription", v.interfaceDescription);
  encodeField(out, "isLoopback", v.isLoopback);
  encodeField(out, "addresses", v.addresses);
  encodeField(out, "linkType", v.linkType);
  encodeField(out, "availability", v.availability);
  encodeField(out, "availabilityReason", v.availabilityReason);
  encodeField(out, "activityPreview", v.activityPreview);
  encodeField(out, "capabilities", v.capabilities);
}

Decoded<CaptureInterfaceSummary> JSONCoding<CaptureInterfaceSummary>::decode(
    const JSON& in, const CodingPath& at) {
  ObjectDecoder d(in, at);
  auto id = d.required<std::string>("id");
  auto technicalName = d.required<std::string>("technicalName");
  auto displayName = d.required<std::string>("displayName");
  auto friendlyName = d.optional<std::string>("friendlyName");
  auto description = d.optional<std::string>("interfaceDescription");
  auto isLoopback = d.required<bool>("isLoopback");
  auto addresses = d.required<std::vector<CaptureInterfaceAddress>>("addresses");
  auto linkType = d.required<CaptureLinkType>("linkType");
  auto availability = d.required<CaptureInterfaceAvailability>("availability");
  auto reason = d.optional<std::string>("availabilityReason");
  auto preview = d.required<CaptureInterfaceActivityPreview>("activityPreview");
  auto capabilities = d.required<CaptureInterfaceCapabilities>("capabilities");
  if (d.failed()) return d.failure();
  return CaptureInterfaceSummary{std::move(*id),          std::move(*technicalName),
                                 std::move(*displayName), std::move(friendlyName),
                                 std::move(description),  *isLoopback,
                                 std::move(*addresses),   *linkType,
                                 *availability,           std::move(reason),
                                 *preview,                *capabilities};
}

VANTLER_JSON_TEXT(CaptureInterfaceCapabilities);
VANTLER_JSON_TEXT(CaptureInterfaceAddress);
VANTLER_JSON_TEXT(CaptureInterfaceActivityPreview);
VANTLER_JSON_TEXT(CaptureInterfaceSummary);

}  // namespace vantler
