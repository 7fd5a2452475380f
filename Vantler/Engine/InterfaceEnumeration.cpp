/*
 * Lists network interfaces from getifaddrs. The per-address entries are grouped by name into
 * InterfaceBuilders held in a std::map, which yields the descriptors sorted by name, each with its
 * IPv4 and IPv6 addresses as text. Capture filter expressions are trimmed and checked against
 * libpcap syntax, and pcap and pcapng are named as the offline formats.
 */
#include "Vantler/Engine/InterfaceEnumeration.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <map>

#include "Vantler/CaptureFiles/LibpcapCapture.hpp"

namespace vantler {

namespace {

// An all-whitespace string yields an empty one; "  tcp \n" yields "tcp".
std::string trimmed(const std::string& text) {
  constexpr const char* kSpace = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

NativeRef<VNTLNativeAddressDescriptor> makeIPv4AddressDescriptor(const sockaddr_in& address) {
  char text[16] = {};
  const bool ok = inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) != nullptr;
  // When conversion fails the text is empty, and makeInterfaceDescriptor later drops the address.
  return makeNative(VNTLNativeAddressDescriptor{VNTLNativeAddressFamily::ipv4, ok ? text : ""});
}

NativeRef<VNTLNativeAddressDescriptor> makeIPv6AddressDescriptor(const sockaddr_in6& address) {
  char text[46] = {};
  const bool ok = inet_ntop(AF_INET6, &address.sin6_addr, text, sizeof text) != nullptr;
  return makeNative(VNTLNativeAddressDescriptor{VNTLNativeAddressFamily::ipv6, ok ? text : ""});
}

NativeRef<VNTLNativeAddressDescriptor> makeAddressDescriptor(const sockaddr* address) {
  switch (address->sa_family) {
    case AF_INET6:
      return makeIPv6AddressDescriptor(*reinterpret_cast<const sockaddr_in6*>(address));
    case AF_INET:
      return makeIPv4AddressDescriptor(*reinterpret_cast<const sockaddr_in*>(address));
    default:  // AF_PACKET and the rest carry no address text
      return makeNative(VNTLNativeAddressDescriptor{VNTLNativeAddressFamily::unknown, ""});
  }
}

NativeRef<VNTLNativeInterfaceDescriptor> makeInterfaceDescriptor(const InterfaceBuilder& builder) {
  // A name starting with "lo" also counts as loopback, even without IFF_LOOPBACK.
  const bool loopback = (builder.flags & IFF_LOOPBACK) != 0 || builder.name.starts_with("lo");
  const bool up = (builder.flags & IFF_UP) != 0;
  std::vector<NativeRef<VNTLNativeAddressDescriptor>> addresses;
  for (const auto& address : builder.addresses)
    if (!address->value.empty()) addresses.push_back(address);
  return makeNative(VNTLNativeInterfaceDescriptor{
      builder.name,
      builder.name,
      builder.name,
      builder.name,
      builder.name,
      loopback,
      up ? VNTLNativeInterfaceAvailability::available : VNTLNativeInterfaceAvailability::unavailable,
      up ? std::nullopt : std::optional<std::string>("The interface is currently down."),
      loopback ? VNTLNativeLinkType::loopback : VNTLNativeLinkType::ethernet,
      std::move(addresses),
      makeNative(VNTLNativeActivityPreviewDescriptor{std::nullopt, std::nullopt}),
      true,
      !loopback,
      true,
      true});
}

std::expected<std::vector<NativeRef<VNTLNativeInterfaceDescriptor>>, NativeBridgeError>
enumerateNetworkInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0)
    return std::unexpected(
        makeNativeBridgeError(NativeBridgeErrorKind::interfaceEnumerationFailed,
                              "Netloom could not enumerate network interfaces."));
  std::map<std::string, InterfaceBuilder> builders;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    // Entries sharing a name merge into one builder, and the flags of the last entry seen win.
    InterfaceBuilder& builder = builders[entry->ifa_name];
    builder.name = entry->ifa_name;
    builder.flags = entry->ifa_flags;
    if (entry->ifa_addr != nullptr) builder.addresses.push_back(makeAddressDescriptor(entry->ifa_addr));
  }
  // Safe to free here because each name has been copied into a std::string and each address
  // already converted to text.
  freeifaddrs(list);
  std::vector<NativeRef<VNTLNativeInterfaceDescriptor>> descriptors;
  descriptors.reserve(builders.size());
  for (const auto& [name, builder] : builders) descriptors.push_back(makeInterfaceDescriptor(builder));
  return descriptors;
}

NativeRef<VNTLNativeFilterValidationDescriptor> validateCaptureFilterExpression(
    const std::string& expression) {
  // The trimmed text is what gets checked and echoed back in the result.
  const std::string filter = trimmed(expression);
  if (filter.empty())
    return makeNative(VNTLNativeFilterValidationDescriptor{
        "invalid", std::nullopt, "Capture filters cannot be empty."});
  if (auto error = captureFilterSyntaxError(filter, 1, 65535))
    return makeNative(VNTLNativeFilterValidationDescriptor{"invalid", filter,
                                                           "Invalid libpcap syntax: " + *error});
  return makeNative(VNTLNativeFilterValidationDescriptor{"valid", filter, std::nullopt});
}

std::vector<std::string> supportedOfflineFormatNames() { return {"pcap", "pcapng"}; }

}  // namespace vantler
