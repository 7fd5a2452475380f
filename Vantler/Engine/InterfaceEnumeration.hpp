#pragma once

// The stateless services behind the exported core: the machine's network interfaces from
// getifaddrs, capture-filter checks on a dead libpcap handle, and the offline formats read.

#include <expected>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "Vantler/Model/NativeBridgeError.hpp"
#include "Vantler/Model/NativeDescriptors.hpp"

struct sockaddr_in;
struct sockaddr_in6;

namespace vantler {

// The address entries of one interface, gathered while walking the system's list.
struct InterfaceBuilder {
  std::string name;
  std::uint32_t flags = 0;  // of the last entry seen for the name
  std::vector<NativeRef<VNTLNativeAddressDescriptor>> addresses;
};

// One descriptor per interface name, unordered (the core sorts). Fails with
// interfaceEnumerationFailed when the list cannot be obtained.
std::expected<std::vector<NativeRef<VNTLNativeInterfaceDescriptor>>, NativeBridgeError>
enumerateNetworkInterfaces();

NativeRef<VNTLNativeInterfaceDescriptor> makeInterfaceDescriptor(const InterfaceBuilder& builder);
NativeRef<VNTLNativeAddressDescriptor> makeIPv4AddressDescriptor(const sockaddr_in& address);
NativeRef<VNTLNativeAddressDescriptor> makeIPv6AddressDescriptor(const sockaddr_in6& address);
// The descriptor of one address entry by its family: IPv4, IPv6, else unknown with no value.
NativeRef<VNTLNativeAddressDescriptor> makeAddressDescriptor(const sockaddr* address);

// "valid" or "invalid" with the trimmed expression and libpcap's reason; never fails.
NativeRef<VNTLNativeFilterValidationDescriptor> validateCaptureFilterExpression(
    const std::string& expression);

std::vector<std::string> supportedOfflineFormatNames();

}  // namespace vantler
