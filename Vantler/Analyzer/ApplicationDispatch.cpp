/*
 * Chooses an application decoder for a transport payload. When one accepts the payload, finishWith
 * rewrites the packet's hint, protocol and info texts and appends that decoder's layer and detail
 * node. TCP payloads try DNS over TCP on port 53, then TLS, HTTP and WebSocket in that order, and
 * fall back to an opaque payload node. UDP payloads try DNS on port 53, and otherwise get the
 * opaque node when they are not empty.
 */
#include "Vantler/Analyzer/ApplicationDispatch.hpp"

#include <utility>
#include <vector>

#include "Vantler/Analyzer/DNSLayer.hpp"
#include "Vantler/Analyzer/DNSMessage.hpp"
#include "Vantler/Analyzer/DNSTCPStreamParser.hpp"
#include "Vantler/Analyzer/HTTPLayer.hpp"
#include "Vantler/Analyzer/OpaquePayload.hpp"
#include "Vantler/Analyzer/TLSLayer.hpp"
#include "Vantler/Analyzer/WebSocketLayer.hpp"

namespace vantler {
namespace {

// Either direction counts, so queries to port 53 and responses from it both qualify.
bool usesDNSPort(const TransportPayload& payload) {
  return payload.sourcePort == 53 || payload.destinationPort == 53;
}

void finishWith(AnalyzedPacket& packet, TransportProtocolHint hint, std::string protocol,
                std::string layerName, ApplicationLayerResult result) {
  packet.transportHint = hint;
  packet.protocolSummary = std::move(protocol);
  // Copied because infoText is moved into the layer on the next line.
  packet.infoSummary = result.infoText;  // the layer keeps the text too
  packet.layers.push_back(AnalyzedLayer{std::move(layerName), std::move(result.infoText)});
  if (result.node) packet.detailNodes.push_back(std::move(*result.node));
}

// One complete length-prefixed DNS message at the start of the segment.
bool decodeDNSOverTCP(const PacketBuildContext& context, const TransportPayload& payload,
                      AnalyzedPacket& packet) {
  const auto& bytes = payload.bytes;
  if (bytes.size() < 2) return false;
  // A two-byte big-endian length prefix; bytes 0x01 0x2C announce a 300-byte message, which must
  // be wholly captured after the prefix.
  const std::size_t length = (std::size_t{bytes[0]} << 8) | bytes[1];
  if (length == 0 || 2 + length > bytes.size()) return false;
  auto dns = analyzeDNSMessage(context, payload.offset + 2, static_cast<std::int64_t>(length));
  if (!dns) return false;
  // Resolutions come from readDNSTCPFrames over the whole segment, while the row's texts describe
  // only the first message.
  packet.dnsResolutions = readDNSTCPFrames(bytes).observations;
  // A DNS row keeps no server name set earlier.
  packet.sniDomainName.reset();
  finishWith(packet, TransportProtocolHint::dns, "DNS", "DNS", std::move(*dns));
  return true;
}

}  // namespace

bool dispatchTCPPayload(const PacketBuildContext& context, const TransportPayload& payload,
                        AnalyzedPacket& packet) {
  // A port-53 segment whose first message does not decode still falls through to the other
  // decoders.
  if (usesDNSPort(payload) && decodeDNSOverTCP(context, payload, packet)) return true;
  if (auto tls = analyzeTLSRecord(context, payload.bytes, payload.offset)) {
    packet.sniDomainName = std::move(tls->serverName);
    // Copied because protocolText is also moved into the layer name in the same call, and the
    // order in which arguments are evaluated is unspecified.
    std::string protocol = tls->protocolText;
    finishWith(packet, TransportProtocolHint::tls, std::move(protocol),
               std::move(tls->protocolText),
               ApplicationLayerResult{std::move(tls->node), std::move(tls->infoText)});
    return true;
  }
  if (auto http = analyzeHTTPRequest(context, payload.bytes, payload.offset)) {
    finishWith(packet, TransportProtocolHint::http1, "HTTP", "HTTP", std::move(*http));
    return true;
  }
  if (auto frame = analyzeWebSocketFrame(context, payload.bytes, payload.offset)) {
    finishWith(packet, TransportProtocolHint::websocket, "WebSocket", "WebSocket",
               std::move(*frame));
    return true;
  }
  // false tells the caller that no decoder took the row, so the caller keeps its own info text.
  appendOpaquePayload(context, payload.offset, payload.length, packet);
  return false;
}

bool dispatchUDPPayload(const PacketBuildContext& context, const TransportPayload& payload,
                        AnalyzedPacket& packet) {
  if (usesDNSPort(payload)) {
    if (auto dns = analyzeDNSMessage(context, payload.offset, payload.length)) {
      packet.dnsResolutions = parseDNSResponse(payload.bytes);
      finishWith(packet, TransportProtocolHint::dns, "DNS", "DNS", std::move(*dns));
      return true;
    }
  }
  // An empty datagram gets no opaque node, and the function still returns false.
  if (payload.length >= 1) appendOpaquePayload(context, payload.offset, payload.length, packet);
  return false;
}

}  // namespace vantler
