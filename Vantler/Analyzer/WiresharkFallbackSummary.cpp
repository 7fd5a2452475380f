/*
 * Builds the packet-list summary and the inspection descriptors for a packet decoded by
 * analyzePacket, plus the log lines that go with the fallback. makeFallbackPacketDescriptors takes
 * or runs the analysis and prepends the fallback warning node. It logs the reason through
 * logFallbackOnce and any incomplete decode through logDecodeStatus. It then converts layers,
 * endpoints, metadata and the detail tree, the tree through the recursive
 * makeDetailNodeDescriptor. Both log paths format through formatWiresharkLogLine into the caller's
 * sink, and the set of already logged keys is shared process-wide behind a mutex.
 */
#include "Vantler/Analyzer/WiresharkFallbackSummary.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "Vantler/Analyzer/PacketAnalyzer.hpp"
#include "Vantler/Analyzer/PacketBuildContext.hpp"

namespace vantler {
namespace {

// Keys already logged by logFallbackOnce, with the mutex that guards the set.
struct LoggedKeys {
  std::mutex lock;
  std::unordered_set<std::string> keys;
};

LoggedKeys& loggedKeys() {
  // Allocated once and never freed, so it survives static destruction at exit; the function-local
  // static is initialised once even when the first calls are concurrent.
  static LoggedKeys* shared = new LoggedKeys();  // lives for the process, never destroyed
  return *shared;
}

std::string iso8601Now() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buffer[32];
  // The format gives 20 characters, well inside the 32-byte buffer.
  const std::size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(buffer, length);
}

const char* kindText(PacketDetailNodeKind kind) {
  switch (kind) {
    case PacketDetailNodeKind::layer: return "layer";
    case PacketDetailNodeKind::field: return "field";
    // Breaking out instead of returning keeps every enumerator listed while still returning
    // "warning" for a value outside the enum.
    case PacketDetailNodeKind::warning: break;
  }
  return "warning";
}

const char* severityText(PacketDetailNodeSeverity severity) {
  switch (severity) {
    case PacketDetailNodeSeverity::normal: return "normal";
    case PacketDetailNodeSeverity::info: return "info";
    case PacketDetailNodeSeverity::warning: return "warning";
    case PacketDetailNodeSeverity::error: break;
  }
  return "error";
}

}  // namespace

void formatWiresharkLogLine(std::string_view level, const std::string& message,
                            const WiresharkLogSink& log) {
  std::string line = "[Netloom][Wireshark] ";
  line += iso8601Now();
  line += " \u274C ";
  line += level;
  line += ": ";
  line += message;
  log(line);
}

void printLogLine(const std::string& line) {
  std::string whole = line;
  whole.push_back('\n');
  std::fwrite(whole.data(), 1, whole.size(), stdout);  // one write keeps concurrent lines whole
  // Flushing after every line makes each one visible at once, even when stdout is piped and fully
  // buffered.
  std::fflush(stdout);
}

void logFallbackOnce(const std::string& key, const std::string& message,
                     const WiresharkLogSink& log) {
  LoggedKeys& shared = loggedKeys();
  {
    std::lock_guard guard(shared.lock);
    // insert reports false for a key already in the set, so only the first caller for a key logs,
    // even when two threads race.
    if (!shared.keys.insert(key).second) return;
  }
  // A slow sink therefore never holds up other threads waiting on the set.
  formatWiresharkLogLine("WARNING", message, log);
}

void logDecodeStatus(const PacketDecodeStatus& status, std::uint64_t packetNumber,
                     const WiresharkLogSink& log) {
  if (status.kind == PacketDecodeStatus::Kind::complete) return;
  // Malformed packets log as ERROR with "failed"; every other incomplete kind logs as WARNING.
  const bool failed = status.kind == PacketDecodeStatus::Kind::malformed;
  const std::string message = "Packet #" + std::to_string(packetNumber) +
                              (failed ? " detail decode failed: " : " detail decode warning: ") +
                              status.reason.value_or("No reason provided.");
  formatWiresharkLogLine(failed ? "ERROR" : "WARNING", message, log);
}

VNTLNativeLinkType captureLinkTypeFromLinkLayerType(std::int32_t linkLayerType) {
  switch (linkLayerType) {
    case 0:
      return VNTLNativeLinkType::loopback;
    case 1:
      return VNTLNativeLinkType::ethernet;
    case 12:
    case 101:
    case 228:
    case 229:
      return VNTLNativeLinkType::raw;
    default:
      return VNTLNativeLinkType::unknown;
  }
}

NativeRef<VNTLNativePacketCaptureMetadataDescriptor> makeCaptureMetadataDescriptor(
    const NativePacketRecord& record) {
  // The truncation flag is set when fewer bytes were captured than the packet had; 60 captured of
  // 1514 original gives true.
  return makeNative(VNTLNativePacketCaptureMetadataDescriptor{
      captureLinkTypeFromLinkLayerType(record.linkLayerType),
      static_cast<std::int64_t>(record.rawBytes.size()) < record.originalLength,
      record.packetComment, record.interfaceName, record.remoteCapture});
}

NativeRef<VNTLNativePacketDetailNodeDescriptor> makeDetailNodeDescriptor(
    const PacketDetailNode& node) {
  std::vector<NativeRef<VNTLNativePacketDetailNodeDescriptor>> children;
  children.reserve(node.children.size());
  // Children are converted first, depth-first, so the recursion goes as deep as the tree.
  for (const auto& child : node.children) children.push_back(makeDetailNodeDescriptor(child));
  NativeRef<VNTLNativePacketByteRangeDescriptor> range;
  if (node.byteRange) {
    const auto& r = *node.byteRange;
    range = makeNative(VNTLNativePacketByteRangeDescriptor{r.offset, r.length, r.bitOffset,
                                                           r.bitLength, r.hasBitRange, r.sourceID});
  }
  return makeNative(VNTLNativePacketDetailNodeDescriptor{
      node.id, node.name, std::nullopt, node.fieldName, node.value, node.rawValue, std::nullopt,
      kindText(node.kind), severityText(node.severity), std::move(range), node.jumpTargetPacketID,
      std::move(children)});
}

FallbackPacketDescriptors makeFallbackPacketDescriptors(const NativePacketRecord& record,
                                                        bool wiresharkDisabled,
                                                        std::optional<AnalyzedPacket> analysis,
                                                        bool omitsWarning,
                                                        const std::string& reason,
                                                        const WiresharkLogSink& log) {
  AnalyzedPacket packet = analysis ? std::move(*analysis) : analyzePacket(record);

  std::optional<std::string> warning;
  // Disabled takes precedence, since omitsWarning only silences the other reasons; the fixed
  // "disabled" key logs once however many packets come through.
  if (wiresharkDisabled) {
    warning = std::string(wiresharkDisabledMessage);
    logFallbackOnce("disabled", *warning, log);
  } else if (!omitsWarning) {
    warning = reason;
    // The key carries the reason, so each distinct reason logs once; a repeated reason still adds
    // the node but no log line.
    logFallbackOnce("unavailable:" + reason, reason, log);
  }
  if (warning) {
    // Inserted at the front, so the warning is the first top-level node of the detail tree.
    packet.detailNodes.insert(packet.detailNodes.begin(),
                              PacketBuildContext::warningNode(AnalyzerWarning::wiresharkFallback,
                                                              std::move(*warning)));
  }
  // Runs for every packet, unlike the once-only fallback log above.
  logDecodeStatus(packet.decodeStatus, record.packetNumber, log);

  const auto status = makeNative(VNTLNativeDecodeStatusDescriptor{
      static_cast<VNTLNativeDecodeStatusKind>(packet.decodeStatus.kind), packet.decodeStatus.reason});
  const auto captured = static_cast<std::int64_t>(record.rawBytes.size());
  auto metadata = makeCaptureMetadataDescriptor(record);

  std::vector<NativeRef<VNTLNativePacketLayerDescriptor>> layers;
  layers.reserve(packet.layers.size());
  for (auto& layer : packet.layers)
    layers.push_back(makeNative(VNTLNativePacketLayerDescriptor{std::move(layer.name),
                                                                std::move(layer.detailSummary)}));
  // An empty list of DNS resolutions is passed as absent rather than as an empty vector.
  std::optional<std::vector<DNSResolutionObservation>> resolutions;
  if (!packet.dnsResolutions.empty()) resolutions = std::move(packet.dnsResolutions);

  auto summary = makeNative(VNTLNativePacketSummaryDescriptor{
      record.identifier,
      record.packetNumber,
      record.timestamp,
      record.interfaceIdentifier,
      static_cast<VNTLNativeTransportHint>(packet.transportHint),
      packet.protocolSummary,
      makeNative(VNTLNativePacketEndpointDescriptor{packet.sourceAddress, packet.sourcePort}),
      makeNative(VNTLNativePacketEndpointDescriptor{packet.destinationAddress,
                                                    packet.destinationPort}),
      record.originalLength,
      captured,
      packet.streamID,
      std::nullopt,
      packet.tcpFlags,
      packet.tcpPayloadLength,
      packet.infoSummary,
      std::move(layers),
      status,
      std::move(metadata),
      packet.sniDomainName,
      std::move(resolutions),
      record.textStyle});

  const SharedBytes& bytes = record.rawBytes;
  std::vector<NativeRef<VNTLNativePacketDetailNodeDescriptor>> nodes;
  nodes.reserve(packet.detailNodes.size());
  for (const auto& node : packet.detailNodes) nodes.push_back(makeDetailNodeDescriptor(node));
  // A single byte view, "frame", covers all captured bytes of the record.
  std::vector<NativeRef<VNTLNativePacketByteViewDescriptor>> views{
      makeNative(VNTLNativePacketByteViewDescriptor{"frame", "Frame", bytes})};
  // The summary and the inspection share the same status descriptor.
  auto inspection = makeNative(VNTLNativePacketInspectionDescriptor{
      record.identifier, record.packetNumber, bytes, std::move(views),
      std::move(nodes), status});
  return {std::move(summary), std::move(inspection)};
}

}  // namespace vantler
