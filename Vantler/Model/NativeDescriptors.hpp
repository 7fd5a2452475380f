/*
 * Carries what the native side reports to the facade: interfaces, packet summaries and their
 * updates, inspections with detail trees, capture health, options, filter checks and load
 * progress. Larger descriptors hold smaller ones through NativeRef, so endpoints, decode status,
 * capture metadata and detail nodes can be shared between owners without copying. Choices that
 * travel as integers use int64-based enums, each with its case count declared beside it. Choices
 * that travel as text use strings with the values listed beside each field.
 */
#pragma once

// Internal carriers from the engine, the capture-file code, the Wireshark bridge and the analyzer's
// fallback to the public facade. Each is immutable (const fields, built by aggregate
// initialisation in declaration order) and shared as std::shared_ptr<const ...>. A "number" of
// the producer is an optional of the width the conversions read it at.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Vantler/Model/FollowStream.hpp"
#include "Vantler/Model/NativeRemoteCaptureMetadata.hpp"
#include "Vantler/Model/PacketInspection.hpp"
#include "Vantler/Model/PacketSummaryComponents.hpp"
#include "Vantler/Model/PacketTextStyle.hpp"
#include "Vantler/Model/Support/Date.hpp"
#include "Vantler/Model/Support/EnumNames.hpp"
#include "Vantler/Model/Support/FileURL.hpp"

namespace vantler {

// Shared ownership of a const value. Holders can read but never change a descriptor, whoever else
// holds it.
template <class T>
using NativeRef = std::shared_ptr<const T>;

// T is deduced from the argument. An lvalue would make T a reference type and fail to compile, so
// callers pass a temporary or use std::move. Because the members are const, a moved-from
// descriptor's strings and vectors are copied rather than moved.
template <class T>
NativeRef<T> makeNative(T&& value) {
  return std::make_shared<const T>(std::forward<T>(value));
}

// Integer enumerations: raw value = position; each mirrors its public counterpart by position.
enum class VNTLNativeAddressFamily : std::int64_t { ipv4, ipv6, linkLayer, unknown };
enum class VNTLNativeInterfaceAvailability : std::int64_t {
  available, hidden, unavailable, unsupported
};
enum class VNTLNativeLinkType : std::int64_t { ethernet, loopback, raw, unknown };
enum class VNTLNativeDecodeStatusKind : std::int64_t { complete, partial, malformed, unsupported };
enum class VNTLNativeTransportHint : std::int64_t {
  ethernet, arp, ipv4, ipv6, icmp, tcp, udp, dns, http1, tls, websocket, payload, unknown
};
enum class VNTLNativeLiveSessionPhase : std::int64_t {
  ready, starting, running, paused, stopping, stopped, failed
};

// Each count equals the number of enumerators declared above; for example, the 13 transport hints
// run from ethernet to unknown. A count must change whenever a case is added or removed.
template <> inline constexpr std::int64_t nativeCaseCount<VNTLNativeAddressFamily> = 4;
template <> inline constexpr std::int64_t nativeCaseCount<VNTLNativeInterfaceAvailability> = 4;
template <> inline constexpr std::int64_t nativeCaseCount<VNTLNativeLinkType> = 4;
template <> inline constexpr std::int64_t nativeCaseCount<VNTLNativeDecodeStatusKind> = 4;
template <> inline constexpr std::int64_t nativeCaseCount<VNTLNativeTransportHint> = 13;
template <> inline constexpr std::int64_t nativeCaseCount<VNTLNativeLiveSessionPhase> = 7;

// A single address in text form, with a family telling how to read it.
struct VNTLNativeAddressDescriptor final {
  const VNTLNativeAddressFamily family;
  const std::string value;
};

struct VNTLNativeActivityPreviewDescriptor final {
  const std::optional<double> packetsPerSecond;
  const std::optional<Date> observedAt;
};

// Every field is const, so the struct cannot be assigned after construction. The addresses and
// activity preview are reached through shared references rather than held inline.
struct VNTLNativeInterfaceDescriptor final {
  const std::string identifier;
  const std::string technicalName;
  const std::string displayName;
  const std::optional<std::string> friendlyName;
  const std::optional<std::string> interfaceDescription;
  const bool loopback;
  const VNTLNativeInterfaceAvailability availability;
  const std::optional<std::string> availabilityReason;
  const VNTLNativeLinkType linkType;
  const std::vector<NativeRef<VNTLNativeAddressDescriptor>> addresses;
  const NativeRef<VNTLNativeActivityPreviewDescriptor> activityPreview;
  const bool canCapture;
  const bool supportsPromiscuousMode;
  const bool requiresBPFPermissionSetup;
  const bool providesMacOSMetadata;
};

// Both parts are optional, so an endpoint can carry an address with no port, or neither.
struct VNTLNativePacketEndpointDescriptor final {
  const std::optional<std::string> address;
  const std::optional<std::uint16_t> port;
};

struct VNTLNativePacketLayerDescriptor final {
  const std::string name;
  const std::optional<std::string> detailSummary;
};

struct VNTLNativePacketByteViewDescriptor final {
  const std::string identifier;
  const std::string label;
  const SharedBytes bytes;
};

// remoteCapture has the same type as the packet record's member of that name, so the record and
// this descriptor can point to one shared object.
struct VNTLNativePacketCaptureMetadataDescriptor final {
  const VNTLNativeLinkType linkType;
  const bool truncated;
  const std::optional<std::string> packetComment;
  const std::optional<std::string> interfaceName;
  const std::shared_ptr<const NativeRemoteCaptureMetadata> remoteCapture;
};

struct VNTLNativeDecodeStatusDescriptor final {
  const VNTLNativeDecodeStatusKind kind;
  const std::optional<std::string> reason;
};

// Carries only the text that changes for an already reported packet, which is found by
// packetIdentifier.
struct VNTLNativePacketSummaryUpdateDescriptor final {
  const std::uint64_t packetIdentifier;
  const std::optional<std::string> protocolSummary;
  const std::string infoSummary;
};

// identifier and packetNumber are separate fields and need not match. capturedLength can be below
// originalLength when only part of a packet was kept.
struct VNTLNativePacketSummaryDescriptor final {
  const std::uint64_t identifier;
  const std::uint64_t packetNumber;
  const Date timestamp;
  const std::optional<std::string> interfaceIdentifier;
  const VNTLNativeTransportHint transportHint;
  const std::optional<std::string> protocolSummary;
  const NativeRef<VNTLNativePacketEndpointDescriptor> sourceEndpoint;
  const NativeRef<VNTLNativePacketEndpointDescriptor> destinationEndpoint;
  const std::int64_t originalLength;
  const std::int64_t capturedLength;
  // Two stream keys travel side by side: a bare number, and an optional protocol-qualified
  // FollowStreamID used for following.
  const std::optional<std::uint32_t> streamIdentifier;
  const std::optional<FollowStreamID> followStreamIdentifier;
  const std::optional<std::string> tcpFlags;
  const std::optional<std::int64_t> tcpPayloadLength;
  const std::string infoSummary;
  const std::vector<NativeRef<VNTLNativePacketLayerDescriptor>> layers;
  const NativeRef<VNTLNativeDecodeStatusDescriptor> decodeStatus;
  const NativeRef<VNTLNativePacketCaptureMetadataDescriptor> captureMetadata;
  const std::optional<std::string> sniDomainName;
  const std::optional<std::vector<DNSResolutionObservation>> dnsResolutions;
  const PacketTextStyle textStyle;
};

// Unsigned running counters. lastUpdated and statusMessage may be absent when nothing has been
// reported yet.
struct VNTLNativeCaptureHealthDescriptor final {
  const std::uint64_t packetsReceived;
  const std::uint64_t packetsDropped;
  const std::uint64_t packetsDroppedByInterface;
  const std::uint64_t packetsObserved;
  const std::optional<Date> lastUpdated;
  const std::optional<std::string> statusMessage;
  const std::vector<std::string> attachedInterfaces;
};

struct VNTLNativeCaptureDocumentMetadataDescriptor final {
  const std::string format;  // "pcap" or "pcapng"
  const std::optional<std::string> operatingSystem;
  const std::optional<std::string> hardware;
  const std::optional<std::string> captureApplication;
  const std::optional<std::string> fileComment;
};

// Only "valid" and "invalid" carry meaning; any other text is read as the check being unavailable.
struct VNTLNativeFilterValidationDescriptor final {
  const std::string disposition;  // "valid" or "invalid"; anything else reads as unavailable
  const std::optional<std::string> normalizedExpression;
  const std::optional<std::string> message;
};

struct VNTLNativeCaptureOptionsDescriptor final {
  const bool promiscuousMode;
  const std::int64_t snapshotLength;
  const std::int64_t kernelBufferSizeBytes;
  const std::int64_t readTimeoutMilliseconds;
  const std::optional<std::string> captureFilterExpression;
  const std::string stopMode;  // "manual", "packetCount" or "durationMilliseconds"
  // Read together with stopMode: a packet count, a duration in milliseconds, or unused under
  // "manual".
  const std::uint64_t stopValue;
  const std::string fileWritingMode;  // "disabled", "single", "rotating" or "ring"
  const std::optional<FileURL> captureDirectoryURL;
  const std::optional<std::string> fileNameStem;
  const std::optional<std::string> fileFormat;  // "pcap" or "pcapng"
  const std::uint64_t maxFileSizeBytes;
  const std::uint64_t ringFileCount;
};

// bitOffset and bitLength matter only when hasBitRange is true; otherwise offset and length alone
// give the span.
struct VNTLNativePacketByteRangeDescriptor final {
  const std::int64_t offset;
  const std::int64_t length;
  const std::int64_t bitOffset;
  const std::int64_t bitLength;
  const bool hasBitRange;
  const std::string sourceIdentifier;
};

// A node of the detail tree. The children vector nests further nodes to any depth, each shared by
// NativeRef.
struct VNTLNativePacketDetailNodeDescriptor final {
  const std::string identifier;
  const std::string name;
  const std::optional<std::string> label;
  const std::string fieldName;
  const std::optional<std::string> value;
  const std::optional<std::string> rawValue;
  const std::optional<std::string> displayFilterExpression;
  const std::string kind;      // "layer", "field" or "warning"
  const std::string severity;  // "normal", "info", "warning" or "error"
  const NativeRef<VNTLNativePacketByteRangeDescriptor> byteRange;  // may be null
  const std::optional<std::uint64_t> jumpTargetPacketIdentifier;
  const std::vector<NativeRef<VNTLNativePacketDetailNodeDescriptor>> children;
};

// One packet's full inspection: the raw bytes, the named byte views, and the roots of the detail
// tree.
struct VNTLNativePacketInspectionDescriptor final {
  const std::uint64_t packetIdentifier;
  const std::uint64_t packetNumber;
  const SharedBytes rawBytes;
  const std::vector<NativeRef<VNTLNativePacketByteViewDescriptor>> byteViews;
  const std::vector<NativeRef<VNTLNativePacketDetailNodeDescriptor>> detailNodes;
  const NativeRef<VNTLNativeDecodeStatusDescriptor> decodeStatus;
};

// The byte counts are optional, so progress can be reported by packet count alone when the total
// size is unknown.
struct VNTLNativePacketLoadProgressDescriptor final {
  const std::string phase;  // "idle", "loading", "completed", "cancelled" or "failed"
  const std::uint64_t loadedPacketCount;
  const std::optional<std::uint64_t> processedBytes;
  const std::optional<std::uint64_t> totalBytes;
  const bool isPartialResult;
  const std::string message;
};

}  // namespace vantler
